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
from harness import QUILLCTL, QuillTestCase

KUBECTL = shutil.which("kubectl")
INSTALL_HINT = "Install quillctl (the quillfen client) on your PATH: it renews this cluster's credential"
CANNOT_RUN_EXE = "POSIX only: the Linux kubectl cannot run quillctl.exe as its credential plugin"


class KubectlCase(QuillTestCase):
    """A stateful emulator (with EMULATOR_ARGS) and kubectl on the test's kubeconfig."""

    EMULATOR_ARGS = []

    def setUp(self):
        super().setUp()
        self.emu = Emulator(stateful=True, args=["--ready-delay", "0.2", "--delete-delay", "0.2",
                                                 *self.EMULATOR_ARGS])
        self.emu.start()
        self.addCleanup(self.emu.cleanup)
        self.env = self.emu.env(self.env)
        self.env["QUILLCTL_SESSION_TOKEN"] = self.emu.demo_token
        self.kubeconfig = os.path.join(self.home, ".kube", "config")
        self.origin = self.emu.settings["IAMService_URL"].removesuffix("/iam")

    def run_quillctl(self, *args, env=None):
        r = self.quillctl(*args, env=env, timeout=60)
        self.assertEqual(r.status, 0, r)
        return r

    def kubectl(self, *args, plugin_env=None, kubeconfig=None):
        """kubectl ARGS. `plugin_env`: the environment kubectl runs in and
        passes on to a credential plugin (the service's settings and trust
        store); without it, the emulator's CA comes from the kubeconfig alone."""
        env = dict(plugin_env or self.env, KUBECACHEDIR=os.path.join(self.home, ".kube", "cache"))
        if plugin_env is None:
            env.pop("SSL_CERT_FILE", None)
        env.pop("KUBECONFIG", None)
        return subprocess.run([KUBECTL, "--kubeconfig", kubeconfig or self.kubeconfig, *args],
                              env=env, capture_output=True, text=True, timeout=60)

    def users(self):
        """The users of the kubeconfig as kubectl reads them, by name."""
        r = self.kubectl("config", "view", "--raw", "-o", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return {u["name"]: u["user"] for u in json.loads(r.stdout)["users"]}

    def assertVersion(self, **kubectl_args):
        r = self.kubectl("get", "--raw", "/version", **kubectl_args)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["gitVersion"], "v1.29.0")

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


