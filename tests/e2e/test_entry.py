"""Token selection, the credential file and validation, run through `ps`
against the emulator in scripted mode."""

import json
import os
import unittest

from emulator import Emulator
from harness import QuillTestCase, posix_only

FALLBACK = "Environment variable QUILLCTL_SESSION_TOKEN not found, falling back to stored token.\n"
ENTRY = "Listing running Kubernetes clusters...\n"
LIST_ROUTE = "GET /provisioner//get-clusters-api-land"
VALIDATE_ROUTE = "GET /iam/validate-api-token"


class EntryTest(QuillTestCase):
    def store_token(self, content):
        directory = os.path.join(self.home, ".tamber-guild")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "auth.json"), "w", encoding="utf-8") as f:
            f.write(content)

    def ps_with(self, env_token, routes=None, validate=True):
        routes = routes if routes is not None else {LIST_ROUTE: [{"status": 200, "json": []}]}
        with Emulator(scenario=Emulator.scripted(routes, validate=validate)) as emu:
            env = emu.env(self.env)
            env.pop("QUILLCTL_SESSION_TOKEN", None)
            if env_token is not None:
                env["QUILLCTL_SESSION_TOKEN"] = env_token
            return self.quillctl("ps", env=env), emu.requests()

    def test_environment_token_wins_over_the_file(self):
        self.store_token(json.dumps({"API_TOKEN": "stored"}))
        for token in ("from-env", ""):
            with self.subTest(token=token):
                r, requests = self.ps_with(token)
                self.assertEqual(r.status, 0, r)
                self.assertTrue(r.out.startswith(ENTRY + "Found 0 clusters\n"), r)
                self.assertEqual(requests[0]["headers"].get("x-api-authorization", "").strip(), token)

    def test_stored_token_after_the_fallback_line(self):
        self.store_token(json.dumps({"other": 1, "API_TOKEN": " stored "}))
        r, requests = self.ps_with(None)
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.out.startswith(FALLBACK + ENTRY + "Found 0 clusters\n"), r)
        self.assertEqual(requests[0]["headers"]["x-api-authorization"].strip(), "stored")

    def test_unusable_credential_files(self):
        path = os.path.join(self.home, ".tamber-guild", "auth.json")
        cases = [
            (None, f"Failed to open {path}. Exiting.\n"),
            ("", "Failed to parse auth.json as JSON. Exiting.\n"),
            ('{"API_TOKEN": 5}', "API_TOKEN not found in auth.json. Exiting.\n"),
            ('["x"]', "API_TOKEN not found in auth.json. Exiting.\n"),
        ]
        for content, message in cases:
            with self.subTest(content=content):
                if content is not None:
                    self.store_token(content)
                r = self.quillctl("ps")
                self.assertEqual((r.status, r.out, r.err), (1, FALLBACK + message, ""), r)

    def test_no_home_directory(self):
        env = dict(self.env, HOME="")
        r = self.quillctl("ps", env=env)
        self.assertEqual((r.status, r.out), (1, FALLBACK + "Failed to locate home directory. Exiting.\n"), r)

    @posix_only("environment values are bytes on Linux; on Windows they are UTF-16 text, "
                "which cannot hold a byte that is not UTF-8")
    def test_token_not_valid_utf8_falls_back(self):
        self.store_token(json.dumps({"API_TOKEN": "stored"}))
        with Emulator(scenario=Emulator.scripted({LIST_ROUTE: [{"status": 200, "json": []}]})) as emu:
            env = {os.fsencode(k): os.fsencode(v) for k, v in emu.env(self.env).items()}
            env[b"QUILLCTL_SESSION_TOKEN"] = b"\xff"
            r = self.quillctl("ps", env=env)
            self.assertTrue(r.out.startswith(FALLBACK + ENTRY), r)
            self.assertEqual(emu.requests()[0]["headers"]["x-api-authorization"].strip(), "stored")

    def test_rejected_token_prints_only_the_error(self):
        routes = {VALIDATE_ROUTE: [{"status": 401, "json": {"error": "unauthorized"}}]}
        r, requests = self.ps_with("bad", routes, validate=False)
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.err, "")
        self.assertEqual(r.out, 'ResponseError(ResponseContent { status: 401, content: '
                         '"{\\"error\\":\\"unauthorized\\"}", entity: Some(UnknownValue({"error":"unauthorized"})) })\n')
        self.assertEqual([q["target"] for q in requests], ["/iam/validate-api-token"])

    def test_undecodable_validation(self):
        answer = {"status": 200, "json": {"sub": "u", "exp": 1, "scopes": None, "group_id": 1}}
        r, _ = self.ps_with("tok", {VALIDATE_ROUTE: [answer]}, validate=False)
        self.assertEqual((r.status, r.out), (1, 'Json(Error("invalid type: null, expected a sequence"))\n'), r)

    def test_token_login_touches_no_token(self):
        answer = {"status": 200, "json": {"session_token": "s", "group_identifier": "g"}}
        routes = {"POST /iam/create-api-session-token": [answer]}
        with Emulator(scenario=Emulator.scripted(routes, validate=False)) as emu:
            env = emu.env(self.env)
            env.pop("QUILLCTL_SESSION_TOKEN", None)
            r = self.quillctl("token-login", "api-token", env=env)
            self.assertNotIn("QUILLCTL_SESSION_TOKEN", r.out + r.err)
            self.assertEqual([q["target"] for q in emu.requests()], ["/iam/create-api-session-token"])

    def test_parse_errors_and_help_read_no_token(self):
        for args in (["ps", "--bogus"], ["ps", "--help"], ["bogus"]):
            with self.subTest(args=args):
                r = self.quillctl(*args)
                self.assertNotIn("QUILLCTL_SESSION_TOKEN", r.out + r.err)
                self.assertIn(r.status, (0, 2))


if __name__ == "__main__":
    unittest.main()
