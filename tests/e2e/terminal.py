"""Runs quillctl with a pseudo-terminal as its standard input, the way a user
at a terminal runs it, and plays the user's part: waits until the prompt has
drawn a text, then types keys. Standard output and standard error stay pipes,
so tests can check that the prompts draw nothing on them."""

import os
import re
import select
import subprocess
import threading
import time

from harness import WINDOWS, linux_paths, start, stop

# Keys as a terminal sends them.
UP = b"\x1b[A"
DOWN = b"\x1b[B"
ENTER = b"\r"
ESC = b"\x1b"
CTRL_C = b"\x03"


class TerminalResult:
    def __init__(self, status, out, err, screen):
        self.status = status
        self.out = linux_paths(out.decode("utf-8", "replace"))
        self.err = linux_paths(err.decode("utf-8", "replace"))
        self.screen = shown(screen).decode("utf-8", "replace")  # what the prompts drew

    def __repr__(self):
        return (f"status={self.status}\n--- stdout\n{self.out}--- stderr\n{self.err}"
                f"--- terminal\n{self.screen!r}")


def run_in_terminal(args, env, steps, timeout=30):
    """Runs quillctl ARGS with a pseudo-terminal on standard input. steps is a
    list of (text, keys): wait until the terminal shows text (since the last
    step), then type keys. Returns a TerminalResult."""
    master, slave = os.openpty()
    proc = start(args, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                 start_new_session=True)
    os.close(slave)
    streams = {}

    def collect(name, stream):
        with stream:
            streams[name] = stream.read()

    readers = [threading.Thread(target=collect, args=(name, stream))
               for name, stream in (("out", proc.stdout), ("err", proc.stderr))]
    for reader in readers:
        reader.start()

    screen = b""
    deadline = time.monotonic() + timeout
    try:
        for text, keys in steps:
            seen_from = len(screen)
            wanted = text.encode("utf-8")
            while wanted not in shown(screen[seen_from:]):
                left = deadline - time.monotonic()
                if left <= 0 or proc.poll() is not None and not _readable(master):
                    raise AssertionError(f"terminal never showed {text!r}; it shows {screen!r}")
                if _readable(master, min(left, 0.1)):
                    chunk = _read(master)
                    if chunk is None:
                        raise AssertionError(f"terminal closed before {text!r}: {screen!r}")
                    screen += chunk
            os.write(master, keys)
        # Keep draining the terminal, or a prompt that draws much would block.
        while proc.poll() is None and time.monotonic() < deadline:
            if _readable(master, 0.05):
                screen += _read(master) or b""
        while _readable(master):
            chunk = _read(master)
            if not chunk:
                break
            screen += chunk
        if proc.poll() is None:
            raise AssertionError(f"quillctl did not end; the terminal shows {screen!r}")
    finally:
        stop(proc)
        for reader in readers:
            reader.join()
        os.close(master)
    return TerminalResult(proc.returncode, streams.get("out", b""), streams.get("err", b""),
                          screen)


# Wine's console draws the screen it keeps, not the bytes it was given: it
# hides the cursor around each update, moves over cells that did not change
# and ends lines with "\r\r\n".
_CURSOR_RIGHT = re.compile(rb"\x1b\[(\d*)C")


def shown(screen):
    """The terminal's bytes with Wine's drawing steps written as the text
    they leave on the screen (unchanged on Linux)."""
    if not WINDOWS:
        return screen
    screen = screen.replace(b"\x1b[?25l", b"").replace(b"\x1b[?25h", b"")
    screen = _CURSOR_RIGHT.sub(lambda m: b" " * int(m.group(1) or 1), screen)
    return screen.replace(b"\r\r\n", b"\r\n")


def _readable(fd, timeout=0):
    return bool(select.select([fd], [], [], timeout)[0])


def _read(fd):
    try:
        return os.read(fd, 65536)
    except OSError:  # the other side is gone
        return None
