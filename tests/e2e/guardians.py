"""Finds the guardians that `quillctl run` started for a test, and ends the
ones a test leaves behind. A guardian runs outside the test's process tree
and session; it is known by its internal mode on its command line and by
the test's home directory in its environment (HOME; under Wine the mark
that tests/e2e/wine_quillctl.py gives each program it starts)."""

import os
import signal
import time

MODE = b"__guardian"


def _read(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return None


def _alive(pid):
    status = _read(pid, "stat")
    # A zombie has ended; only its parent has not read its status yet.
    return status is not None and status.rsplit(b")", 1)[-1].split()[0] != b"Z"


def find(home):
    """The pids of the live guardians whose home directory is `home`."""
    marks = (b"HOME=" + os.path.abspath(home).encode(),
             # Under Wine /proc shows the Unix environment Wine gave the
             # program (its launcher's), not the one of the Windows process.
             b"QUILLCTL_LAUNCH_HOME=" + os.path.abspath(home).encode())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        cmdline = _read(entry, "cmdline")
        if not cmdline or MODE not in cmdline.split(b"\0"):
            continue
        environ = _read(entry, "environ") or b""
        if any(mark in environ.split(b"\0") for mark in marks) and _alive(entry):
            found.append(int(entry))
    return found


def wait_until(predicate, timeout=60, step=0.1):
    """Polls `predicate` until it holds or `timeout` s passed; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def wait_gone(home, timeout=60):
    """Waits until no guardian of `home` is left; the pids still there."""
    wait_until(lambda: not find(home), timeout)
    return find(home)


def end_all(home):
    """Kills the guardians of `home` still running (a test's clean-up) and
    returns the pids it found; each is gone once this returns."""
    left = find(home)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_until(lambda: not find(home), 30)
    return left


def assert_none_left(test, home):
    """A test's clean-up: the guardians of `home` must have ended by
    themselves (given a few seconds); any still there are killed, and the
    test fails."""
    left = wait_gone(home, 30)
    end_all(home)
    test.assertEqual([], find(home))
    test.assertEqual([], left, "a guardian outlived its test")
