"""The kubeconfig beside the user's own (--merge) and the credential that
renews itself (--exec-credential, kube-credential), checked with a real
kubectl against the stateful emulator. kubectl is always the Linux one: under
Wine it reads the files quillctl.exe wrote (it cannot run quillctl.exe as its
credential plugin, so that part is checked on Linux alone)."""

import json
import os
import resource
import shutil
import stat
import subprocess
import threading
import unittest

from emulator import Emulator
from harness import WINDOWS, QuillTestCase

KUBECTL = shutil.which("kubectl")
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "yaml", "corpus")

# Real-world shapes of a user's kubeconfig, with the contexts each holds.
SHAPES = {
    "exec-plugins.yaml": ["dev", "prod"],
    "oidc-auth-provider.yaml": ["corp-alice"],
    "kubectl-client-certificate.yaml": None,  # whatever kubectl lists for it
    "windows-paths.yaml": None,
}


@unittest.skipUnless(KUBECTL, "kubectl is not installed (Debian: kubernetes-client)")
class KubeconfigModesTest(QuillTestCase):
    def setUp(self):
        super().setUp()
        self.emu = Emulator(stateful=True, args=["--ready-delay", "0.1", "--delete-delay", "0.1"])
        self.emu.start()
        self.addCleanup(self.emu.cleanup)
        self.env = self.emu.env(self.env)
        self.env["QUILLCTL_SESSION_TOKEN"] = self.emu.demo_token
        self.kubeconfig = os.path.join(self.home, ".kube", "config")
        # create writes its own kubeconfig elsewhere: the user's file is
        # touched by the command under test alone.
        self.scratch = dict(self.env, KUBECONFIG=os.path.join(self.home, "scratch"))

    def run_quillctl(self, *args, env=None, status=0):
        r = self.quillctl(*args, env=env or self.env, timeout=60)
        self.assertEqual(r.status, status, r)
        return r

    def create(self, name):
        self.run_quillctl("create", name, "--ttl", "1h", env=self.scratch)
        with open(os.path.join(self.home, ".quillfen", "k8"), encoding="utf-8") as f:
            return f.read().strip()

    def kubectl(self, *args, kubeconfig=None):
        env = dict(self.env, KUBECACHEDIR=os.path.join(self.home, ".kube", "cache"))
        env.pop("KUBECONFIG", None)
        return subprocess.run([KUBECTL, "--kubeconfig", kubeconfig or self.kubeconfig, *args],
                              env=env, capture_output=True, text=True, timeout=60)

    def view(self, kubeconfig=None):
        r = self.kubectl("config", "view", "--raw", "-o", "json", kubeconfig=kubeconfig)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def contexts(self):
        r = self.kubectl("config", "get-contexts", "-o", "name")
        self.assertEqual(r.returncode, 0, r.stderr)
        return sorted(r.stdout.split())

    def assertReaches(self):
        r = self.kubectl("get", "--raw", "/version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["gitVersion"], "v1.29.0")

    def put_users_file(self, shape):
        os.makedirs(os.path.dirname(self.kubeconfig), exist_ok=True)
        shutil.copyfile(os.path.join(CORPUS, shape), self.kubeconfig)
        os.chmod(self.kubeconfig, 0o600)

    def entries(self, config, names=None):
        """The named entries of a kubeconfig as kubectl reads them."""
        return {key: {e["name"]: e for e in config.get(key) or []
                      if names is None or e["name"] in names}
                for key in ("clusters", "contexts", "users")}

    def fetches(self, identifier):
        return [q for q in self.emu.requests()
                if q["target"].endswith(f"/cluster/{identifier}/temp-kubeconfig")]

    def test_merge_keeps_the_users_contexts_and_delete_takes_ours_out(self):
        for shape, their_contexts in SHAPES.items():
            with self.subTest(shape=shape):
                identifier = self.create("demo")
                self.put_users_file(shape)
                theirs = self.view()
                their_names = {e["name"] for key in ("clusters", "contexts", "users")
                               for e in theirs.get(key) or []}
                if their_contexts is not None:
                    self.assertEqual(sorted(theirs["contexts"] and
                                            [c["name"] for c in theirs["contexts"]]),
                                     their_contexts)

                r = self.run_quillctl("switch", "--merge", "--name", "demo")
                self.assertIn("🔀 Merged as context \"quillfen-demo\"\n", r.out)
                self.assertIn("💾 Kept the previous kubeconfig as", r.err)
                self.assertOwnerOnly(self.kubeconfig)
                self.assertEqual(self.contexts(),
                                 sorted([c["name"] for c in theirs.get("contexts") or []] +
                                        ["quillfen-demo"]))
                merged = self.view()
                self.assertEqual(merged["current-context"], "quillfen-demo")
                # Their entries, as kubectl reads them, are what they were.
                self.assertEqual(self.entries(merged, their_names), self.entries(theirs))
                self.assertEqual(
                    self.entries(merged)["clusters"]["quillfen-" + identifier]["cluster"]["server"],
                    self.emu.settings["IAMService_URL"].removesuffix("/iam") + "/k8s/" + identifier)
                self.assertReaches()

                r = self.run_quillctl("delete", "--name", "demo")
                self.assertIn(f"🧹 Removed the entries of cluster {identifier} from", r.out)
                after = self.view()
                self.assertEqual(self.entries(after), self.entries(theirs))
                self.assertNotIn("current-context", {k for k, v in after.items() if v})
                self.assertEqual(self.contexts(),
                                 sorted(c["name"] for c in theirs.get("contexts") or []))

    def test_the_variable_makes_merging_the_default(self):
        identifier = self.create("demo")
        self.put_users_file("exec-plugins.yaml")
        merging = dict(self.env, QUILLCTL_KUBECONFIG_MERGE="1")
        self.run_quillctl("refresh-token", env=merging)
        self.assertEqual(self.contexts(), ["dev", "prod", "quillfen-demo"])
        self.assertReaches()
        # A second refresh finds its own file: nothing more is kept aside.
        r = self.run_quillctl("refresh-token", env=merging)
        self.assertNotIn("Kept the previous kubeconfig", r.err)
        self.assertEqual(self.contexts(), ["dev", "prod", "quillfen-demo"])
        # =0 is the replacing writer of before (the merged file is its own:
        # replaced without a copy).
        self.run_quillctl("switch", identifier, env=dict(self.env, QUILLCTL_KUBECONFIG_MERGE="0"))
        self.assertEqual(self.contexts(), ["demo"])

    def test_a_file_that_cannot_be_read_stays_byte_for_byte(self):
        self.create("demo")
        cases = {
            "tabs": b"apiVersion: v1\nclusters:\n\t- name: x\n",
            "anchors": b"users:\n- name: a\n  user: &u {token: t}\n- name: b\n  user: *u\n",
            "a list": b"- apiVersion: v1\n",
            "a context of that name of the user's own":
                b"contexts:\n- name: quillfen-demo\n  context: {cluster: mine, user: me}\n",
            "not UTF-8": b"apiVersion: v1\nkind: \xff\n",
        }
        os.makedirs(os.path.dirname(self.kubeconfig), exist_ok=True)
        for name, content in cases.items():
            with self.subTest(file=name):
                with open(self.kubeconfig, "wb") as f:
                    f.write(content)
                os.chmod(self.kubeconfig, 0o640)
                before = os.stat(self.kubeconfig)
                r = self.run_quillctl("switch", "--merge", "--name", "demo", status=1)
                self.assertTrue(r.err.startswith(f"❌ Cannot merge into \"{self.kubeconfig}\": "),
                                r)
                self.assertEqual(r.err.count("\n"), 1, r)
                with open(self.kubeconfig, "rb") as f:
                    self.assertEqual(f.read(), content)
                after = os.stat(self.kubeconfig)
                self.assertEqual((after.st_ino, stat.S_IMODE(after.st_mode)),
                                 (before.st_ino, stat.S_IMODE(before.st_mode)))
                self.assertEqual([f for f in os.listdir(os.path.dirname(self.kubeconfig))
                                  if f.endswith(".bak")], [])

    def test_exec_credential_is_fetched_once_and_then_served_from_the_cache(self):
        identifier = self.create("demo")
        self.put_users_file("oidc-auth-provider.yaml")
        self.run_quillctl("switch", "--merge", "--exec-credential", "--name", "demo")
        # From here on every kubectl call (config view included) runs the plugin.
        fetched_before = len(self.fetches(identifier))
        config = self.view()
        user = self.entries(config)["users"]["quillfen-" + identifier]["user"]
        self.assertEqual(set(user), {"exec"})
        self.assertEqual(user["exec"]["args"], ["kube-credential", identifier])
        self.assertEqual(user["exec"]["interactiveMode"], "Never")
        self.assertEqual(user["exec"]["apiVersion"], "client.authentication.k8s.io/v1")
        self.assertTrue(user["exec"]["command"].endswith("quillctl.exe" if WINDOWS else "quillctl"))
        if not self.part_holds("POSIX only: the Linux kubectl cannot run quillctl.exe"):
            return
        self.assertTrue(os.path.isabs(user["exec"]["command"]))

        self.assertReaches()
        self.assertReaches()
        self.assertEqual(len(self.fetches(identifier)), fetched_before + 1)
        cache = os.path.join(self.home, ".quillfen", "credentials", identifier + ".json")
        self.assertOwnerOnly(cache)
        self.assertOwnerOnly(os.path.dirname(cache), directory=True)

        # Asked directly, in the version kubectl names, from the cache.
        r = self.run_quillctl("kube-credential", identifier, env=dict(
            self.env, KUBERNETES_EXEC_INFO=json.dumps({
                "apiVersion": "client.authentication.k8s.io/v1beta1", "kind": "ExecCredential"})))
        answer = json.loads(r.out)
        self.assertEqual((answer["apiVersion"], answer["kind"]),
                         ("client.authentication.k8s.io/v1beta1", "ExecCredential"))
        self.assertEqual(set(answer["status"]), {"token", "expirationTimestamp"})
        self.assertEqual(r.err, "")
        self.assertEqual(len(self.fetches(identifier)), fetched_before + 1)

        self.run_quillctl("delete", "--name", "demo")
        self.assertFalse(os.path.exists(cache))
        self.assertEqual(self.contexts(), ["corp-alice"])
        r = self.run_quillctl("kube-credential", identifier, status=1)
        self.assertEqual((r.out, r.err), ("", f"❌ cluster {identifier} no longer exists\n"))

    def test_kube_credential_failures_are_one_line(self):
        logged_out = {k: v for k, v in self.env.items() if k != "QUILLCTL_SESSION_TOKEN"}
        cases = [
            (["some-id"], logged_out, "❌ not logged in: run quillctl token-login\n"),
            (["../k8"], self.env, "❌ Not a cluster id: \"../k8\"\n"),
            (["some-id"], dict(self.env, KUBERNETES_EXEC_INFO='{"apiVersion":"x/v2"}'),
             "❌ kubectl asks for an ExecCredential of x/v2, which quillctl does not write\n"),
        ]
        for args, env, err in cases:
            with self.subTest(args=args, err=err):
                r = self.run_quillctl("kube-credential", *args, env=env, status=1)
                self.assertEqual((r.out, r.err), ("", err))

    def test_delete_leaves_the_users_own_context_for_the_cluster_dangling(self):
        identifier = self.create("demo")
        self.put_users_file("exec-plugins.yaml")
        self.run_quillctl("switch", "--merge", "--name", "demo")
        ours = "quillfen-" + identifier
        r = self.kubectl("config", "set-context", "keepme", "--cluster", ours, "--user", "me",
                         "--namespace", "team-a")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.run_quillctl("delete", "--name", "demo")
        self.assertEqual(self.contexts(), ["dev", "keepme", "prod"])
        after = self.entries(self.view())
        self.assertEqual(after["contexts"]["keepme"]["context"],
                         {"cluster": ours, "user": "me", "namespace": "team-a"})
        self.assertNotIn(ours, after["clusters"])
        self.assertNotIn(ours, after["users"])

    def test_a_kubeconfig_larger_than_16_mib_is_told_by_its_size_unread(self):
        identifier = self.create("demo")
        os.makedirs(os.path.dirname(self.kubeconfig), exist_ok=True)
        # Sparse: a gigabyte on no disk space, holding the name delete looks for.
        with open(self.kubeconfig, "wb") as f:
            f.write(f"# quillfen-{identifier}\n".encode())
            f.truncate(1 << 30)
        os.chmod(self.kubeconfig, 0o600)
        r = self.run_quillctl("switch", "--merge", "--name", "demo", status=1)
        self.assertEqual(r.err, f"❌ Cannot merge into \"{self.kubeconfig}\": it is larger than "
                                "16 MiB\n")
        r = self.run_quillctl("delete", "--name", "demo")
        self.assertIn(f"⚠️ Left \"{self.kubeconfig}\" as it is: it is larger than 16 MiB\n",
                      r.err)
        self.assertEqual(os.path.getsize(self.kubeconfig), 1 << 30)
        # Neither run read it into memory (the largest of every run so far).
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
        self.assertLess(peak, 512 << 20)

    def test_a_write_waits_for_kubectls_lock_and_stops_when_it_stays_held(self):
        self.create("demo")
        self.put_users_file("exec-plugins.yaml")
        with open(self.kubeconfig, "rb") as f:
            theirs = f.read()
        lock = self.kubeconfig + ".lock"
        open(lock, "x").close()
        r = self.run_quillctl("switch", "--merge", "--name", "demo", status=1)
        self.assertEqual(r.err, f"⏳ Waiting for \"{lock}\": another program is writing the "
                                "kubeconfig...\n"
                                f"❌ Cannot merge into \"{self.kubeconfig}\": \"{lock}\" is held "
                                "by another program; remove it if none is writing the file\n")
        with open(self.kubeconfig, "rb") as f:
            self.assertEqual(f.read(), theirs)
        self.assertTrue(os.path.exists(lock))
        # Released while quillctl waits: the merge goes on, and its lock goes.
        release = threading.Timer(1.0, os.remove, [lock])
        release.start()
        self.addCleanup(release.cancel)
        self.run_quillctl("switch", "--merge", "--name", "demo")
        release.join()
        self.assertEqual(self.contexts(), ["dev", "prod", "quillfen-demo"])
        self.assertFalse(os.path.exists(lock))

    def test_exec_credential_without_merge_replaces_the_file_with_a_plugin_user(self):
        identifier = self.create("demo")
        self.run_quillctl("switch", "--exec-credential", identifier)
        with open(self.kubeconfig, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("token:", text)
        self.assertEqual(self.contexts(), ["demo"])
        if self.part_holds("POSIX only: the Linux kubectl cannot run quillctl.exe"):
            self.assertReaches()


if __name__ == "__main__":
    unittest.main()
