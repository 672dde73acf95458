"""delete against the emulator: how the target is found, the protection check
and its confirmation (through a pseudo-terminal), and every outcome's line."""

import os
import unittest

from context_fixtures import KEY_HEADER, TOKEN, cluster, error_answer, read_bytes, write_bytes
from emulator import Emulator
from harness import WINDOWS, QuillTestCase
from terminal import CTRL_C, ENTER, ESC, run_in_terminal

ENTRY = "Deleting cluster...\n"
NOT_FOUND_DEBUG = ('ResponseError(ResponseContent { status: 404, content: "\\"no such cluster\\"", '
                   'entity: Some(DefaultResponse("no such cluster")) })')


def by_id(identifier):
    return f"GET /provisioner//cluster/{identifier}"


def deletion(identifier):
    return f"DELETE /provisioner//cluster/{identifier}"


def deleted_line(identifier, answer_quoted):
    return (f"✅ Cluster with UUID '{identifier}' has been deleted successfully. "
            f"{answer_quoted}\n")


class DeleteTest(QuillTestCase):
    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN
        self.saved_id = os.path.join(self.home, ".quillfen", "k8")

    def delete(self, routes, *args, env=None):
        """Runs delete; returns the result and the provisioning requests made."""
        with Emulator(scenario=Emulator.scripted(routes)) as emu:
            r = self.quillctl("delete", *args, env=emu.env(env or self.env))
            requests = [q for q in emu.requests() if q["target"].startswith("/provisioner")]
        return r, requests

    def test_unprotected_cluster_is_deleted_without_a_prompt(self):
        r, requests = self.delete({
            by_id("id-1"): {"json": cluster("id-1")},
            deletion("id-1"): {"json": 'Cluster "id-1" scheduled for deletion'},
        }, "--uuid", "id-1", env=dict(self.env))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, ENTRY + deleted_line(
            "id-1", '"Cluster \\"id-1\\" scheduled for deletion"'))
        self.assertEqual(r.err, "")
        self.assertEqual([(q["method"], q["target"]) for q in requests],
                         [("GET", "/provisioner//cluster/id-1"),
                          ("DELETE", "/provisioner//cluster/id-1")])
        self.assertKeyHeader(requests[0]["headers"], KEY_HEADER)
        self.assertNotIn("x-api-authorization", requests[1]["headers"])

    def test_i_understand_skips_the_protection_check(self):
        routes = {deletion("id-1"): {"json": "gone"}}
        r, requests = self.delete(routes, "--uuid", "id-1", "--i-understand")
        self.assertEqual(r.out, ENTRY + deleted_line("id-1", '"gone"'), r)
        self.assertEqual([q["method"] for q in requests], ["DELETE"])

        # Alone, it deletes the saved cluster (trimmed), also when protected.
        write_bytes(self.saved_id, b" id-saved\n")
        r, requests = self.delete({deletion("id-saved"): {"json": "gone"}}, "--i-understand")
        self.assertEqual(r.out, ENTRY + deleted_line("id-saved", '"gone"'), r)
        self.assertEqual([q["method"] for q in requests], ["DELETE"])
        self.assertEqual(read_bytes(self.saved_id), b" id-saved\n")  # left as it was

    def test_by_name_deletes_the_identifier_of_the_lookup(self):
        r, requests = self.delete({
            "GET /provisioner//cluster-by-name/web": {"json": cluster("id-7", "web")},
            by_id("id-7"): {"json": cluster("id-7", "web")},
            deletion("id-7"): {"json": "ok"},
        }, "--name", "web")
        self.assertEqual(r.out, ENTRY + deleted_line("id-7", '"ok"'), r)
        self.assertEqual(len(requests), 3)

    def test_unresolved_targets_are_reported_on_standard_error(self):
        missing = os.path.join(self.home, ".quillfen/k8")
        cases = [
            ([], {}, None,
             "❌ Specify which cluster to delete: pass --uuid <UUID>, --name <NAME>, or "
             "--i-understand to delete the cluster saved in ~/.quillfen/k8"),
            (["--name", "ghost"],
             {"GET /provisioner//cluster-by-name/ghost": error_answer(404, "no such cluster")},
             None, "❌ No running/init cluster named 'ghost' found: " + NOT_FOUND_DEBUG),
            (["--i-understand"], {}, None,
             f"❌ Failed to read saved cluster id from \"{missing}\": No such file or directory"),
            (["--i-understand"], {}, b"id-\xff\xfe",
             f"❌ Failed to read saved cluster id from \"{missing}\": "
             "file is not valid UTF-8 text"),
            (["--i-understand"], {}, "no home", "❌ Could not find home directory"),
        ]
        for args, routes, saved, line in cases:
            with self.subTest(args=args, line=line):
                env = dict(self.env)
                if os.path.exists(self.saved_id):
                    os.remove(self.saved_id)
                if saved == "no home":
                    env["HOME"] = ""
                elif saved is not None:
                    write_bytes(self.saved_id, saved)
                r, requests = self.delete(routes, *args, env=env)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.out, ENTRY)
                self.assertEqual(r.err, line + "\n")
                self.assertFalse(any(q["method"] == "DELETE" for q in requests), requests)

    def test_failed_lookup_and_failed_deletion(self):
        r, requests = self.delete({by_id("id-1"): error_answer(404, "no such cluster")},
                                  "--uuid", "id-1")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.err, "❌ Could not fetch cluster 'id-1' to check its delete-protection "
                                "status: " + NOT_FOUND_DEBUG + "\n")
        self.assertEqual(len(requests), 1)

        r, _ = self.delete({by_id("id-1"): {"json": cluster("id-1")},
                            deletion("id-1"): error_answer(404, "no such cluster")},
                           "--uuid", "id-1")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out, ENTRY + "❌ Error deleting cluster: " + NOT_FOUND_DEBUG + "\n")
        self.assertEqual(r.err, "")


