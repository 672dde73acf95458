#!/usr/bin/env python3
"""Runs build-windows/quillctl.exe under Wine the way the tests run
build/quillctl: same arguments, streams and exit status, HOME given to the
program as USERPROFILE (and TMPDIR, when set, as TMP and TEMP), and SIGINT
passed on to the program itself; a
program that Ctrl+C ended makes the launcher die of SIGINT, as build/quillctl
does, and SIGTERM ends it as it ends build/quillctl.

Wine sets USERPROFILE, TMP and TEMP from its prefix whatever the Linux side
sets, so the program is started through cmd, which sets them first. A signal to this
launcher does not reach a program that cmd started (each Wine process is in
a Unix session of its own): it is sent to the program's own pid.

Nothing the launcher started outlives it. Wine starts the program, cmd.exe
and start.exe outside the launcher's process tree; they carry a mark in
their environment, by which the launcher finds them and ends what is left
when it ends: normally, on SIGTERM (the program gets it first, then a few
seconds), when its parent ends, and, through a watchdog process, when it is
killed (SIGKILL from a test's time limit).

Wine's start-up has a limit of its own (QUILLCTL_WINE_START_LIMIT seconds,
default 180), apart from the tests' limits: a program that does not run its
own code by then ends the launcher with status 125 and a line naming what
it still waited for. A caller that passes a pipe as QUILLCTL_STARTED_FD
learns when the program runs: the launcher closes it then (or when Wine's
start-up failed), so the caller's limits can count from the program's start
(tests/e2e/harness.py does)."""

import ctypes
import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
EXE = os.path.abspath(os.environ.get("QUILLCTL_EXE") or
                      os.path.join(ROOT, "build-windows", "quillctl.exe"))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
# The exit status of a Windows program that Ctrl+C ended.
STATUS_CONTROL_C_EXIT = 0xC000013A
# Wine's start-up has a limit of its own, longer than any of the tests'
# (which count from the program's start): seconds until the program must
# run its own code. Then the launcher ends with START_FAILED.
START_LIMIT = float(os.environ.get("QUILLCTL_WINE_START_LIMIT") or 180)
START_FAILED = 125
# quillctl's own exit statuses (run's 124, 126, 127, 129, 143 among them;
# run also passes on its command's, which are not named here); Wine passes on
# only the low byte of a Windows status, so any other one is named with the
# Windows statuses it may stand for.
OWN_STATUSES = {0, 1, 2, 101, 124, 126, 127, 129, 130, 143}
WINDOWS_STATUSES = {
    0x05: "STATUS_ACCESS_VIOLATION (0xC0000005): a crash",
    0x35: "STATUS_DLL_NOT_FOUND (0xC0000135)",
    0x42: "STATUS_DLL_INIT_FAILED (0xC0000142): a DLL failed to initialise in Wine's start-up",
    0xFD: "STATUS_STACK_OVERFLOW (0xC00000FD)",
}
# Seconds for cmd.exe and Wine's start.exe to end after the program, and for
# the program to end after SIGTERM before it and its tree are killed.
WRAPPER_LIMIT = 30
TERM_GRACE = 5


def windows_path(path):
    """The Wine name of a Linux path: drive Z: is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# Wine's server and the system processes of a prefix serve every program
# in it, and end with the server: never ended here.
SHARED = {"wineserver", "wineserver64", "services.exe", "winedevice.exe", "plugplay.exe",
          "svchost.exe", "rpcss.exe", "explorer.exe", "wineboot.exe"}


def base_name(arg):
    """The file name of a Unix or Windows path, in lower case."""
    return arg.replace(b"\\", b"/").rsplit(b"/", 1)[-1].decode("utf-8", "replace").lower()


# The internal mode of run's guardian, argv[1] of its command line.
GUARDIAN_MODE = b"__guardian"


def marked(launch):
    """The processes that carry the mark `launch` (Wine starts the program
    outside this launcher's process tree; it carries the launcher's
    environment), but Wine's shared ones: {pid: name}. A name is that of
    argv[0], or of argv[1] while Wine's loader still runs the program."""
    mark = f"QUILLCTL_LAUNCH={launch}".encode()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        names = [base_name(a) for a in argv[:2]]
        if names[0] in SHARED:
            continue
        # run's guardian is made to outlive quillctl.exe: the tests find
        # and end it themselves (tests/e2e/guardians.py).
        if GUARDIAN_MODE in argv[1:2]:
            continue
        found[int(entry)] = next((n for n in names if n.endswith(".exe")), names[0])
    return found


