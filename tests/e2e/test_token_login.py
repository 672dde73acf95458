"""token-login against the emulator: one unkeyed POST, the credential file
written exactly, owner-only and atomically, nothing written on failure; and
the stored token serving the commands that follow."""

import json
import os
import resource
import signal
import ssl
import subprocess
import unittest
import urllib.request

from context_fixtures import as_unprivileged, give_to_runner, read_bytes, write_bytes
from emulator import Emulator
from harness import QUILLCTL, WINDOWS, QuillTestCase, Result, posix_only

SESSION_ROUTE = "POST /iam/create-api-session-token"


def session_answer(token):
    return {"json": {"session_token": token, "group_identifier": "group-1"}}


class TokenLoginTest(QuillTestCase):
    def setUp(self):
        super().setUp()
        self.dir = os.path.join(self.home, ".tamber-guild")
        self.auth = os.path.join(self.dir, "auth.json")

    def login(self, routes, token="api-token", env=None, **kwargs):
        with Emulator(scenario=Emulator.scripted(routes, validate=False), **kwargs) as emu:
            r = self.quillctl("token-login", token, env=emu.env(env or self.env))
            requests = emu.requests()
        return r, requests

    def test_stores_the_session_token_exactly(self):
        write_bytes(self.auth, b'{"API_TOKEN":"old","other":1}\n')
        os.chmod(self.auth, 0o644)
        r, requests = self.login({SESSION_ROUTE: session_answer('se"ss\\ion-é')},
                                 token='api "quoted" token')
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, "API session token saved\n")  # no fallback line either
        self.assertEqual(r.err, "")
        self.assertEqual(read_bytes(self.auth), '{"API_TOKEN":"se\\"ss\\\\ion-é"}'.encode())
        self.assertOwnerOnly(self.auth)
        self.assertEqual(os.listdir(self.dir), ["auth.json"])
        self.assertEqual(len(requests), 1)  # no token validation
        request = requests[0]
        self.assertEqual((request["method"], request["target"]),
                         ("POST", "/iam/create-api-session-token"))
        self.assertNotIn("x-api-authorization", request["headers"])
        self.assertEqual(request["body"], '{"api_token":"api \\"quoted\\" token","days_to_expire":3}')

    def test_session_token_environment_changes_nothing(self):
        r, requests = self.login({SESSION_ROUTE: session_answer("s")},
                                 env=dict(self.env, QUILLCTL_SESSION_TOKEN="env-token"))
        self.assertEqual(r.out, "API session token saved\n", r)
        self.assertNotIn("x-api-authorization", requests[0]["headers"])

    def test_service_failure_writes_nothing(self):
        write_bytes(self.auth, b'{"API_TOKEN":"keep me"}')
        r, _ = self.login({SESSION_ROUTE: {"status": 401, "json": {"error": "unauthorized",
                                                                  "message": "bad token"}}})
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out, 'ResponseError(ResponseContent { status: 401, content: '
                                '"{\\"error\\":\\"unauthorized\\",\\"message\\":\\"bad token\\"}", '
                                'entity: Some(Status400(ApiError { error: "unauthorized", '
                                'message: "bad token" })) })\n')
        self.assertEqual(read_bytes(self.auth), b'{"API_TOKEN":"keep me"}')

    def test_local_failures_exit_1(self):
        auth_as_dir = os.path.join(self.home, "b")
        os.makedirs(os.path.join(auth_as_dir, ".tamber-guild", "auth.json"))
        guild_as_file = os.path.join(self.home, "a")
        write_bytes(os.path.join(guild_as_file, ".tamber-guild"), b"a file")
        cases = [
            ("", "Failed to locate home directory. Exiting."),
            (guild_as_file, f"Failed to create directory {guild_as_file}/.tamber-guild: "
                            "Not a directory. Exiting."),
            (auth_as_dir, f"Failed to create file {auth_as_dir}/.tamber-guild/auth.json: "
                          "Is a directory. Exiting."),
        ]
        # Under Wine the run without a home is skipped (and reported) where it
        # starts: it sends no request.
        sent = sum(1 for home, _ in cases if home or not WINDOWS)
        routes = {SESSION_ROUTE: [session_answer("s")] * sent}
        with Emulator(scenario=Emulator.scripted(routes, validate=False)) as emu:
            for home, line in cases:
                with self.subTest(line=line):
                    r = self.quillctl("token-login", "t", env=emu.env(dict(self.env, HOME=home)))
                    self.assertEqual(r.status, 1, r)
                    self.assertEqual(r.out, line + "\n")
                    self.assertEqual(r.err, "")
        self.assertEqual(read_bytes(os.path.join(guild_as_file, ".tamber-guild")), b"a file")

    @posix_only("a file size limit (RLIMIT_FSIZE) stands in for a full disk")
    def test_failed_write_keeps_the_earlier_file(self):
        # A file size limit makes the write fail part way, as a full disk
        # would; the earlier credentials must survive it.
        write_bytes(self.auth, b'{"API_TOKEN":"earlier"}')

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (8, 8))

        with Emulator(scenario=Emulator.scripted({SESSION_ROUTE: session_answer("s" * 64)},
                                                 validate=False)) as emu:
            r = Result(subprocess.run([QUILLCTL, "token-login", "t"], env=emu.env(self.env),
                                      capture_output=True, timeout=60,
                                      preexec_fn=limit_file_size))
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out, f"Failed to write to file {self.auth}: File too large. Exiting.\n")
        self.assertEqual(read_bytes(self.auth), b'{"API_TOKEN":"earlier"}')
        self.assertEqual(os.listdir(self.dir), ["auth.json"])

    @posix_only("runs quillctl as another Unix user under Unix permissions; Windows has "
                "DACLs, and a Wine prefix serves its owner alone")
    def test_read_only_credential_directory(self):
        ca_file = os.path.join(self.home, "ca.pem")
        os.chmod(self.home, 0o755)
        os.makedirs(self.dir, mode=0o555)
        with Emulator(scenario=Emulator.scripted({SESSION_ROUTE: session_answer("s")},
                                                 validate=False),
                      readable_ca=ca_file) as emu:
            r = Result(subprocess.run([QUILLCTL, "token-login", "t"], env=emu.env(self.env),
                                      capture_output=True, timeout=60,
                                      preexec_fn=as_unprivileged()))
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out, f"Failed to create file {self.auth}: Permission denied. Exiting.\n")
        self.assertFalse(os.path.exists(self.auth))


