#!/usr/bin/env python3
"""Runs build-windows/quillctl.exe under Wine the way the tests run
build/quillctl: same arguments, streams and exit status, HOME given to the
program as USERPROFILE, and SIGINT passed on to the program itself; a
program that Ctrl+C ended makes the launcher die of SIGINT, as build/quillctl
does.

Wine sets USERPROFILE from its prefix whatever the Linux side sets, so the
program is started through cmd, which sets it first. A signal to this
launcher does not reach a program that cmd started (each Wine process is in
a Unix session of its own): it is sent to the program's own pid."""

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


def windows_path(path):
    """The Wine name of a Linux path: drive Z: is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def program_pids(launch):
    """The pids of the program this launcher started. Wine starts it outside
    this launcher's process tree; it carries the launcher's environment, so
    it is found by the mark `launch` set there."""
    mark = f"QUILLCTL_LAUNCH={launch}".encode()
    name = os.path.basename(EXE).lower().encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if not any(a.lower().endswith(name) for a in argv[:2]):
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


# prctl(2): orphaned descendants become this process's children.
PR_SET_CHILD_SUBREAPER = 36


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


def adopt_orphans():
    """Makes the program a child of this launcher. Wine starts each Windows
    process through a double fork, so the program is an orphan from the
    start; adopting it gives its own exit status here, even when cmd.exe
    ended before it (Wine ends cmd.exe on a Ctrl+C typed at the terminal,
    where Windows's cmd.exe waits for its child)."""
    try:
        return ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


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


def foreground_job():
    """In the started child: a process group of its own, made the
    terminal's foreground group."""
    os.setpgid(0, 0)
    previous = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, previous)


def main():
    adopted = adopt_orphans()
    env = dict(os.environ)
    home = env.pop("HOME", None)
    launch = f"{os.getpid()}-{time.monotonic_ns()}"
    env["QUILLCTL_LAUNCH"] = launch
    env.setdefault("LANG", "C.UTF-8")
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
    streams = None
    stdio = {}
    if os.isatty(0):
        streams = tempfile.TemporaryDirectory(prefix="quillctl-streams-")
        out = os.path.join(streams.name, "out")
        err = os.path.join(streams.name, "err")
        for path in (out, err):
            open(path, "wb").close()
        words += [">" + windows_path(out), "2>" + windows_path(err)]
        stdio = {"stdout": 0, "stderr": 0, "preexec_fn": job}
    proc = subprocess.Popen([WINE_RUN, "cmd", "/c"] + words, env=env, **stdio)
    if streams is not None:
        done = threading.Event()
        copiers = [threading.Thread(target=copy_growing, args=(path, fd, done))
                   for path, fd in ((out, 1), (err, 2))]
        for copier in copiers:
            copier.start()

    def relay(signum, _frame):
        for pid in find_program(launch, proc, time.monotonic() + 5):
            try:
                os.kill(pid, signum)
            except OSError:
                pass

    signal.signal(signal.SIGINT, relay)
    signal.signal(signal.SIGTERM, relay)
    # The program's own status when it can be had, else what Wine reports.
    own = None
    if adopted:
        pids = find_program(launch, proc)
        if pids:
            own = program_status(pids[0])
    status = proc.wait()
    if own is not None:
        status = own
    if streams is not None:
        done.set()
        for copier in copiers:
            copier.join()
        streams.cleanup()
    if status == STATUS_CONTROL_C_EXIT & 0xFF:
        # Ctrl+C ended the program the way Windows ends one: with
        # STATUS_CONTROL_C_EXIT, of which Wine passes on the low byte
        # (quillctl never exits with that status itself). The Linux build
        # dies of SIGINT there, and so does this launcher.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    sys.exit(status if status >= 0 else 128 - status)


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
    main()
