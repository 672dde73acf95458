"""Clusters for one job: create --timeout, wait (re-attaching to a creation)
and run (create, run a command against the cluster, delete), against the
stateful emulator."""

import json
import os
import time

from emulator import Emulator
from harness import QuillTestCase


class CiTestCase(QuillTestCase):
    """A stateful emulator whose clusters become ready after `READY_DELAY` s."""

    READY_DELAY = "0.2"

    def setUp(self):
        super().setUp()
        self.emu = Emulator(stateful=True, args=["--ready-delay", self.READY_DELAY,
                                                 "--delete-delay", "0.1"])
        self.emu.start()
        self.addCleanup(self.emu.cleanup)
        self.env = self.emu.env(self.env)
        self.env["QUILLCTL_SESSION_TOKEN"] = self.emu.demo_token
        self.kubeconfig = os.path.join(self.home, ".kube", "config")
        self.saved_id = os.path.join(self.home, ".quillfen", "k8")

    def clusters(self):
        """The emulator's clusters that are not deleted: {identifier: state}."""
        r = self.quillctl("ps", "-o", "json", timeout=60)
        self.assertEqual(0, r.status, r)
        return {c["identifier"]: c["state"] for c in json.loads(r.out)}

    @staticmethod
    def identifier(text):
        return text.split('identifier: "')[1].split('"')[0]


class SlowClusterTest(CiTestCase):
    READY_DELAY = "600"

    def test_create_timeout_leaves_the_cluster_being_made(self):
        r = self.quillctl("create", "demo", "--timeout", "1s", timeout=60)
        self.assertEqual(124, r.status, r)
        identifier = self.identifier(r.out)
        self.assertTrue(r.out.endswith(
            "WebSocket connection established\n"
            f"⏱ Cluster {identifier} was not ready after 1s\n"), r)
        self.assertEqual("", r.err)
        self.assertEqual({identifier: "init"}, self.clusters())
        self.assertFalse(os.path.exists(self.kubeconfig))
        self.assertFalse(os.path.exists(self.saved_id))

    def test_wait_with_a_timeout_on_a_cluster_still_being_made(self):
        r = self.quillctl("create", "demo", "--timeout", "1s", timeout=60)
        self.assertEqual(124, r.status, r)
        identifier = self.identifier(r.out)
        w = self.quillctl("wait", identifier, "--timeout", "1s", timeout=60)
        self.assertEqual(124, w.status, w)
        self.assertEqual(
            "Attempting to connect to WebSocket (try #1)...\n"
            "WebSocket connection established\n"
            f"⏱ Cluster {identifier} was not ready after 1s\n", w.out)
        self.assertEqual({identifier: "init"}, self.clusters())


class WaitTest(CiTestCase):
    READY_DELAY = "3"

    def create_unfinished(self):
        r = self.quillctl("create", "demo", "--timeout", "1s", timeout=60)
        self.assertEqual(124, r.status, r)
        self.assertFalse(os.path.exists(self.saved_id))
        return self.identifier(r.out)

    def assertCurrent(self, identifier):
        with open(self.saved_id, encoding="utf-8") as f:
            self.assertEqual(identifier, f.read())
        with open(self.kubeconfig, encoding="utf-8") as f:
            self.assertIn(identifier, f.read())
        self.assertOwnerOnly(self.kubeconfig)

    def test_wait_gets_the_event_of_a_cluster_being_made(self):
        identifier = self.create_unfinished()
        r = self.quillctl("wait", identifier, timeout=60)
        self.assertEqual(0, r.status, r)
        self.assertIn(f'Received event: WatchContent {{ resource_id: "{identifier}", '
                      'event: "cluster_created"', r.out)
        self.assertTrue(r.out.endswith("it will expire in 1 hour\n"), r)
        self.assertCurrent(identifier)

    def test_wait_on_a_running_cluster_makes_it_current_at_once(self):
        identifier = self.create_unfinished()
        # Ready once the emulator says so; then wait needs no event.
        for _ in range(100):
            if self.clusters() == {identifier: "running"}:
                break
            time.sleep(0.1)
        self.assertEqual({identifier: "running"}, self.clusters())
        r = self.quillctl("wait", identifier, timeout=60)
        self.assertEqual(0, r.status, r)
        self.assertEqual(
            "Attempting to connect to WebSocket (try #1)...\n"
            "WebSocket connection established\n"
            f'✅ Kubeconfig saved to "{self.kubeconfig}"\n'
            f'📝 Saved resource_id to "{self.saved_id}", it will expire in 1 hour\n', r.out)
        self.assertCurrent(identifier)

    def test_wait_on_an_unknown_cluster_fails(self):
        r = self.quillctl("wait", "no-such-cluster", timeout=60)
        self.assertEqual(1, r.status, r)
        self.assertIn("❌ Cannot look up cluster no-such-cluster: ", r.out)
        self.assertFalse(os.path.exists(self.saved_id))