@unittest.skipUnless(KUBECTL, "kubectl is not installed (Debian: kubernetes-client)")
class KubectlTest(KubectlCase):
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

    def test_exec_entries_name_quillctl_as_path_finds_it_and_later_merges_keep_them(self):
        if not self.part_holds(CANNOT_RUN_EXE):
            return
        program = os.path.realpath(QUILLCTL)
        on_path = dict(self.env, PATH=os.path.dirname(program) + os.pathsep + self.env["PATH"])
        self.run_quillctl("create", "demo", "--ttl", "1h", env=dict(
            self.env, KUBECONFIG=os.path.join(self.home, "scratch")))
        identifier = self.saved_id()
        ours = "quillfen-" + identifier
        renews = f'📝 Saved resource_id to "{self.home}/.quillfen/k8"; its credential renews itself\n'
        expires = f'📝 Saved resource_id to "{self.home}/.quillfen/k8", it will expire in 1 hour\n'

        # The program PATH finds first is this one: the bare name, which
        # survives an upgrade in place.
        r = self.run_quillctl("switch", "--merge", "--exec-credential", "--name", "demo",
                              env=on_path)
        self.assertTrue(r.out.endswith(renews), r)
        self.assertEqual(self.users()[ours], {"exec": {
            "apiVersion": "client.authentication.k8s.io/v1", "command": "quillctl",
            "args": ["kube-credential", identifier], "env": None, "installHint": INSTALL_HINT,
            "interactiveMode": "Never", "provideClusterInfo": False}})
        self.assertVersion(plugin_env=on_path)
        # kubectl shows the hint where quillctl cannot be found.
        r = self.kubectl("get", "--raw", "/version", plugin_env=self.env)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn(INSTALL_HINT, r.stderr)

        # Later merges without the flag keep the entry a plugin.
        for args in (["refresh-token", "--merge"], ["switch", "--merge", "--name", "demo"]):
            with self.subTest(args=args):
                r = self.run_quillctl(*args, env=on_path)
                self.assertEqual(list(self.users()[ours]), ["exec"])
                self.assertVersion(plugin_env=on_path)
        self.assertTrue(r.out.endswith(renews), r)
        # The environment decides otherwise: the token again, and the line of before.
        r = self.run_quillctl("switch", "--merge", "--name", "demo",
                              env=dict(on_path, QUILLCTL_KUBECONFIG_EXEC="0"))
        self.assertTrue(r.out.endswith(expires), r)
        self.assertEqual(list(self.users()[ours]), ["token"])
        self.assertVersion()

        # Another quillctl comes first on PATH: this one is named by its path.
        other = os.path.join(self.home, "other-bin")
        os.makedirs(other)
        with open(os.path.join(other, "quillctl"), "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(other, "quillctl"), 0o755)
        shadowed = dict(on_path, PATH=other + os.pathsep + on_path["PATH"])
        self.run_quillctl("switch", "--merge", "--exec-credential", "--name", "demo", env=shadowed)
        self.assertEqual(self.users()[ours]["exec"]["command"], program)
        self.assertVersion(plugin_env=shadowed)


@unittest.skipUnless(KUBECTL, "kubectl is not installed (Debian: kubernetes-client)")
class ClientCertificateTest(KubectlCase):
    """Clusters whose kubeconfigs hold a client certificate: the API
    stand-in verifies it and takes nothing else."""

    EMULATOR_ARGS = ["--kube-client-certificates"]

    def test_the_client_certificate_reaches_its_cluster_alone_and_through_the_plugin(self):
        self.run_quillctl("create", "first", "--ttl", "1h")
        first = self.saved_id()
        [user] = self.users().values()
        self.assertEqual(set(user), {"client-certificate-data", "client-key-data"})
        self.assertReaches(first, "first")
        self.run_quillctl("create", "second", "--ttl", "1h")
        second_user = list(self.users().values())[0]

        # Another cluster's certificate, and a token in place of one, are refused.
        r = self.kubectl("config", "view", "--raw", "-o", "json")
        for name, other in (("another cluster's", second_user), ("a token", {"token": "t"})):
            with self.subTest(certificate=name):
                config = json.loads(r.stdout)
                config["clusters"][0]["cluster"]["server"] = f"{self.origin}/k8s/{first}"
                config["users"][0]["user"] = other
                crafted = os.path.join(self.home, "crafted.json")
                with open(crafted, "w", encoding="utf-8") as f:
                    json.dump(config, f)
                refused = self.kubectl("get", "--raw", f"/k8s/{first}/version", kubeconfig=crafted)
                self.assertNotEqual(refused.returncode, 0, refused.stdout)
                self.assertIn("Unauthorized", refused.stderr)

        # The plugin hands kubectl the certificate and key as PEM.
        r = self.run_quillctl("switch", "--exec-credential", "--name", "first")
        [user] = self.users().values()
        self.assertEqual(list(user), ["exec"])
        if not self.part_holds(CANNOT_RUN_EXE):
            return
        self.assertVersion(plugin_env=self.env)
        answer = json.loads(self.run_quillctl("kube-credential", first).out)
        self.assertEqual(set(answer["status"]),
                         {"clientCertificateData", "clientKeyData", "expirationTimestamp"})
        self.assertTrue(answer["status"]["clientCertificateData"].startswith(
            "-----BEGIN CERTIFICATE-----\n"), answer)
        self.assertIn("PRIVATE KEY-----\n", answer["status"]["clientKeyData"])


if __name__ == "__main__":
    unittest.main()