class StoredTokenFlowTest(QuillTestCase):
    """The whole way against the stateful service: log in with the demo API
    token, then switch to a cluster, refresh it and delete it, all with the
    stored session token."""

    def test_login_switch_refresh_delete(self):
        with Emulator(stateful=True, args=["--delays", "0"]) as emu:
            env = emu.env(self.env)
            r = self.quillctl("token-login", emu.demo_token, env=env)
            self.assertEqual(r.out, "API session token saved\n", r)
            with open(os.path.join(self.home, ".tamber-guild", "auth.json")) as f:
                session = json.load(f)["API_TOKEN"]
            identifier = self.create_cluster(emu, session, "flow")

            fallback = ("Environment variable QUILLCTL_SESSION_TOKEN not found, "
                        "falling back to stored token.\n")
            r = self.quillctl("switch", "--name", "flow", env=env)
            self.assertEqual(r.status, 0, r)
            self.assertTrue(r.out.startswith(fallback + "📦 Received kubeconfig\n"), r)
            kubeconfig = os.path.join(self.home, ".kube", "config")
            self.assertIn("apiVersion", read_bytes(kubeconfig).decode())
            self.assertEqual(read_bytes(os.path.join(self.home, ".quillfen", "k8")),
                             identifier.encode())

            r = self.quillctl("refresh-token", env=env)
            self.assertEqual(r.status, 0, r)
            self.assertIn(f"🔄 Refreshing kubeconfig for cluster: {identifier}\n", r.out)

            r = self.quillctl("delete", "--i-understand", env=env)
            self.assertEqual(r.status, 0, r)
            self.assertIn(f"✅ Cluster with UUID '{identifier}' has been deleted successfully.",
                          r.out)

    def create_cluster(self, emu, session, name):
        """Creates a cluster directly at the service (create has its own tests)."""
        body = json.dumps({"name": name, "description": "", "cpu_limit": 2.0, "ram_limit": 3.5,
                           "disk_size": 20, "region_code": "eu", "ttl": 3600,
                           "do_not_delete": False}).encode()
        request = urllib.request.Request(emu.settings["ProvisionerService_URL"] + "/cluster",
                                         data=body, method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "X-API-Authorization": " " + session})
        context = ssl.create_default_context(cafile=emu.settings["SSL_CERT_FILE"])
        with urllib.request.urlopen(request, context=context, timeout=10) as answer:
            return json.load(answer)["identifier"]


if __name__ == "__main__":
    unittest.main()