def program_pids(launch):
    """The pids of the program this launcher started."""
    name = os.path.basename(EXE).lower()
    return [pid for pid, n in marked(launch).items() if n == name]


def threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def waits_in(pid):
    """Where the process's kernel side waits (its wchan), for messages."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return f.read().strip() or "running"
    except OSError:
        return "gone"


# prctl(2): orphaned descendants become this process's children; a signal
# when the parent dies.
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def prctl(option, value):
    try:
        return ctypes.CDLL(None, use_errno=True).prctl(option, value, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def find_program(launch, proc, deadline=None):
    """The pids of the program `launch` marks, looked for until they appear,
    Wine (`proc`) ends, or `deadline` (time.monotonic()) passes."""
    while True:
        pids = program_pids(launch)
        if pids or proc.poll() is not None:
            return pids
        if deadline is not None and time.monotonic() >= deadline:
            return []
        time.sleep(0.01)


def await_start(launch, proc, limit):
    """Waits until the program runs its own code: Wine has started it and it
    has built its runtime (its worker threads run), or it has ended already,
    or Wine gave up. Returns (pids, None), or ([], what it still waited for)
    once `limit` seconds have passed."""
    deadline = time.monotonic() + limit
    name = os.path.basename(EXE)
    seen = []
    while True:
        found = marked(launch)
        pids = [pid for pid, n in found.items() if n == name.lower()]
        seen += [pid for pid in pids if pid not in seen]
        if any(threads(pid) > 1 for pid in pids) or proc.poll() is not None:
            return seen, None
        if seen and not pids:
            return seen, None  # it ran and ended between two looks
        if time.monotonic() >= deadline:
            if pids:
                return [], (f"{name} (pid {pids[0]}) to get through Wine's start-up (its one "
                            f"thread waits in {waits_in(pids[0])})")
            if "cmd.exe" in found.values():
                return [], f"cmd.exe to start {name}"
            prefix = os.environ.get("QUILLCTL_WINEPREFIX") or "the default prefix"
            return [], f"Wine to start cmd.exe (Wine's server and prefix: {prefix})"
        time.sleep(0.05)


def end_tree(launch, grace=0.0, term=False):
    """Ends every process the mark `launch` names (the program, cmd.exe,
    start.exe and Wine's loader for them): with `term`, SIGTERM to the
    program first; whatever is left after `grace` seconds gets SIGKILL, until
    none is left. Returns the names of those that had to be killed."""
    if term:
        for pid in program_pids(launch):
            signal_pid(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while marked(launch) and time.monotonic() < deadline:
        reap()
        time.sleep(0.05)
    killed = set()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        left = marked(launch)
        if not left:
            break
        for pid, name in left.items():
            if signal_pid(pid, signal.SIGKILL):
                killed.add(name)
        reap()
        time.sleep(0.05)
    return sorted(killed)


def signal_pid(pid, signum):
    try:
        os.kill(pid, signum)
        return True
    except OSError:
        return False


def reap():
    """Collects adopted processes that ended (Wine's, never the launcher's
    own child, whose status subprocess keeps)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == os.getpid() and int(entry) not in OWN_CHILDREN:
            try:
                os.waitpid(int(entry), os.WNOHANG)
            except ChildProcessError:
                pass


# Children this launcher started itself (Wine's loader, the watchdog).
OWN_CHILDREN = set()


def start_watchdog(launch):
    """A process that outlives this launcher to end what it started: it
    waits on a pipe whose only writer is this launcher, so the pipe's end
    tells it the launcher is gone, however it ended (SIGKILL too). Returns
    the writing end, to keep open."""
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(signum, signal.SIG_IGN)
            devnull = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            os.closerange(3, reading)
            os.closerange(reading + 1, 1 << 16)
            while os.read(reading, 64):
                pass
            end_tree(launch, grace=2, term=True)
        finally:
            os._exit(0)
    os.close(reading)
    OWN_CHILDREN.add(pid)
    return writing


def foreground_job():
    """In the started child: a process group of its own, made the
    terminal's foreground group."""
    os.setpgid(0, 0)
    previous = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, previous)