class ProtectedDeleteTest(QuillTestCase):
    """A cluster marked do_not_delete asks first; only yes deletes it."""

    WARNING = "⚠️  Cluster 'id-p' is marked as `do_not_delete`.\n"
    QUESTION = "Are you sure you want to delete cluster 'id-p'?"

    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN

    def run_protected(self, answer_steps=None, stdin=None, deletes=False):
        routes = {by_id("id-p"): {"json": cluster("id-p", do_not_delete=True)}}
        if deletes:
            routes[deletion("id-p")] = {"json": "gone"}
        with Emulator(scenario=Emulator.scripted(routes)) as emu:
            if answer_steps is None:
                r = self.quillctl("delete", "--uuid", "id-p", env=emu.env(self.env), input=stdin)
            else:
                r = run_in_terminal(["delete", "--uuid", "id-p"], emu.env(self.env),
                                    answer_steps)
            methods = [q["method"] for q in emu.requests() if q["target"].startswith("/prov")]
        return r, methods

    def test_answers(self):
        cases = [
            # (name, keys, deletes, status): the user's own "no" is no failure.
            ("Enter (default No)", [("(y/N)", ENTER)], False, 0),
            ("n", [("(y/N)", b"n\r")], False, 0),
            ("Esc", [("(y/N)", ESC)], False, 1),
            ("Ctrl+C", [("(y/N)", CTRL_C)], False, 1),
            ("y", [("(y/N)", b"y\r")], True, 0),
            ("refused, then YES", [("(y/N)", b"sure\r"), ("Please type y or n", b"YES\r")], True,
             0),
        ]
        for name, steps, deletes, status in cases:
            with self.subTest(name):
                r, methods = self.run_protected(steps, deletes=deletes)
                self.assertEqual(r.status, status, r)
                self.assertEqual(r.err, "")
                self.assertIn(self.QUESTION, r.screen)
                if deletes:
                    self.assertEqual(r.out, ENTRY + self.WARNING + deleted_line("id-p", '"gone"'))
                    self.assertEqual(methods, ["GET", "DELETE"])
                else:
                    self.assertEqual(r.out, ENTRY + self.WARNING + "❌ Deletion cancelled.\n")
                    self.assertEqual(methods, ["GET"])

    def test_standard_input_not_a_terminal_is_no(self):
        r, methods = self.run_protected(stdin=b"y\n")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out, ENTRY + self.WARNING + "❌ Deletion cancelled.\n")
        self.assertEqual(r.err, "")
        self.assertEqual(methods, ["GET"])


if __name__ == "__main__":
    unittest.main()
