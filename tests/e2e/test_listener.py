"""The notification listener against the emulator: attempts and reconnects,
every frame kind reaching the handler, Ctrl+C while connected and while
waiting, verified TLS, and the channel address with its token."""

import os
import signal
import unittest

from emulator import Emulator
from harness import WINDOWS, QuillTestCase
from notify_helpers import (CHANNEL_PATH, ENCODED_TOKEN, TOKEN, Watched, assert_token_hidden,
                            envelope, event, text_frame, ws_events)

CREATED = {"status": 200, "json": {"message": "queued", "id": 7, "identifier": "c-1"}}
KUBECONFIG = {"status": 200, "json": {"kubeconfig": "apiVersion: v1\n", "expires_at": "later"}}


def routes(kubeconfig=True, **extra):
    """The creation route, and the kubeconfig route for runs that end with a
    created cluster."""
    r = {"POST /provisioner//cluster": CREATED}
    if kubeconfig:
        r["GET /provisioner//cluster/c-1/temp-kubeconfig"] = KUBECONFIG
    r.update(extra)
    return r


class ListenerTest(QuillTestCase):
    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN

    def create(self, emu, **kwargs):
        r = self.quillctl("create", "demo", env=emu.env(self.env), timeout=30, **kwargs)
        assert_token_hidden(self, r.out, r.err)
        return r

    def test_every_frame_kind_reaches_the_handler(self):
        failed = envelope(event("c-1", "cluster_creation_failed", reason="quota"))
        frames = [{"type": "ping", "data": ""},
                  {"type": "pong", "data": "pong-data"},
                  {"type": "binary", "data": event("c-9", "cluster_created")},
                  text_frame("not json"),
                  text_frame(failed)]
        scenario = Emulator.scripted(routes(kubeconfig=False), websocket=[{"frames": frames}])
        with Emulator(scenario=scenario) as emu:
            r = self.create(emu)
            connects = ws_events(emu, "ws_connect")
        self.assertEqual(1, r.status, r)
        # WinHTTP answers pings itself and never hands ping or pong frames to
        # the program: on Windows they show no line.
        control_frames = "" if WINDOWS else ("💬 Non-JSON WS message: \n"
                                             "💬 Non-JSON WS message: pong-data\n")
        self.assertEqual(
            "Creating cluster with name: demo\n"
            'CreateClusterResponse { message: "queued", id: 7, identifier: "c-1" }\n'
            "Attempting to connect to WebSocket (try #1)...\n"
            "WebSocket connection established\n"
            + control_frames +
            'Received event: WatchContent { resource_id: "c-9", event: "cluster_created", '
            "domain: None, cluster_id: None, timestamp: None, reason: None }\n"
            "⚠️ Unhandled event type: cluster_created\n"
            "💬 Non-JSON WS message: not json\n"
            'Received event: WatchContent { resource_id: "c-1", event: "cluster_creation_failed", '
            'domain: None, cluster_id: None, timestamp: None, reason: Some("quota") }\n'
            "❌ Cluster creation failed for resource_id: c-1\n"
            "   - Reason: quota\n"
            "💡 Check your account balance/quota and try again with `quillctl create`.\n",
            r.out)
        self.assertEqual("", r.err)
        # The token goes out whole, its structural characters encoded.
        self.assertEqual(CHANNEL_PATH, connects[0]["path"])
        self.assertEqual("token=" + ENCODED_TOKEN, connects[0]["query"])

    def test_reconnects_after_a_rejection_and_after_a_server_close(self):
        created = envelope(event("c-1", "cluster_created"))
        scenario = Emulator.scripted(routes(), websocket=[
            {"reject": 403},
            {"frames": [text_frame("hello"), {"type": "close", "code": 1000, "reason": "bye"}],
             "then": "close"},
            {"frames": [text_frame(created)]},
        ])
        with Emulator(scenario=scenario) as emu:
            r = self.create(emu)
        self.assertEqual(0, r.status, r)
        self.assertIn(
            "Attempting to connect to WebSocket (try #1)...\n"
            "Reconnecting in 2 seconds...\n"
            "Attempting to connect to WebSocket (try #2)...\n"
            "WebSocket connection established\n"
            "💬 Non-JSON WS message: hello\n"
            "💬 Non-JSON WS message: bye\n"
            "WebSocket connection closed. Reconnecting...\n"
            "Reconnecting in 2 seconds...\n"
            "Attempting to connect to WebSocket (try #2)...\n"
            "WebSocket connection established\n"
            "Received event: ",
            r.out)
        self.assertEqual("Failed to connect to WebSocket: WebSocket handshake rejected: "
                         "HTTP 403 Forbidden\n", r.err)

    def test_ctrl_c_while_connected_closes_the_channel(self):
        scenario = Emulator.scripted(routes(kubeconfig=False), websocket=[
            {"frames": [text_frame("hello")], "then": "hold"}])
        with Emulator(scenario=scenario) as emu:
            run = Watched(["create", "demo"], emu.env(self.env))
            run.wait_for("💬 Non-JSON WS message: hello\n")
            run.interrupt()
            status = run.wait()
            frames = ws_events(emu, "ws_frame")
        self.assertEqual(130, status, run.out + run.err)
        self.assertTrue(run.out.endswith(
            "WebSocket connection established\n"
            "💬 Non-JSON WS message: hello\n"
            "Received shutdown signal. Closing WebSocket connection...\n"), run.out)
        # Windows sends the close frame empty.
        if self.part_holds("Wine fault: WinHttpWebSocketShutdown without a status sends the "
                           "status 1005 (03 ED), a code that never goes on the wire; the "
                           "emulator refuses that frame"):
            self.assertEqual([("close", None, None)],
                             [(f["type"], f["code"], f["reason"]) for f in frames])
        assert_token_hidden(self, run.out, run.err)

    def test_ctrl_c_while_waiting_ends_the_process_at_once(self):
        scenario = Emulator.scripted(routes(kubeconfig=False), websocket=[{"reject": 401}])
        with Emulator(scenario=scenario) as emu:
            run = Watched(["create", "demo"], emu.env(self.env))
            run.wait_for("Reconnecting in 2 seconds...\n")
            run.interrupt()
            status = run.wait()
        self.assertEqual(-signal.SIGINT, status)
        self.assertNotIn("Received shutdown signal", run.out)
        self.assertIn("Failed to connect to WebSocket: WebSocket handshake rejected: "
                      "HTTP 401 Unauthorized\n", run.err)

    def test_the_server_certificate_is_verified(self):
        # The REST face is trusted; the channel is served under another CA.
        with Emulator(scenario=Emulator.scripted(routes(kubeconfig=False))) as rest, \
                Emulator(scenario=Emulator.scripted({}, validate=False)) as other:
            env = rest.env(self.env)
            env["NotificationService_URL"] = other.settings["NotificationService_URL"]
            run = Watched(["create", "demo"], env)
            run.wait_for("Reconnecting in 2 seconds...\n")
            run.interrupt()
            run.wait()
            other_connects = ws_events(other, "ws_connect")
        self.assertRegex(run.err, r"^Failed to connect to WebSocket: TLS handshake failed: .*"
                                  r"certificate verify failed")
        self.assertEqual([], other_connects)
        assert_token_hidden(self, run.out, run.err)

    def test_plain_ws_and_a_bad_origin(self):
        created = envelope(event("c-1", "cluster_created"))
        scenario = Emulator.scripted(routes(), websocket=[{"frames": [text_frame(created)]}])
        with Emulator(scenario=scenario, plain=True) as emu:
            self.assertTrue(emu.settings["NotificationService_URL"].startswith("ws://"))
            r = self.create(emu)
        self.assertEqual(0, r.status, r)
        self.assertIn("✅ Kubeconfig saved to", r.out)

        with Emulator(scenario=Emulator.scripted(routes(kubeconfig=False))) as emu:
            env = emu.env(self.env)
            env["NotificationService_URL"] = "https://example.test"
            r = self.quillctl("create", "demo", env=env)
        self.assertEqual(101, r.status, r)
        self.assertEqual('Invalid NotificationService_URL "https://example.test" (expected '
                         "wss://HOST[:PORT] or ws://HOST[:PORT])\n", r.err)


if __name__ == "__main__":
    unittest.main()