class Terminated(Exception):
    """SIGTERM reached the launcher (from a caller or, as the parent-death
    signal, from its parent's end)."""


def notify_started(fd):
    """Tells the caller that passed QUILLCTL_STARTED_FD that the program
    runs (or that Wine's start-up is over anyway): the pipe closes."""
    if fd is None:
        return
    try:
        os.write(fd, b"started\n")
        os.close(fd)
    except OSError:
        pass


def program_status(pid):
    """Waits for the adopted program `pid`; its exit status as a shell
    reports it, or None when it is not this launcher's child."""
    try:
        _, wait_status = os.waitpid(pid, 0)
    except ChildProcessError:
        return None
    if os.WIFSIGNALED(wait_status):
        return 128 + os.WTERMSIG(wait_status)
    return os.WEXITSTATUS(wait_status)


def main():
    name = os.path.basename(EXE)
    env = dict(os.environ)
    started_fd = env.pop("QUILLCTL_STARTED_FD", None)
    started_fd = int(started_fd) if started_fd else None
    home = env.pop("HOME", None)
    # The program's alone: Wine (and scripts/wine-run) keep their own files
    # in the usual place.
    temporary = env.pop("TMPDIR", None)
    launch = f"{os.getpid()}-{time.monotonic_ns()}"
    env["QUILLCTL_LAUNCH"] = launch
    # By which tests/e2e/guardians.py knows the guardians of a test: Wine
    # gives them the Unix environment of the launcher, not their own.
    if home is not None:
        env["QUILLCTL_LAUNCH_HOME"] = home
    env.setdefault("LANG", "C.UTF-8")
    watchdog = start_watchdog(launch)  # before any thread starts
    # The launcher's parent ending (a test that gave up) ends it too.
    prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    # Wine starts each Windows process through a double fork, so the program
    # is an orphan from the start: adopted, it gives its own exit status
    # here, even when cmd.exe ended before it (Wine ends cmd.exe on a Ctrl+C
    # typed at the terminal, where Windows's cmd.exe waits for its child).
    adopted = prctl(PR_SET_CHILD_SUBREAPER, 1)

    def terminate(_signum, _frame):
        raise Terminated()

    # A terminal on standard input becomes Wine's controlling terminal, as a
    # user's shell would have it: Ctrl+C typed there reaches the program.
    # (Only for a launcher that leads a session of its own, as the tests
    # start it; a user's shell keeps its terminal.) Like a shell, the
    # launcher runs the program as the terminal's foreground job, a process
    # group without the launcher, so that Ctrl+C reaches the program once,
    # not again through the launcher's relay of SIGINT.
    job = None
    if os.isatty(0) and os.getsid(0) == os.getpid():
        try:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            job = foreground_job
        except OSError:
            pass
    # Wine quotes each of these words as the C library splits them again.
    words = [windows_path(EXE)] + sys.argv[1:]
    if home is not None:
        words = ["set", f"USERPROFILE={windows_path(home) if home else ''}&&"] + words
    if temporary:
        words = (["set", f"TMP={windows_path(temporary)}&&",
                  "set", f"TEMP={windows_path(temporary)}&&"] + words)
    streams = None
    copiers = []
    done = threading.Event()
    stdio = {}
    if os.isatty(0):
        streams = tempfile.TemporaryDirectory(prefix="quillctl-streams-")
        out = os.path.join(streams.name, "out")
        err = os.path.join(streams.name, "err")
        for path in (out, err):
            open(path, "wb").close()
        words += [">" + windows_path(out), "2>" + windows_path(err)]
        stdio = {"stdout": 0, "stderr": 0, "preexec_fn": job}
        copiers = [threading.Thread(target=copy_growing, args=(path, fd, done))
                   for path, fd in ((out, 1), (err, 2))]
    proc = None
    status = 1
    ending = "ended"  # how the launcher ends: "ended", "start" or "terminated"
    try:
        signal.signal(signal.SIGTERM, terminate)
        proc = subprocess.Popen([WINE_RUN, "cmd", "/c"] + words, env=env, **stdio)
        OWN_CHILDREN.add(proc.pid)
        for copier in copiers:
            copier.start()

        def relay(signum, _frame):
            for pid in find_program(launch, proc, time.monotonic() + 5):
                signal_pid(pid, signum)

        signal.signal(signal.SIGINT, relay)
        pids, waited = await_start(launch, proc, START_LIMIT)
        if waited is not None:
            sys.stderr.write(f"wine_quillctl.py: {name} did not start within {START_LIMIT:g} s, "
                             f"Wine's start-up limit: still waiting for {waited}\n")
            ending = "start"
            status = START_FAILED
            return status
        notify_started(started_fd)
        started_fd = None
        # The program's own status when it can be had, else what Wine reports.
        own = program_status(pids[0]) if adopted and pids else None
        try:
            status = proc.wait(timeout=None if own is None else WRAPPER_LIMIT)
        except subprocess.TimeoutExpired:
            ended = end_tree(launch)
            sys.stderr.write(f"wine_quillctl.py: {name} ended, but {', '.join(ended) or 'Wine'} "
                             f"did not end within {WRAPPER_LIMIT:g} s after it; ended\n")
            proc.wait()
        if own is not None:
            status = own
            # run ends with its command's status, whatever that is.
            passed_on = sys.argv[1:2] == ["run"]
            if own not in OWN_STATUSES and own != STATUS_CONTROL_C_EXIT & 0xFF and not passed_on:
                meaning = WINDOWS_STATUSES.get(
                    own, "the low byte of a Windows status, or 128 + the signal that killed it")
                sys.stderr.write(f"wine_quillctl.py: {name} ended with status {own}, none of its "
                                 f"own: {meaning}\n")
    except Terminated:
        ending = "terminated"
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if started_fd is not None:
            try:
                os.close(started_fd)
            except OSError:
                pass
        # Nothing it started outlives the launcher. Once the program ended,
        # the rest of its tree ends on its own (a moment for Wine's console
        # to give the terminal back); after SIGTERM, the program has a
        # moment to end, then everything left is killed.
        grace = {"ended": 2, "start": 0, "terminated": TERM_GRACE}[ending]
        ended = end_tree(launch, grace=grace, term=ending == "terminated")
        if ended and ending != "start":
            when = "after SIGTERM" if ending == "terminated" else f"after {name} had ended"
            sys.stderr.write(f"wine_quillctl.py: {', '.join(ended)} still ran {when}; killed\n")
        if proc is not None:
            try:
                proc.wait(timeout=WRAPPER_LIMIT)
            except subprocess.TimeoutExpired:
                proc.kill()
        done.set()
        for copier in copiers:
            copier.join()
        if streams is not None:
            streams.cleanup()
        os.close(watchdog)
    if ending == "terminated":
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)
    if status == STATUS_CONTROL_C_EXIT & 0xFF:
        # Ctrl+C ended the program the way Windows ends one: with
        # STATUS_CONTROL_C_EXIT, of which Wine passes on the low byte
        # (quillctl never exits with that status itself). The Linux build
        # dies of SIGINT there, and so does this launcher.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    return status if status >= 0 else 128 - status


def copy_growing(path, fd, done):
    """Copies what is written to the file `path` to `fd` as it arrives, until
    `done` is set and nothing more is left."""
    with open(path, "rb") as source:
        while True:
            finished = done.is_set()
            chunk = source.read(65536)
            if chunk:
                os.write(fd, chunk)
            elif finished:
                return
            else:
                time.sleep(0.02)


if __name__ == "__main__":
    sys.exit(main())
