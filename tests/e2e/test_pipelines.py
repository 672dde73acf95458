"""quillctl in pipelines, against the emulator: create and wait with -o json
(the object read back by Python and jq), delete --ignore-not-found for
clean-up steps, and prune, the janitor for clusters that escaped (its filters,
paging, the protected ones, dry runs, the question at a terminal and --yes
without one)."""

import json
import os
import re
import shutil
import subprocess
import unittest
from urllib.parse import parse_qs, urlsplit

from context_fixtures import TOKEN, listed
from emulator import Emulator
from harness import QUILLCTL, QuillTestCase, linux_paths
from terminal import ENTER, run_in_terminal

LISTING = "GET /provisioner//get-clusters-api-land"
READY_FIELDS = ["identifier", "name", "kubeconfig", "context", "expires_at"]


def identifier_in(text):
    """The identifier of create's CreateClusterResponse line."""
    return re.search(r'identifier: "([^"]+)"', text).group(1)


class ReadyJsonTest(QuillTestCase):
    """create/wait -o json: one object alone on standard output, once ready."""

    def setUp(self):
        super().setUp()
        self.emu = Emulator(stateful=True, args=["--ready-delay", "0.2", "--delete-delay", "0.1"])
        self.emu.start()
        self.addCleanup(self.emu.cleanup)
        self.env = self.emu.env(self.env)
        self.env["QUILLCTL_SESSION_TOKEN"] = self.emu.demo_token
        self.kubeconfig = os.path.join(self.home, ".kube", "config")

    def ready_object(self, r):
        """The one JSON object of a run's standard output, its fields checked."""
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out.count("\n"), 1, r)
        value = json.loads(r.out)
        self.assertEqual(list(value), READY_FIELDS)
        return value

    def test_create_prints_where_the_ready_cluster_went(self):
        cases = [
            # (flags, environment, context)
            (["-o", "json"], {}, None),
            (["--output=json", "--merge"], {}, "quillfen-pr-2"),
            (["--output", "json", "--exec-credential"], {"QUILLCTL_KUBECONFIG_MERGE": "1"},
             "quillfen-pr-3"),
        ]
        for number, (flags, extra, context) in enumerate(cases, 1):
            with self.subTest(flags=flags):
                name = f"pr-{number}"
                r = self.quillctl("create", name, *flags, env=dict(self.env, **extra))
                value = self.ready_object(r)
                self.assertEqual(value["identifier"], identifier_in(r.err))
                self.assertEqual(value["name"], name)
                self.assertEqual(linux_paths(value["kubeconfig"]), self.kubeconfig)
                self.assertEqual(value["context"], context)
                self.assertRegex(value["expires_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                # Every line a person reads went to standard error.
                self.assertIn("Creating cluster with name: " + name, r.err)
                self.assertIn("✅ Kubeconfig saved to", r.err)
                with open(os.path.join(self.home, ".quillfen", "k8"), encoding="utf-8") as f:
                    self.assertEqual(f.read(), value["identifier"])

    @unittest.skipUnless(shutil.which("jq") and shutil.which("sh"), "jq is not installed")
    def test_a_shell_step_reads_the_object_with_jq(self):
        # As a CI step would: the id into a variable, the kubeconfig used.
        step = ('out=$("$QUILLCTL" create pr-jq -o json) || exit 1; '
                'id=$(printf %s "$out" | jq -er .identifier) || exit 1; '
                'printf %s "$out" | jq -er .kubeconfig >/dev/null || exit 1; '
                'printf "%s\\n" "$id"')
        env = dict(self.env, QUILLCTL=QUILLCTL)
        r = subprocess.run(["sh", "-c", step], env=env, capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        identifier = r.stdout.strip()
        with open(os.path.join(self.home, ".quillfen", "k8"), encoding="utf-8") as f:
            self.assertEqual(f.read(), identifier)

    def test_wait_prints_the_object_once_the_cluster_is_ready(self):
        slow = Emulator(stateful=True, args=["--ready-delay", "4"])
        slow.start()
        self.addCleanup(slow.cleanup)
        env = slow.env(self.env)
        env["QUILLCTL_SESSION_TOKEN"] = slow.demo_token
        # Not ready in time: status 124, and no object.
        r = self.quillctl("create", "pr-slow", "--timeout", "1s", "-o", "json", env=env)
        self.assertEqual((r.status, r.out), (124, ""), r)
        self.assertIn("⏱ Cluster ", r.err)
        identifier = identifier_in(r.err)
        # wait picks it up, by its id, and names it as the service does.
        r = self.quillctl("wait", identifier, "-o", "json",
                          env=dict(env, QUILLCTL_KUBECONFIG_MERGE="1"))
        value = self.ready_object(r)
        self.assertEqual((value["identifier"], value["name"], value["context"]),
                         (identifier, "pr-slow", "quillfen-pr-slow"))

    def test_failures_print_nothing_on_standard_output(self):
        too_big = self.quillctl("create", "big", "--cpu-limit", "999", "-o", "json")
        unknown = self.quillctl("wait", "no-such-cluster", "-o", "json")
        logged_out = {k: v for k, v in self.env.items() if k != "QUILLCTL_SESSION_TOKEN"}
        no_token = self.quillctl("create", "pr-x", "-o", "json", env=logged_out)
        for r in (too_big, unknown, no_token):
            with self.subTest(err=r.err):
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.out, "", r)


class IgnoreNotFoundTest(QuillTestCase):
    """delete --ignore-not-found: a clean-up step that cannot fail for a
    cluster already gone, and fails for everything else."""

    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN

    def test_a_cluster_the_service_does_not_know(self):
        with Emulator(stateful=True, args=["--delete-delay", "0.1",
                                           "--cluster", "pr-1:60"]) as emu:
            env = emu.env(self.env)
            env["QUILLCTL_SESSION_TOKEN"] = emu.demo_token
            cases = [
                # (arguments, status, standard error)
                (["--name", "pr-9", "--ignore-not-found"], 0,
                 '✅ No cluster named "pr-9" is known to the service; nothing to delete\n'),
                (["--uuid", "no-such-id", "--ignore-not-found"], 0,
                 '✅ No cluster "no-such-id" is known to the service; nothing to delete\n'),
                (["--uuid", "no-such-id", "--i-understand", "--ignore-not-found"], 0,
                 '✅ No cluster "no-such-id" is known to the service; nothing to delete\n'),
                (["--name", "pr-9"], 1, None),
                (["--uuid", "no-such-id"], 1, None),
            ]
            for args, status, err in cases:
                with self.subTest(args=args):
                    r = self.quillctl("delete", *args, env=env)
                    self.assertEqual(r.status, status, r)
                    self.assertEqual(r.out, "Deleting cluster...\n" if status == 0 else r.out)
                    if err is not None:
                        self.assertEqual(r.err, err)
            # A cluster that is there goes as without the flag; a second run
            # of the same clean-up then finds nothing and still succeeds.
            first = self.quillctl("delete", "--name", "pr-1", "--ignore-not-found", env=env)
            self.assertEqual(first.status, 0, first)
            self.assertIn("has been deleted successfully", first.out)
            again = self.quillctl("delete", "--name", "pr-1", "--ignore-not-found", env=env)
            self.assertEqual((again.status, again.err.count("\n")), (0, 1), again)

    def test_other_failures_stay_failures(self):
        routes = {
            "GET /provisioner//cluster-by-name/pr-1": {"status": 500, "json": "database down"},
            "GET /provisioner//cluster/id-2": {"status": 403, "json": "not yours"},
        }
        with Emulator(scenario=Emulator.scripted(routes)) as emu:
            down = self.quillctl("delete", "--name", "pr-1", "--ignore-not-found",
                                 env=emu.env(self.env))
            refused = self.quillctl("delete", "--uuid", "id-2", "--ignore-not-found",
                                    env=emu.env(self.env))
        self.assertEqual(down.status, 1, down)
        self.assertIn("status: 500", down.err)
        self.assertEqual(refused.status, 1, refused)
        self.assertIn("status: 403", refused.err)


# The janitor's world: clusters of every kind, more than one listing page.
SEEDS = (["pr-1:28800", "pr-2:25200", "pr-3:3600", "main:32400", "pr-keep:36000:protected"] +
         [f"pr-old-{n:02}:30000" for n in range(20)])
OLD_PRS = {"pr-1", "pr-2"} | {f"pr-old-{n:02}" for n in range(20)}
EVERY_NAME = {seed.split(":")[0] for seed in SEEDS}


class PruneTest(QuillTestCase):
    def world(self):
        """A stateful emulator holding SEEDS; its environment."""
        args = ["--delete-delay", "0.1"]
        for seed in SEEDS:
            args += ["--cluster", seed]
        emu = Emulator(stateful=True, args=args)
        emu.start()
        self.addCleanup(emu.cleanup)
        env = emu.env(self.env)
        env["QUILLCTL_SESSION_TOKEN"] = emu.demo_token
        return emu, env

    def listing_offsets(self, emu):
        offsets = []
        for q in emu.requests():
            if q["target"].startswith("/provisioner//get-clusters-api-land"):
                query = parse_qs(urlsplit(q["target"]).query)
                offsets.append((int(query["offset"][0]), int(query["limit"][0]),
                                query["state_filter"][0]))
        return offsets

    def test_filters(self):
        cases = [
            # (arguments, names deleted, status)
            (["--older-than", "6h", "--name", "pr-*", "--yes"], OLD_PRS, 0),
            (["--name", "pr-?", "--yes"], {"pr-1", "pr-2", "pr-3"}, 0),
            (["--older-than", "8.5h", "--yes"], {"main"}, 0),
            (["--name", "nothing-*"], set(), 0),  # nothing to ask about
            (["--older-than", "6h", "--dry-run"], set(), 0),
            (["--older-than", "6h"], set(), 2),  # no terminal, no --yes
        ]
        for args, deleted, status in cases:
            with self.subTest(args=args):
                emu, env = self.world()
                r = self.quillctl("prune", *args, env=env)
                self.assertEqual(r.status, status, r)
                gone = {m.group(1) for m in re.finditer(r"✅ Deleted cluster '([^']+)'", r.out)}
                self.assertEqual(gone, deleted, r)
                deletions = [q for q in emu.requests() if q["method"] == "DELETE"]
                self.assertEqual(len(deletions), len(deleted))
                # Every live cluster was read, page by page, in steps of 20.
                self.assertEqual(self.listing_offsets(emu),
                                 [(0, 20, "running,init"), (20, 20, "running,init")])
                if "--yes" in args or "--dry-run" in args:
                    # The protected one is named and left alone when it matches.
                    matched = "--name" not in args or args[args.index("--name") + 1] == "pr-*"
                    self.assertEqual("🔒 Cluster 'pr-keep'" in r.out, matched, r)
                if status == 2:
                    self.assertEqual(r.err, "❌ Standard input is not a terminal to ask at: "
                                            "pass --yes to delete without asking\n")
                if "--dry-run" in args:
                    self.assertIn("Would delete 23 clusters", r.out)
                    self.assertIn("| main ", r.out)

    def test_json_lists_what_it_deletes(self):
        emu, env = self.world()
        r = self.quillctl("prune", "--older-than", "6h", "--name", "pr-*", "--dry-run", "-o",
                          "json", env=env)
        self.assertEqual(r.status, 0, r)
        clusters = json.loads(r.out)
        self.assertEqual({c["name"] for c in clusters}, OLD_PRS)
        self.assertTrue(all(c["do_not_delete"] is False for c in clusters))
        self.assertIn("🔒 Cluster 'pr-keep'", r.err)
        r = self.quillctl("prune", "--name", "pr-?", "--yes", "--output=json", env=env)
        self.assertEqual(r.status, 0, r)
        self.assertEqual({c["name"] for c in json.loads(r.out)}, {"pr-1", "pr-2", "pr-3"})
        self.assertEqual(r.err.count("✅ Deleted cluster"), 3, r)

    def test_the_question_at_a_terminal(self):
        cases = [
            # (keys, deleted, status)
            (ENTER, False, 0),
            (b"n\r", False, 0),
            (b"y\r", True, 0),
        ]
        for keys, deleted, status in cases:
            with self.subTest(keys=keys):
                emu, env = self.world()
                r = run_in_terminal(["prune", "--name", "pr-?"], env,
                                    [("Delete these 3 clusters? (y/N)", keys)], timeout=120)
                self.assertEqual(r.status, status, r)
                deletions = [q for q in emu.requests() if q["method"] == "DELETE"]
                self.assertEqual(len(deletions), 3 if deleted else 0, r)
                if not deleted:
                    self.assertIn("❌ Deletion cancelled.", r.out)

    def test_bad_input_is_refused_before_any_request(self):
        cases = [
            ([], "<--older-than <DURATION>|--name <GLOB>>"),
            (["--name", ""], "an empty pattern matches nothing"),
            (["--older-than", "soon"], "invalid value 'soon' for '--older-than <DURATION>'"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                r = self.quillctl("prune", *args, env=dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN))
                self.assertEqual((r.status, r.out), (2, ""), r)
                self.assertIn(error, r.err)

    def test_a_failed_deletion_fails_the_run_and_the_rest_go_on(self):
        page = [dict(listed(f"id-{n}", f"pr-{n}"), created_at="2024-05-01T10:00:00Z")
                for n in range(3)]
        routes = {
            LISTING: {"json": page},
            "DELETE /provisioner//cluster/id-0": {"json": "deleting"},
            "DELETE /provisioner//cluster/id-1": {"status": 500, "json": "busy"},
            "DELETE /provisioner//cluster/id-2": {"status": 404, "json": "Cluster not found"},
        }
        with Emulator(scenario=Emulator.scripted(routes)) as emu:
            env = emu.env(dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN))
            r = self.quillctl("prune", "--older-than", "1d", "--yes", env=env)
            offsets = self.listing_offsets(emu)
        self.assertEqual(r.status, 1, r)
        self.assertEqual(offsets, [(0, 20, "running,init")])  # a short page is the last
        self.assertIn("✅ Deleted cluster 'pr-0' (id-0)\n", r.out)
        self.assertIn("❌ Could not delete cluster 'pr-1' (id-1): ResponseError", r.err)
        self.assertIn("✅ Deleted cluster 'pr-2' (id-2) (it was gone already)\n", r.out)

    def test_paging_stops_after_fifty_pages(self):
        # A service that always answers a full page (of the same clusters).
        page = [listed(f"id-{n}", f"web-{n}") for n in range(20)]
        routes = {LISTING: {"json": page, "repeat": True}}
        with Emulator(scenario=Emulator.scripted(routes)) as emu:
            env = emu.env(dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN))
            r = self.quillctl("prune", "--name", "web-*", "--dry-run", "-o", "json", env=env)
            offsets = self.listing_offsets(emu)
        self.assertEqual(r.status, 0, r)
        self.assertEqual([offset for offset, _, _ in offsets], list(range(0, 1000, 20)))
        self.assertEqual(len(json.loads(r.out)), 20)  # each cluster once
        self.assertIn("⚠️  Read the first 1000 clusters only", r.err)


if __name__ == "__main__":
    unittest.main()
