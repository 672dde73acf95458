"""Shared pieces of the notification end-to-end tests: event frames as the
notification service sends them, a quillctl run that can be watched and
signalled while it waits, and the check that the token never shows."""

import json
import os
import signal
import subprocess
import threading
import time

from harness import start, stop

# A token with the characters that would break the channel address if they
# were inserted raw; every test checks it never appears in the output.
TOKEN = "tok-&admin=1+x#frag"
ENCODED_TOKEN = "tok-%26admin%3D1%2Bx%23frag"
CHANNEL_PATH = "/notification/ws/quillfen_infra_user-1"


def event(resource_id, kind, **fields):
    """The JSON text of an event."""
    return json.dumps(dict(resource_id=resource_id, event=kind, **fields), separators=(",", ":"))


def envelope(event_text):
    """An event wrapped as the notification service publishes it."""
    return json.dumps({"channel_id": "quillfen_infra_user-1", "message": event_text})


def text_frame(data, delay_ms=0):
    return {"type": "text", "data": data, "delay_ms": delay_ms}


class Watched:
    """quillctl running in the background; its streams are collected as they
    come so a test can wait for a line, then signal the process."""

    def __init__(self, args, env):
        self.proc = start(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._pump, args=(s, b), daemon=True)
                         for s, b in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for t in self._threads:
            t.start()

    def _pump(self, stream, buffer):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self._lock:
                buffer.extend(chunk)

    @property
    def out(self):
        with self._lock:
            return self._out.decode("utf-8", "replace")

    @property
    def err(self):
        with self._lock:
            return self._err.decode("utf-8", "replace")

    def wait_for(self, text, stream="out", timeout=15):
        """Waits until `text` appears on the stream; fails on timeout or exit."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in getattr(self, stream):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        if text in getattr(self, stream):
            return
        self.kill()
        raise AssertionError(f"{text!r} did not appear on std{stream}:\n"
                             f"--- stdout\n{self.out}--- stderr\n{self.err}")

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=15):
        status = self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status

    def kill(self):
        stop(self.proc)
        self.wait()


def assert_token_hidden(test, *texts):
    for text in texts:
        test.assertNotIn(TOKEN, text)
        test.assertNotIn(ENCODED_TOKEN, text)


def ws_events(emu, kind=None):
    return [e for e in emu.log() if e["kind"].startswith("ws_") and (kind is None or e["kind"] == kind)]
