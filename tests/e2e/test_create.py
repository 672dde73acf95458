"""create end to end: the request, the answer line, waiting for the outcome
on the notification channel and making the new cluster current; and the
interactive selections driven through a pseudo-terminal."""

import json
import os
import select
import subprocess
import time
import unittest

from emulator import Emulator
from harness import WINDOWS, QuillTestCase, Result, start, stop
from notify_helpers import TOKEN, assert_token_hidden, envelope, event, text_frame, ws_events
from terminal import CTRL_C

KUBECONFIG_TEXT = "apiVersion: v1\nkind: Config\n"
DEFAULT_BODY = {"name": "demo", "description": "No description provided", "cpu_limit": 2.0,
                "ram_limit": 3.5, "disk_size": 20, "region_code": "ap_south_1", "ttl": 3000,
                "do_not_delete": False}


def created(identifier="c-1", message="queued"):
    return {"status": 200, "json": {"message": message, "id": 42, "identifier": identifier}}


class CreateTest(QuillTestCase):
    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN

    def create(self, emu, *args, **kwargs):
        r = self.quillctl("create", *args, env=emu.env(self.env), timeout=30, **kwargs)
        assert_token_hidden(self, r.out, r.err)
        return r

    def posts(self, emu):
        return [json.loads(e["body"]) for e in emu.requests()
                if e["method"] == "POST" and e["target"] == "/provisioner//cluster"]

    def test_created_cluster_becomes_current(self):
        frames = [text_frame(envelope(event("c-other", "cluster_created"))),
                  text_frame(envelope(event("c-1", " Cluster_Created ")), delay_ms=20)]
        scenario = Emulator.scripted({
            "POST /provisioner//cluster": created(message='say "hi"\nbye'),
            "GET /provisioner//cluster/c-1/temp-kubeconfig":
                {"status": 200, "json": {"kubeconfig": KUBECONFIG_TEXT, "expires_at": "x"}},
        }, websocket=[{"frames": frames}])
        with Emulator(scenario=scenario) as emu:
            r = self.create(emu, "demo")
            posts = self.posts(emu)
        self.assertEqual(0, r.status, r)
        kubeconfig = os.path.join(self.home, ".kube", "config")
        saved_id = os.path.join(self.home, ".quillfen", "k8")
        self.assertEqual(
            "Creating cluster with name: demo\n"
            'CreateClusterResponse { message: "say \\"hi\\"\\nbye", id: 42, identifier: "c-1" }\n'
            "Attempting to connect to WebSocket (try #1)...\n"
            "WebSocket connection established\n"
            'Received event: WatchContent { resource_id: "c-other", event: "cluster_created", '
            "domain: None, cluster_id: None, timestamp: None, reason: None }\n"
            "⚠️ Unhandled event type: cluster_created\n"
            'Received event: WatchContent { resource_id: "c-1", event: " Cluster_Created ", '
            "domain: None, cluster_id: None, timestamp: None, reason: None }\n"
            f'✅ Kubeconfig saved to "{kubeconfig}"\n'
            f'📝 Saved resource_id to "{saved_id}", it will expire in 1 hour\n',
            r.out)
        self.assertEqual("", r.err)
        self.assertEqual([DEFAULT_BODY], posts)
        with open(kubeconfig, encoding="utf-8") as f:
            self.assertEqual(KUBECONFIG_TEXT, f.read())
        with open(saved_id, encoding="utf-8") as f:
            self.assertEqual("c-1", f.read())
        self.assertOwnerOnly(kubeconfig)

    def test_outcomes_and_failures(self):
        failed = envelope(event("c-1", "cluster_creation_failed", reason="quota exceeded"))
        created_event = envelope(event("c-1", "cluster_created"))
        cases = [
            # (name, routes, websocket, status, expected stdout tail, expected stderr)
            ("creation failed", {}, [{"frames": [text_frame(failed)]}], 1,
             "❌ Cluster creation failed for resource_id: c-1\n   - Reason: quota exceeded\n"
             "💡 Check your account balance/quota and try again with `quillctl create`.\n", ""),
            ("kubeconfig fetch failed",
             {"GET /provisioner//cluster/c-1/temp-kubeconfig": {"status": 500, "body": "<html>"}},
             [{"frames": [text_frame(created_event)]}], 1,
             "❌ Could not get the kubeconfig file: error in response: status code 500 "
             "Internal Server Error\n", ""),
        ]
        for name, extra, websocket, status, tail, err in cases:
            with self.subTest(name):
                routes = {"POST /provisioner//cluster": created()}
                routes.update(extra)
                with Emulator(scenario=Emulator.scripted(routes, websocket=websocket)) as emu:
                    r = self.create(emu, "demo")
                self.assertEqual(status, r.status, r)
                self.assertTrue(r.out.endswith(tail), r)
                self.assertEqual(err, r.err)
                self.assertFalse(os.path.exists(os.path.join(self.home, ".kube")))
                self.assertFalse(os.path.exists(os.path.join(self.home, ".quillfen")))

    def test_rejected_request_starts_no_listener(self):
        scenario = Emulator.scripted({"POST /provisioner//cluster":
                                      {"status": 422, "json": "bad ttl"}})
        with Emulator(scenario=scenario) as emu:
            r = self.create(emu, "demo", "--do-not-delete", "--ttl", "4h", "--cpu-limit", "4")
            posts = self.posts(emu)
            connects = ws_events(emu, "ws_connect")
        self.assertEqual(1, r.status, r)
        self.assertEqual(
            "Creating cluster with name: demo\n"
            'ResponseError(ResponseContent { status: 422, content: "\\"bad ttl\\"", '
            'entity: Some(DefaultResponse("bad ttl")) })\n', r.out)
        self.assertEqual([dict(DEFAULT_BODY, cpu_limit=4.0, ttl=None, do_not_delete=True)], posts)
        self.assertEqual([], connects)

    def test_stateful_service(self):
        with Emulator(stateful=True, args=["--ready-delay", "0.2", "--quota-cpu", "4"]) as emu:
            self.env["QUILLCTL_SESSION_TOKEN"] = emu.demo_token
            ok = self.quillctl("create", "demo", "--ttl", "4h", env=emu.env(self.env), timeout=30)
            too_big = self.quillctl("create", "big", "--cpu-limit", "8", env=emu.env(self.env),
                                    timeout=30)
        self.assertEqual(0, ok.status, ok)
        self.assertIn("CreateClusterResponse {", ok.out, ok)
        identifier = ok.out.split('identifier: "')[1].split('"')[0]
        self.assertIn("Received event: WatchContent { resource_id: " + json.dumps(identifier) +
                      ', event: "cluster_created"', ok.out)
        with open(os.path.join(self.home, ".quillfen", "k8"), encoding="utf-8") as f:
            self.assertEqual(identifier, f.read())
        with open(os.path.join(self.home, ".kube", "config"), encoding="utf-8") as f:
            self.assertIn(identifier, f.read())
        self.assertEqual(1, too_big.status, too_big)
        self.assertIn("❌ Cluster creation failed for resource_id: ", too_big.out)


