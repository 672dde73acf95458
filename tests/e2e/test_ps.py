"""`quillctl ps` end to end against the emulator in scripted mode, over TLS."""

import json
import unittest

from emulator import Emulator
from harness import QuillTestCase

LIST_ROUTE = "GET /provisioner//get-clusters-api-land"
LIST_TARGET = "/provisioner//get-clusters-api-land?offset=0&limit=20&state_filter=running%2Cinit%2Cdeleting"
ENTRY = "Listing running Kubernetes clusters...\n"


def cluster(identifier, name, **members):
    c = {"id": 1, "identifier": identifier, "name": name, "description": "", "cpu_limit": 2,
         "ram_limit": 3.5, "disk_space": 20, "usage": [], "ssl_terminals": [], "do_not_delete": False}
    c.update(members)
    return c


class PsTest(QuillTestCase):
    def run_ps(self, answers, token="tok", drop_env=(), validate=True):
        with Emulator(scenario=Emulator.scripted({LIST_ROUTE: answers},
                                                 validate=validate)) as emu:
            env = emu.env(self.env)
            env["QUILLCTL_SESSION_TOKEN"] = token
            for name in drop_env:
                env.pop(name, None)
            result = self.quillctl("ps", env=env)
            return result, emu.requests()

    def test_table(self):
        clusters = [
            cluster("7f9c-1", "démo", state="running", cpu_limit=0.5, ram_limit=14,
                    created_at="2024-05-01T10:00:00Z", ttl=3600, extra="ignored"),
            cluster("7f9c-2", "集群", state=None, disk_space=-1),
        ]
        r, requests = self.run_ps([{"status": 200, "json": clusters}])
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.err, "")
        self.assertEqual(r.out, ENTRY + "Found 2 clusters\n" + "\n".join([
            "+--------+------+---------+-----+-----+------+----------------------+",
            "| ID     | NAME | STATE   | CPU | RAM | DISK | CREATED              |",
            "+--------+------+---------+-----+-----+------+----------------------+",
            "| 7f9c-1 | démo | running | 0.5 | 14  | 20   | 2024-05-01T10:00:00Z |",
            "+--------+------+---------+-----+-----+------+----------------------+",
            "| 7f9c-2 | 集群 | -       | 2   | 3.5 | -1   | -                    |",
            "+--------+------+---------+-----+-----+------+----------------------+",
        ]) + "\n")

        validate, listing = requests
        self.assertEqual((validate["method"], validate["target"]), ("GET", "/iam/validate-api-token"))
        self.assertEqual((listing["method"], listing["target"]), ("GET", LIST_TARGET))
        self.assertTrue(validate["headers"]["user-agent"].startswith("OpenAPI-Generator/0.5.2-nightly.0/"))
        self.assertTrue(listing["headers"]["user-agent"].startswith("OpenAPI-Generator/0.2.0-nightly.0/"))
        for req in requests:
            # The key header: one blank, then the token.
            self.assertKeyHeader(req["headers"], " tok")
            self.assertFalse(req.get("unexpected"), req)

    def test_empty_listing(self):
        r, _ = self.run_ps([{"status": 200, "json": []}])
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, ENTRY + "Found 0 clusters\n"
                         "+----+------+-------+-----+-----+------+---------+\n"
                         "| ID | NAME | STATE | CPU | RAM | DISK | CREATED |\n"
                         "+----+------+-------+-----+-----+------+---------+\n")

    def test_an_oversized_listing_is_shown_bounded(self):
        # 500 clusters where 20 were asked for, one named with 200 kB: drawn
        # whole, its column would pad every one of the 500 rows to 200 kB.
        clusters = [cluster(f"c-{i}", f"n-{i}", state="running") for i in range(500)]
        clusters[2]["name"] = "x" * 200_000
        r, _ = self.run_ps([{"status": 200, "json": clusters}])
        self.assertEqual(r.status, 0, r.out[:2000])
        self.assertLess(len(r.out), 64_000)
        lines = r.out.splitlines()
        self.assertEqual(lines[:2], [ENTRY.strip(), "Found 500 clusters"])
        rows = [line for line in lines if line.startswith("|")]
        self.assertEqual(len(rows), 21, r.out[:2000])  # the header and 20 clusters
        self.assertEqual([row.split("|")[1].strip() for row in rows[1:]],
                         [f"c-{i}" for i in range(20)])
        # The cut cell is 256 columns, the last of them an ellipsis.
        self.assertIn("| c-2  | " + "x" * 255 + "… | running |", rows[3])
        self.assertEqual(len(set(len(line) for line in lines[2:])), 1, "columns align")

    def test_failures_print_the_debug_form_and_exit_1(self):
        convert = "content type response that cannot be converted to `Vec&lt;models::ClusterResponse&gt;`"
        cases = [
            ({"status": 500, "json": "oops"},
             'ResponseError(ResponseContent { status: 500, content: "\\"oops\\"", '
             'entity: Some(DefaultResponse("oops")) })'),
            ({"status": 503, "content_type": "text/html", "body": "<h1>down</h1>\n"},
             'ResponseError(ResponseContent { status: 503, content: "<h1>down</h1>\\n", entity: None })'),
            ({"status": 404, "json": {"detail": "x"}},
             'ResponseError(ResponseContent { status: 404, content: "{\\"detail\\":\\"x\\"}", '
             'entity: Some(UnknownValue({"detail":"x"})) })'),
            ({"status": 200, "content_type": "text/plain; charset=utf-8", "body": "[]"},
             f'Json(Error("Received `text/plain` {convert}"))'),
            ({"status": 200, "body": "[]"},
             f'Json(Error("Received `application/octet-stream` {convert}"))'),
            ({"status": 200, "json": [{"id": 1}]}, 'Json(Error("missing field `identifier`"))'),
            ({"status": 200, "json": [cluster("a", "b", ttl=2.5)]},
             'Json(Error("invalid type: floating point `2.5`, expected i32"))'),
            ({"status": 200, "content_type": "application/json", "body": "not json"}, None),
            # The listing goes on the validation's kept-alive connection; curl
            # sends it once more on a fresh one when that closes unanswered.
            ([{"drop": True}, {"drop": True}], None),
        ]
        for answer, debug in cases:
            with self.subTest(answer=answer):
                r, _ = self.run_ps(answer if isinstance(answer, list) else [answer])
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.err, "")
                lines = r.out.splitlines()
                self.assertEqual(lines[0], ENTRY.strip())
                self.assertEqual(len(lines), 2, r)
                if debug is None:
                    kind = "Transport" if isinstance(answer, list) else "Json"
                    self.assertTrue(lines[1].startswith(f"Error fetching clusters: {kind}(Error("), r)
                else:
                    self.assertEqual(lines[1], "Error fetching clusters: " + debug)

    def test_tls_is_verified(self):
        # Nothing reaches the emulator: nothing is scripted.
        r, requests = self.run_ps([], drop_env=("SSL_CERT_FILE",), validate=False)
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.out.startswith("Transport(Error("), r)
        self.assertIn("certificate", r.out)
        self.assertEqual(requests, [])

    def test_base_url_without_trailing_slash(self):
        route = "GET /provisioner/get-clusters-api-land"
        with Emulator(scenario=Emulator.scripted({route: [{"status": 200, "json": []}]})) as emu:
            env = emu.env(self.env)
            env["QUILLCTL_SESSION_TOKEN"] = "tok"
            env["ProvisionerService_URL"] = env["ProvisionerService_URL"].rstrip("/")
            r = self.quillctl("ps", env=env)
            self.assertIn("Found 0 clusters", r.out, r)
            self.assertTrue(emu.requests()[1]["target"].startswith("/provisioner/get-clusters-api-land?"))


if __name__ == "__main__":
    unittest.main()
