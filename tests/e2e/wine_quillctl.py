#!/usr/bin/env python3
"""Runs build-windows/quillctl.exe under Wine the way the tests run
build/quillctl: same arguments, streams and exit status, HOME given to the
program as USERPROFILE, and SIGINT passed on to the program itself.

Wine sets USERPROFILE from its prefix whatever the Linux side sets, so the
program is started through cmd, which sets it first. A signal to this
launcher does not reach a program that cmd started (each Wine process is in
a Unix session of its own): it is sent to the program's own pid."""

import fcntl
import os
import signal
import subprocess
import sys
import termios
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
EXE = os.path.abspath(os.environ.get("QUILLCTL_EXE") or
                      os.path.join(ROOT, "build-windows", "quillctl.exe"))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")


def windows_path(path):
    """The Wine name of a Linux path: drive Z: is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def program_pids(root):
    """The pids below `root` whose command line names the program."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    name = os.path.basename(EXE).encode()
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            todo.append(child)
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.lower().endswith(name.lower()) for a in argv[:2]):
                found.append(child)
    return found


def main():
    env = dict(os.environ)
    home = env.pop("HOME", None)
    env.setdefault("LANG", "C.UTF-8")
    # A terminal on standard input becomes Wine's controlling terminal, as a
    # user's shell would have it: Ctrl+C typed there reaches the program.
    if os.isatty(0) and os.getsid(0) != os.getsid(os.getpid()):
        try:
            os.setsid()
        except OSError:
            pass
        try:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        except OSError:
            pass
    # Wine quotes each of these words as the C library splits them again.
    words = [windows_path(EXE)] + sys.argv[1:]
    if home is not None:
        words = ["set", f"USERPROFILE={windows_path(home) if home else ''}&&"] + words
    proc = subprocess.Popen([WINE_RUN, "cmd", "/c"] + words, env=env)

    def relay(signum, _frame):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            pids = program_pids(proc.pid)
            if pids or proc.poll() is not None:
                break
            time.sleep(0.05)
        for pid in pids:
            try:
                os.kill(pid, signum)
            except OSError:
                pass

    signal.signal(signal.SIGINT, relay)
    signal.signal(signal.SIGTERM, relay)
    while True:
        try:
            status = proc.wait()
            break
        except InterruptedError:
            continue
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
