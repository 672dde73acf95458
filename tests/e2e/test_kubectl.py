"""The kubeconfigs quillctl writes, used by a real kubectl: against the
stateful emulator, whose clusters each have a Kubernetes API stand-in on the
emulator itself. kubectl is always the Linux one (also when the program under
test is quillctl.exe under Wine): it reads the file the program wrote."""

import json
import os
import shutil
import subprocess
import threading
import time
import unittest

from emulator import Emulator
from harness import QuillTestCase

KUBECTL = shutil.which("kubectl")


@unittest.skipUnless(KUBECTL, "kubectl is not installed (Debian: kubernetes-client)")
class KubectlTest(QuillTestCase):
    def setUp(self):
        super().setUp()
        self.emu = Emulator(stateful=True, args=["--ready-delay", "0.2", "--delete-delay", "0.2"])
        self.emu.start()
        self.addCleanup(self.emu.cleanup)
        self.env = self.emu.env(self.env)
        self.env["QUILLCTL_SESSION_TOKEN"] = self.emu.demo_token
        self.kubeconfig = os.path.join(self.home, ".kube", "config")
        self.origin = self.emu.settings["IAMService_URL"].removesuffix("/iam")

    def run_quillctl(self, *args):
        r = self.quillctl(*args, timeout=60)
        self.assertEqual(r.status, 0, r)
        return r

    def kubectl(self, *args):
        # kubectl keeps its discovery cache under the test's home; the
        # emulator's CA comes from the kubeconfig alone.
        env = dict(self.env, KUBECACHEDIR=os.path.join(self.home, ".kube", "cache"))
        env.pop("SSL_CERT_FILE", None)
        return subprocess.run([KUBECTL, "--kubeconfig", self.kubeconfig, *args], env=env,
                              capture_output=True, text=True, timeout=60)

    def saved_id(self):
        with open(os.path.join(self.home, ".quillfen", "k8"), encoding="utf-8") as f:
            return f.read().strip()

    def assertReaches(self, identifier, context):
        """kubectl reads the kubeconfig, takes its context, and reaches the
        cluster's API server with its CA and token."""
        view = self.kubectl("config", "view", "-o", "json")
        self.assertEqual(view.returncode, 0, view.stderr)
        config = json.loads(view.stdout)
        self.assertEqual(config["current-context"], context)
        [cluster] = config["clusters"]
        self.assertEqual(cluster["cluster"]["server"], f"{self.origin}/k8s/{identifier}")
        contexts = self.kubectl("config", "get-contexts", "-o", "name")
        self.assertEqual((contexts.returncode, contexts.stdout), (0, context + "\n"),
                         contexts.stderr)
        raw = self.kubectl("get", "--raw", "/version")
        self.assertEqual(raw.returncode, 0, raw.stderr)
        self.assertEqual(json.loads(raw.stdout)["gitVersion"], "v1.29.0")
        # Through the server's path, as every other kubectl request goes.
        version = self.kubectl("version", "-o", "json")
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertEqual(json.loads(version.stdout)["serverVersion"]["gitVersion"], "v1.29.0")
        api = self.kubectl("api-versions")
        self.assertEqual((api.returncode, api.stdout), (0, "v1\n"), api.stderr)

    def assertGone(self):
        for args in (["get", "--raw", "/version"], ["version", "-o", "json"]):
            with self.subTest(kubectl=args):
                r = self.kubectl(*args)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn("NotFound", r.stderr)

    def test_kubectl_and_quillctl_writing_at_once_lose_no_context(self):
        """kubectl truncates the kubeconfig and writes it in place under its
        lock: quillctl merging beside it, each in a loop, loses nothing."""
        scratch = dict(self.env, KUBECONFIG=os.path.join(self.home, "scratch"))
        names = ["one", "two"]
        for name in names:
            r = self.quillctl("create", name, "--ttl", "1h", env=scratch, timeout=60)
            self.assertEqual(r.status, 0, r)
        seeded = self.kubectl("config", "set-context", "seed", "--cluster", "c", "--user", "u")
        self.assertEqual(seeded.returncode, 0, seeded.stderr)

        deadline = time.monotonic() + 6
        added, refused = [], []

        def kubectl_loop():
            while time.monotonic() < deadline:
                name = f"ctx-{len(added)}"
                r = self.kubectl("config", "set-context", name, "--cluster", "c", "--user", "u")
                if r.returncode == 0:
                    added.append(name)
                elif ".lock: file exists" not in r.stderr:  # quillctl holds it: again
                    refused.append(r.stderr)
                    return

        writer = threading.Thread(target=kubectl_loop)
        writer.start()
        merged, runs = set(), 0
        try:
            while time.monotonic() < deadline or runs < len(names):
                name = names[runs % len(names)]
                r = self.quillctl("switch", "--merge", "--name", name, timeout=60)
                self.assertEqual(r.status, 0, r)
                merged.add("quillfen-" + name)
                runs += 1
        finally:
            writer.join()
        self.assertEqual(refused, [])
        self.assertTrue(added)
        r = self.kubectl("config", "get-contexts", "-o", "name")
        self.assertEqual(r.returncode, 0, r.stderr)
        missing = ({"seed"} | set(added) | merged) - set(r.stdout.split())
        self.assertEqual(missing, set())
        folder = os.path.dirname(self.kubeconfig)
        self.assertEqual([f for f in os.listdir(folder) if f.endswith(".lock")], [])
        self.assertLessEqual(len([f for f in os.listdir(folder) if f.endswith(".bak")]), 3)

    def test_create_writes_a_kubeconfig_kubectl_uses_until_the_cluster_is_deleted(self):
        self.run_quillctl("create", "demo", "--ttl", "1h")
        self.assertOwnerOnly(self.kubeconfig)
        identifier = self.saved_id()
        self.assertReaches(identifier, "demo")
        self.run_quillctl("refresh-token")
        self.assertReaches(identifier, "demo")
        self.run_quillctl("delete", "--i-understand")
        self.assertGone()

    def test_switch_writes_the_other_clusters_kubeconfig(self):
        self.run_quillctl("create", "first", "--ttl", "1h")
        first = self.saved_id()
        self.run_quillctl("create", "second", "--ttl", "1h")
        second = self.saved_id()
        self.assertReaches(second, "second")
        self.run_quillctl("switch", "--name", "first")
        self.assertReaches(first, "first")
        # Each cluster's server takes its own token: deleting the other one
        # leaves this one reachable.
        self.run_quillctl("delete", "--name", "second")
        self.assertReaches(first, "first")
        self.run_quillctl("delete", "--name", "first")
        self.assertGone()


if __name__ == "__main__":
    unittest.main()
