"""A hostile or broken service: text that tries to command the terminal,
answers too large to hold, and servers that go silent. quillctl shows the
text without obeying it, refuses the answer while reading it, and gives up
with a message instead of waiting for ever."""

import json
import socket
import subprocess
import threading
import unittest

from emulator import Emulator
from harness import QuillTestCase, start, stop
from notify_helpers import TOKEN, Watched, envelope, event, text_frame
from test_transport import VALIDATION, Server, json_reply

ESC = "\x1b"
REWRITE = ESC + "[2K\r✅ Cluster ready"
TITLE = ESC + "]0;owned\x07"
CSI_C1 = "\u009b31m"


def assert_inert(test, text):
    """No byte of `text` can steer a terminal."""
    for c in text:
        if c != "\n":
            test.assertFalse(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F, repr(text))


class OutsideTextTest(QuillTestCase):
    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN

    def test_event_texts_are_shown_not_obeyed(self):
        frames = [text_frame("not json " + TITLE),
                  text_frame(envelope(event("c-1", "weird" + CSI_C1))),
                  text_frame(envelope(event("c-1", "cluster_creation_failed", reason=REWRITE)))]
        scenario = Emulator.scripted({
            "POST /provisioner//cluster":
                {"json": {"message": "queued" + TITLE, "id": 1, "identifier": "c-1"}},
        }, websocket=[{"frames": frames, "then": "hold"}])
        with Emulator(scenario=scenario) as emu:
            r = self.quillctl("create", "demo", env=emu.env(self.env), timeout=30)
        self.assertEqual(r.status, 1, r)
        assert_inert(self, r.out + r.err)
        self.assertIn("💬 Non-JSON WS message: not json \ufffd]0;owned\ufffd\n", r.out)
        self.assertIn("⚠️ Unhandled event type: weird\ufffd31m\n", r.out)
        self.assertIn("❌ Cluster creation failed for resource_id: c-1\n"
                      "   - Reason: \ufffd[2K\ufffd✅ Cluster ready\n", r.out)
        # The debug forms keep their escapes.
        self.assertIn('message: "queued\\u{1b}]0;owned\\u{7}"', r.out)

    def test_listing_cells_are_shown_not_obeyed(self):
        # A right-to-left override would show the rest of the row reversed.
        cluster = {"id": 1, "identifier": "id" + ESC + "[8m", "name": "n" + TITLE + "\u202e1-rp",
                   "description": "", "cpu_limit": 1, "ram_limit": 1, "disk_space": 1,
                   "state": "run\rning", "created_at": CSI_C1, "do_not_delete": False,
                   "usage": [], "ssl_terminals": []}
        scenario = Emulator.scripted({"GET /provisioner//get-clusters-api-land": {"json": [cluster]}})
        with Emulator(scenario=scenario) as emu:
            r = self.quillctl("ps", env=emu.env(self.env))
        self.assertEqual(r.status, 0, r)
        assert_inert(self, r.out + r.err)
        self.assertNotIn("\u202e", r.out)
        self.assertIn("| id\ufffd[8m | n\ufffd]0;owned\ufffd\ufffd1-rp | run\ufffdning |", r.out)


class BoundsTest(QuillTestCase):
    def test_a_body_beyond_the_limit_is_refused_while_read(self):
        def huge(h):
            h.send_response(200)
            h.send_header("Content-Type", "application/json")
            h.send_header("Content-Length", str(65 << 20))
            h.end_headers()
            h.wfile.write(b"[" * 1024)
            h.close_connection = True

        def chunked(h):
            h.send_response(500)
            h.send_header("Transfer-Encoding", "chunked")
            h.end_headers()
            chunk = b"x" * (1 << 20)
            try:
                for _ in range(70):
                    h.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                h.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
            h.close_connection = True

        for name, route in (("declared", huge), ("chunked", chunked)):
            with self.subTest(name):
                routes = {"/iam/validate-api-token": json_reply(VALIDATION),
                          "/provisioner//get-clusters-api-land": route}
                with Server(routes) as s:
                    env = dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN, IAMService_URL=s.url + "/iam",
                               ProvisionerService_URL=s.url + "/provisioner/")
                    r = self.quillctl("ps", env=env)
                self.assertIn('Error fetching clusters: Transport(Error("response body too large"))',
                              r.out, r)
                self.assertLess(len(r.out), 1000)


class Silent:
    """Accepts connections and reads what comes, never answering."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.held = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(client)

    def close(self):
        self.listener.close()
        for c in self.held:
            c.close()


class TimeLimitTest(QuillTestCase):
    """The three limits run at once, so the test takes one minute, not two."""

    def test_silent_servers_end_with_a_message(self):
        silent = Silent()
        self.addCleanup(silent.close)
        base = dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN)
        pipes = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        # A REST server that accepts the request and never answers.
        rest = start(["ps"], env=dict(base, IAMService_URL=silent.url + "/iam"), **pipes)
        self.addCleanup(stop, rest)
        # A proxy that accepts the CONNECT and never answers it.
        proxy = start(["ps"], env=dict(base, IAMService_URL="https://quillfen.invalid/iam",
                                       https_proxy=silent.url), **pipes)
        self.addCleanup(stop, proxy)
        # A notification service that accepts the connection and never upgrades it.
        scenario = Emulator.scripted({"POST /provisioner//cluster":
                                      {"json": {"message": "m", "id": 1, "identifier": "c-1"}}})
        with Emulator(scenario=scenario) as emu:
            env = emu.env(base)
            env["NotificationService_URL"] = f"ws://127.0.0.1:{silent.port}"
            ws = Watched(["create", "demo"], env)
            self.addCleanup(ws.kill)
            # The listener reconnects for ever: stop it once its first attempt
            # has given up (lines are flushed as printed). The bound only
            # keeps a fault from hanging the test: the program's own limit
            # is 30 s from its start.
            ws.wait_for("Failed to connect to WebSocket", stream="err", timeout=120)
            ws.proc.terminate()
            ws.wait(timeout=30)
        rest_out, _ = rest.communicate(timeout=120)
        proxy_out, _ = proxy.communicate(timeout=60)
        self.assertEqual(
            proxy_out.decode(),
            'Transport(Error("Connection to 127.0.0.1 port %d timed out after 30 s"))\n' % silent.port)
        self.assertIn("Failed to connect to WebSocket: WebSocket handshake timed out after 30 s",
                      ws.err)
        self.assertEqual(rest_out.decode(),
                         'Transport(Error("timed out: no data from the server for 60 s"))\n')
        self.assertNotIn(TOKEN, (rest_out + proxy_out).decode() + ws.err)


if __name__ == "__main__":
    unittest.main()