# Keys as a terminal sends them.
DOWN = b"\x1b[B"
ENTER = b"\r"
ESC = b"\x1b"


class InteractiveCreateTest(QuillTestCase):
    """--it through a pseudo-terminal. The creation request is refused so the
    command ends right after it; the request log shows what was chosen."""

    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN

    def run_with_keys(self, args, steps, creates=True):
        """Runs quillctl with a terminal as standard input; `steps` are
        (text to wait for on the terminal, keys to type then) pairs; `creates`:
        whether the run gets as far as the creation request."""
        routes = {}
        if creates:
            routes["POST /provisioner//cluster"] = {"status": 500, "json": "stop here"}
        scenario = Emulator.scripted(routes)
        with Emulator(scenario=scenario) as emu:
            master, slave = os.openpty()
            proc = start(["create", "demo", "--it"] + args, env=emu.env(self.env), stdin=slave,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            os.close(slave)
            screen = b""
            try:
                for wait_text, keys in steps:
                    deadline = time.monotonic() + 10
                    while wait_text.encode() not in screen:
                        self.assertLess(time.monotonic(), deadline, screen.decode(errors="replace"))
                        ready, _, _ = select.select([master], [], [], 0.1)
                        if ready:
                            try:
                                screen += os.read(master, 4096)
                            except OSError:
                                break
                    screen = b""
                    os.write(master, keys)
                out, err = proc.communicate(timeout=15)
            finally:
                stop(proc)
                os.close(master)
            posts = [json.loads(e["body"]) for e in emu.requests() if e["method"] == "POST"]
        result = Result(subprocess.CompletedProcess([], proc.returncode, out, err))
        assert_token_hidden(self, result.out, result.err)
        return result, posts

    def test_choices_replace_the_options(self):
        cases = [
            ("tier by arrows, kept", ["--ttl", "4h"],
             [("Select a configuration:", DOWN), ("4 vCPU", ENTER),
              ("When should this cluster be deleted?", ENTER)],
             dict(cpu_limit=4.0, ram_limit=7.0, disk_size=40, ttl=None, do_not_delete=True)),
            ("tier by filter", ["--do-not-delete", "--cpu-limit", "16"],
             [("Select a configuration:", b"8v"), ("8 vCPU", ENTER),
              ("When should this cluster be deleted?", DOWN + DOWN), ("1 day", ENTER)],
             dict(cpu_limit=8.0, ram_limit=14.0, disk_size=80, ttl=86400, do_not_delete=False)),
        ]
        for name, args, steps, chosen in cases:
            with self.subTest(name):
                r, posts = self.run_with_keys(args, steps)
                self.assertEqual(1, r.status, r)
                self.assertEqual([dict(DEFAULT_BODY, **chosen)], posts)
                self.assertTrue(r.out.startswith("Creating cluster with name: demo\n"
                                                 "ResponseError("), r)

    def test_esc_or_ctrl_c_at_the_second_prompt_sends_nothing(self):
        for key, reason in ((ESC, "Operation was canceled by the user"),
                            (CTRL_C, "Operation was interrupted by the user")):
            with self.subTest(key=key):
                r, posts = self.run_with_keys([], [("Select a configuration:", ENTER),
                                                   ("When should this cluster be deleted?", key)],
                                              creates=False)
                self.assertEqual(1, r.status, r)
                self.assertEqual("Creating cluster with name: demo\n", r.out)
                self.assertEqual(f"❌ Selection cancelled: {reason}\n", r.err)
                self.assertEqual([], posts)

    def test_standard_input_not_a_terminal(self):
        with Emulator(scenario=Emulator.scripted({})) as emu:
            r = self.quillctl("create", "demo", "--it", env=emu.env(self.env), input=b"\r")
            posts = [e for e in emu.requests() if e["method"] == "POST"]
        self.assertEqual(1, r.status, r)
        self.assertEqual("Creating cluster with name: demo\n", r.out)
        self.assertEqual("❌ Selection cancelled: The input device is not a TTY\n", r.err)
        self.assertEqual([], posts)


if __name__ == "__main__":
    unittest.main()
