"""refresh-token against the emulator: the saved id is read (never written),
the kubeconfig replaced; failures on standard error with status 1."""

import os
import resource
import signal
import unittest

from context_fixtures import (KEY_HEADER, TOKEN, error_answer, kubeconfig_answer,
                              leftovers, read_bytes, temp_kubeconfig, write_bytes)
from emulator import Emulator
from harness import QuillTestCase

HINT = "   No cluster found to refresh. Run `quillctl create` first.\n"
CLOSING = "⏳ New token expires in 1 hour. Run `quillctl refresh-token` again before it expires.\n"


class RefreshTest(QuillTestCase):
    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN
        self.kubeconfig = os.path.join(self.home, ".kube", "config")
        self.saved_id = os.path.join(self.home, ".quillfen", "k8")

    def refresh(self, routes, env=None):
        with Emulator(scenario=Emulator.scripted(routes)) as emu:
            r = self.quillctl("refresh-token", env=emu.env(env or self.env))
            requests = [q for q in emu.requests() if q["target"].startswith("/provisioner")]
        return r, requests

    def test_refreshes_the_saved_cluster_and_keeps_the_saved_id(self):
        write_bytes(self.saved_id, b"id-1\n")
        before = os.stat(self.saved_id)
        write_bytes(self.kubeconfig, b"expired")
        r, requests = self.refresh({temp_kubeconfig("id-1"): kubeconfig_answer("fresh")})
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, "🔄 Refreshing kubeconfig for cluster: id-1\n"
                                f"✅ Kubeconfig refreshed at \"{self.kubeconfig}\"\n" + CLOSING)
        # Not written by quillctl: kept beside it first.
        self.assertRegex(r.err, r'^💾 Kept the previous kubeconfig as ".*/config\.\d{8}-\d{6}\.bak"\n$')
        self.assertEqual(read_bytes(self.kubeconfig), b"fresh")
        self.assertOwnerOnly(self.kubeconfig)
        self.assertEqual(read_bytes(self.saved_id), b"id-1\n")
        self.assertEqual(os.stat(self.saved_id).st_mtime_ns, before.st_mtime_ns)
        self.assertKeyHeader(requests[0]["headers"], KEY_HEADER)

    def test_kubeconfig_variable_and_an_empty_saved_id(self):
        elsewhere = os.path.join(self.home, "new", "dir", "kc")
        write_bytes(self.saved_id, b"  \n")
        r, requests = self.refresh({temp_kubeconfig(""): kubeconfig_answer("k")},
                                   env=dict(self.env, KUBECONFIG=elsewhere))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out.splitlines()[:2], ["🔄 Refreshing kubeconfig for cluster: ",
                                                  f"✅ Kubeconfig refreshed at \"{elsewhere}\""])
        self.assertEqual([q["target"] for q in requests],
                         ["/provisioner//cluster//temp-kubeconfig"])
        self.assertEqual(read_bytes(elsewhere), b"k")
        self.assertFalse(os.path.exists(self.kubeconfig))

    def test_no_saved_cluster_stops_before_any_request(self):
        path = os.path.join(self.home, ".quillfen", "k8")
        cases = [
            (None, {}, f"❌ Failed to read \"{path}\": No such file or directory\n"),
            (b"\xc3(", {}, f"❌ Failed to read \"{path}\": file is not valid UTF-8 text\n"),
            (b"id-1", {"HOME": ""}, "❌ Could not find home directory\n"),
        ]
        for saved, env_changes, first in cases:
            with self.subTest(first=first):
                if os.path.exists(path):
                    os.remove(path)
                if saved is not None:
                    write_bytes(path, saved)
                r, requests = self.refresh({}, env=dict(self.env, **env_changes))
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.out, "")
                self.assertEqual(r.err, first + HINT)
                self.assertEqual(requests, [])

    def test_failed_fetch_and_failed_write_keep_the_old_kubeconfig(self):
        write_bytes(self.saved_id, b"id-1")
        write_bytes(self.kubeconfig, b"still good")
        r, _ = self.refresh({temp_kubeconfig("id-1"): error_answer(403, "forbidden")})
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out, "🔄 Refreshing kubeconfig for cluster: id-1\n")
        self.assertEqual(r.err, '❌ Could not refresh kubeconfig: ResponseError(ResponseContent '
                                '{ status: 403, content: "\\"forbidden\\"", '
                                'entity: Some(DefaultResponse("forbidden")) })\n')
        self.assertEqual(read_bytes(self.kubeconfig), b"still good")

        if not self.part_holds("POSIX only: a file size limit (RLIMIT_FSIZE)"):
            return
        # The write fails part-way (the file size limit stands for a full
        # disk): the good kubeconfig is still there, whole.
        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
        with Emulator(scenario=Emulator.scripted(
                {temp_kubeconfig("id-1"): kubeconfig_answer("x" * 4096)})) as emu:
            r = self.quillctl("refresh-token", env=emu.env(self.env), preexec_fn=small_files)
        self.assertEqual(r.status, 101, r)
        self.assertTrue(r.err.endswith("Failed to write kubeconfig: File too large\n"), r)
        self.assertEqual(read_bytes(self.kubeconfig), b"still good")
        self.assertEqual(leftovers(os.path.dirname(self.kubeconfig)), [])


if __name__ == "__main__":
    unittest.main()
