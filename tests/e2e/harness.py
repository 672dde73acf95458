"""Helpers for end-to-end tests: run the real quillctl binary and capture
its streams, exit status and files."""

import os
import re
import select
import stat
import subprocess
import sys
import tempfile
import unittest

QUILLCTL = os.environ.get("QUILLCTL_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "quillctl")

# QUILLCTL_WINDOWS=1: the program under test is quillctl.exe (QUILLCTL_BIN,
# else build-windows/quillctl.exe), run under Wine through a launcher that
# behaves as the Linux binary does towards the tests.
WINDOWS = os.environ.get("QUILLCTL_WINDOWS") == "1"
if WINDOWS:
    os.environ["QUILLCTL_EXE"] = os.path.abspath(os.environ.get("QUILLCTL_BIN") or os.path.join(
        os.path.dirname(__file__), "..", "..", "build-windows", "quillctl.exe"))
    QUILLCTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine_quillctl.py")

# The program's name as started, which usage lines show.
PROGRAM_NAME = "quillctl.exe" if WINDOWS else "quillctl"


def wine_fault(fault):
    """Skips a test under Wine because of `fault`, a difference between Wine
    and Windows (the test holds on Windows)."""
    return unittest.skipIf(WINDOWS, "Wine fault: " + fault)


def posix_only(reason):
    """Skips a test of the Windows build that checks something POSIX alone has."""
    return unittest.skipIf(WINDOWS, "POSIX only: " + reason)


# Proxy settings of the machine running the tests would reroute loopback tests.
PROXY_SETTINGS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


# A path on Wine's drive Z: (the Linux root) as the program prints it, in
# plain or quoted form (each backslash doubled).
_WINE_PATH = re.compile(r"Z:(\\[^\s\"']*)")


def linux_paths(text):
    """Under Wine, writes the Z: paths in `text` as the Linux paths they name,
    so one expectation serves both builds. (The Windows forms themselves are
    checked by test_windows.py.)"""
    if not WINDOWS:
        return text
    return _WINE_PATH.sub(lambda m: re.sub(r"\\\\?", "/", m.group(1)), text)


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = linux_paths(proc.stdout.decode("utf-8", "replace"))
        self.err = linux_paths(proc.stderr.decode("utf-8", "replace"))

    def __repr__(self):
        return f"status={self.status}\n--- stdout\n{self.out}--- stderr\n{self.err}"


def clean_env(home):
    """An environment with a throw-away home and none of quillctl's settings."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUILLCTL_SESSION_TOKEN", "ProvisionerService_URL", "IAMService_URL",
                        "NotificationService_URL", "KUBECONFIG", "QUILLCTL_DNS_SERVERS")
           and k.lower() not in PROXY_SETTINGS}
    env["HOME"] = home
    return env


# Under Wine, the launcher bounds Wine's start-up itself (its own limit and
# message); this is how long a test waits beyond that for its word.
_LAUNCHER_MARGIN = 60


def start(args, **popen_args):
    """Starts quillctl ARGS (with subprocess.Popen's arguments) and returns
    its Popen once the program runs. Under Wine that is once the launcher
    says Wine's start-up is over, so a test's time limits count from the
    program's start, never from Wine's; a start-up that Wine does not finish
    ends the launcher with a message of its own (tests/e2e/wine_quillctl.py)."""
    if not WINDOWS:
        return subprocess.Popen([QUILLCTL] + list(args), **popen_args)
    # The launcher runs on this interpreter: the python3 its #! line finds
    # may be a version manager's shim, seconds slower to start on a busy
    # machine, for every run.
    command = [sys.executable, QUILLCTL] + list(args)
    reading, writing = os.pipe()
    env = dict(popen_args.pop("env", None) or os.environ)
    env["QUILLCTL_STARTED_FD"] = str(writing)
    pass_fds = tuple(popen_args.pop("pass_fds", ())) + (writing,)
    try:
        proc = subprocess.Popen(command, env=env, pass_fds=pass_fds, **popen_args)
    finally:
        os.close(writing)
    limit = float(os.environ.get("QUILLCTL_WINE_START_LIMIT") or 180) + _LAUNCHER_MARGIN
    with os.fdopen(reading, "rb") as notice:
        if not select.select([notice], [], [], limit)[0]:
            stop(proc)
            raise AssertionError(f"the Wine launcher did not report quillctl {list(args)} started, "
                                 f"nor give up, within {limit:g} s")
        notice.read()
    return proc


def stop(proc):
    """Ends a quillctl run that a test gives up on, and under Wine everything
    its launcher started: SIGTERM first, which the launcher passes on."""
    if proc.poll() is not None:
        return
    if WINDOWS:
        proc.terminate()
        try:
            proc.wait(timeout=30)
            return
        except subprocess.TimeoutExpired:
            pass
    proc.kill()
    proc.wait()


def complete(args, env=None, input=None, timeout=60, cwd=None, **popen_args):
    """Runs quillctl ARGS to its end, within `timeout` seconds of its start;
    its subprocess.CompletedProcess (streams as bytes)."""
    if input is not None:
        popen_args["stdin"] = subprocess.PIPE
    proc = start(args, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                 **popen_args)
    with proc:
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            stop(proc)
            raise AssertionError(
                f"quillctl {list(args)} did not end within {timeout} s of its start; it had "
                f"printed:\n--- stdout\n{(e.stdout or b'').decode('utf-8', 'replace')}"
                f"--- stderr\n{(e.stderr or b'').decode('utf-8', 'replace')}") from None
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def run(args, env=None, input=None, timeout=60, cwd=None, **popen_args):
    return Result(complete(args, env=env, input=input, timeout=timeout, cwd=cwd, **popen_args))


class QuillTestCase(unittest.TestCase):
    """Gives each test a temporary home directory."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.home = self._tmp.name
        self.env = clean_env(self.home)

    def tearDown(self):
        self._tmp.cleanup()

    def part_holds(self, reason):
        """True when the part of a test that follows can be checked. Under
        Wine it cannot (`reason` starts "Wine fault:" or "POSIX only:"): the
        part is reported as a skipped sub-test with that reason, never left
        out silently."""
        if not WINDOWS:
            return True
        with self.subTest(not_checked=reason):
            self.skipTest(reason)
        return False

    def assertOwnerOnly(self, path, directory=False):
        """The file (or directory) at `path` is its owner's alone: mode 0600
        (0700) on Linux. The Windows build gives such files a DACL granting
        the current user alone; Wine keeps no DACL and shows it as mode bits
        with nothing for others, so that is what is checked under Wine."""
        mode = stat.S_IMODE(os.stat(path).st_mode)
        if WINDOWS:
            self.assertEqual(mode & 0o007, 0, f"{path}: mode {mode:o}")
        else:
            self.assertEqual(mode, 0o700 if directory else 0o600, f"{path}: mode {mode:o}")

    def assertKeyHeader(self, headers, expected):
        """The key header of a recorded request is `expected`, its leading
        blank included. WinHTTP under Wine strips the leading blank of every
        header value it sends (a Wine fault; nothing in WinHTTP keeps it), so
        under Wine the value is checked without it."""
        if WINDOWS and expected.startswith(" "):
            expected = expected[1:]
        self.assertEqual(headers.get("x-api-authorization"), expected, headers)

    def quillctl(self, *args, env=None, **kwargs):
        env = env or self.env
        if WINDOWS and env.get("HOME") == "":
            # Checked on Linux only: the Windows form (USERPROFILE set but
            # empty) cannot be made under Wine.
            self.skipTest("Wine fault: Wine sets USERPROFILE itself, so no run under Wine "
                          "can have it empty")
        return run(args, env=env, **kwargs)
