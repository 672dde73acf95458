"""switch against the emulator: by id, by name and from the pick list (driven
through a pseudo-terminal); its failures; the files it writes and keeps."""

import hashlib
import os
import select
import signal
import subprocess
import termios
import time
import unittest

from context_fixtures import (KEY_HEADER, TOKEN, as_unprivileged, error_answer, give_to_runner,
                              kubeconfig_answer, leftovers, listed, read_bytes,
                              temp_kubeconfig, write_bytes, cluster)
from emulator import Emulator
from harness import QUILLCTL, QuillTestCase, Result, posix_only, start
from terminal import DOWN, ENTER, ESC, run_in_terminal

LISTING = "GET /provisioner//get-clusters-api-land"
KUBECONFIG_TEXT = "apiVersion: v1\nkind: Config\n# no newline at the end"


class SwitchTest(QuillTestCase):
    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN
        self.kubeconfig = os.path.join(self.home, ".kube", "config")
        self.saved_id = os.path.join(self.home, ".quillfen", "k8")

    def switch(self, emu, *args, env=None):
        return self.quillctl("switch", *args, env=emu.env(env or self.env))

    def success_lines(self, kubeconfig_path):
        return ("📦 Received kubeconfig\n"
                f"✅ Kubeconfig saved to \"{kubeconfig_path}\"\n"
                f"📝 Saved resource_id to \"{self.saved_id}\", it will expire in 1 hour\n")

    def test_by_id_writes_both_files_owner_only(self):
        write_bytes(self.kubeconfig, b"old: config with other clusters\n")
        os.chmod(self.kubeconfig, 0o644)
        with Emulator(scenario=Emulator.scripted({
                temp_kubeconfig("id-1"): kubeconfig_answer(KUBECONFIG_TEXT)})) as emu:
            r = self.switch(emu, "id-1")
            requests = emu.requests()
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, self.success_lines(self.kubeconfig))
        # The user's own kubeconfig is kept beside it, owner-only.
        backups = [n for n in os.listdir(os.path.dirname(self.kubeconfig)) if n.endswith(".bak")]
        self.assertEqual(len(backups), 1, backups)
        backup = os.path.join(os.path.dirname(self.kubeconfig), backups[0])
        self.assertEqual(r.err, f'💾 Kept the previous kubeconfig as "{backup}"\n')
        self.assertEqual(read_bytes(backup), b"old: config with other clusters\n")
        self.assertOwnerOnly(backup)
        self.assertEqual(read_bytes(self.kubeconfig), KUBECONFIG_TEXT.encode())
        self.assertEqual(read_bytes(self.saved_id), b"id-1")
        self.assertOwnerOnly(self.kubeconfig)
        self.assertOwnerOnly(self.saved_id)
        self.assertEqual(leftovers(os.path.dirname(self.kubeconfig)), [])
        # No entry line for switch: validation, then straight to the fetch.
        self.assertEqual([q["target"] for q in requests],
                         ["/iam/validate-api-token", "/provisioner//cluster/id-1/temp-kubeconfig"])
        self.assertKeyHeader(requests[1]["headers"], KEY_HEADER)

    def test_by_name_uses_the_identifier_of_the_lookup(self):
        elsewhere = os.path.join(self.home, "deep", "er", "kubeconfig")
        self.env["KUBECONFIG"] = elsewhere
        with Emulator(scenario=Emulator.scripted({
                # The name goes out form-encoded, so the blank as "+".
                "GET /provisioner//cluster-by-name/my+app": {"json": cluster("id-9", "my app")},
                temp_kubeconfig("id-9"): kubeconfig_answer("k")})) as emu:
            r = self.switch(emu, "--name", "my app")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, self.success_lines(elsewhere))
        self.assertEqual(read_bytes(elsewhere), b"k")
        self.assertFalse(os.path.exists(self.kubeconfig))
        self.assertEqual(read_bytes(self.saved_id), b"id-9")

    def test_failures_exit_1_and_leave_the_files_alone(self):
        not_found = error_answer(404, "cluster not found")
        not_found_debug = ('ResponseError(ResponseContent { status: 404, content: '
                           '"\\"cluster not found\\"", '
                           'entity: Some(DefaultResponse("cluster not found")) })')
        boom_debug = ('ResponseError(ResponseContent { status: 500, content: "\\"boom\\"", '
                      'entity: Some(DefaultResponse("boom")) })')
        cases = [
            (["--name", "ghost"], {"GET /provisioner//cluster-by-name/ghost": not_found},
             "❌ No running/init cluster named 'ghost' found: " + not_found_debug),
            ([], {LISTING: error_answer(500, "boom")}, "❌ Failed to fetch clusters: " + boom_debug),
            ([], {LISTING: {"json": []}}, "❌ No running clusters found."),
            (["id-404"], {temp_kubeconfig("id-404"): not_found},
             "❌ Error fetching kubeconfig: " + not_found_debug),
        ]
        write_bytes(self.kubeconfig, b"old kubeconfig")
        write_bytes(self.saved_id, b"old-id")
        for args, routes, line in cases:
            with self.subTest(args=args, line=line):
                with Emulator(scenario=Emulator.scripted(routes)) as emu:
                    r = self.switch(emu, *args)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.out, line + "\n")
                self.assertEqual(r.err, "")
                self.assertEqual(read_bytes(self.kubeconfig), b"old kubeconfig")
                self.assertEqual(read_bytes(self.saved_id), b"old-id")

    def test_pick_list_marks_the_current_cluster_and_starts_on_it(self):
        write_bytes(self.saved_id, b"  id-b\n")  # trimmed when read
        listing = [listed("id-a", "alpha"), listed("id-b", "beta"), listed("id-c", "gamma", None)]
        with Emulator(scenario=Emulator.scripted({
                LISTING: {"json": listing},
                temp_kubeconfig("id-c"): kubeconfig_answer("picked")})) as emu:
            r = run_in_terminal(["switch"], emu.env(self.env),
                                [("type to filter]", DOWN), ("gamma", ENTER)])
            targets = [q["target"] for q in emu.requests()]
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, self.success_lines(self.kubeconfig))
        self.assertEqual(r.err, "")
        first_frame = r.screen.split("type to filter]")[0]
        self.assertIn("Select a cluster to switch to:", first_frame)
        self.assertIn("    alpha (id-a) [running]", first_frame)   # cursor blank + two blanks
        self.assertIn("> ★ beta (id-b) [running]", first_frame)    # the cursor starts on it
        self.assertIn("    gamma (id-c) [-]", first_frame)
        self.assertEqual(read_bytes(self.saved_id), b"id-c")
        self.assertIn("/provisioner//get-clusters-api-land?offset=0&limit=20"
                      "&state_filter=running%2Cinit%2Cdeleting", targets)

    def test_pick_list_without_a_current_cluster_starts_on_the_first(self):
        listing = [listed("id-a", "alpha"), listed("id-b", "beta")]
        with Emulator(scenario=Emulator.scripted({
                LISTING: {"json": listing},
                temp_kubeconfig("id-a"): kubeconfig_answer("first")})) as emu:
            r = run_in_terminal(["switch"], emu.env(self.env), [("type to filter]", ENTER)])
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("★", r.screen)
        self.assertIn("> alpha (id-a) [running]", r.screen.replace(">   ", "> "))
        self.assertEqual(read_bytes(self.saved_id), b"id-a")

    def test_cancelled_pick_exits_1_without_fetching(self):
        write_bytes(self.saved_id, b"old-id")
        routes = {LISTING: {"json": [listed("id-a", "alpha")]}}
        for how in ("esc", "not a terminal"):
            with self.subTest(how=how):
                with Emulator(scenario=Emulator.scripted(routes)) as emu:
                    if how == "esc":
                        r = run_in_terminal(["switch"], emu.env(self.env),
                                            [("type to filter]", ESC)])
                    else:
                        r = self.quillctl("switch", env=emu.env(self.env),
                                          input=b"\x1b[B\r")
                    targets = [q["target"] for q in emu.requests()]
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.out, "❌ Selection cancelled.\n")
                self.assertEqual(r.err, "")  # nothing drawn on the output streams
                self.assertFalse(any("temp-kubeconfig" in t for t in targets), targets)
                self.assertEqual(read_bytes(self.saved_id), b"old-id")
                self.assertFalse(os.path.exists(self.kubeconfig))

    def test_terminal_mode_comes_back_when_killed_mid_prompt(self):
        routes = {LISTING: {"json": [listed("id-a", "alpha")]}}
        master, slave = os.openpty()
        try:
            cooked = termios.tcgetattr(slave)
            with Emulator(scenario=Emulator.scripted(routes)) as emu:
                proc = start(["switch"], stdin=slave, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=emu.env(self.env),
                             start_new_session=True)
                screen = b""
                deadline = time.monotonic() + 30
                while b"type to filter]" not in screen and time.monotonic() < deadline:
                    if select.select([master], [], [], 0.1)[0]:
                        screen += os.read(master, 4096)
                self.assertIn(b"type to filter]", screen)
                raw = termios.tcgetattr(slave)
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
            if self.part_holds("POSIX only: terminal modes and death by SIGTERM (under Wine "
                               "the console sets the terminal up, not the program)"):
                self.assertEqual(raw[3] & (termios.ECHO | termios.ICANON), 0)  # raw while asking
                self.assertEqual(proc.returncode, -signal.SIGTERM)
            self.assertEqual(termios.tcgetattr(slave), cooked)
        finally:
            os.close(master)
            os.close(slave)

    def test_bad_kubeconfig_paths_stop_and_lose_nothing(self):
        os.makedirs(os.path.join(self.home, "a-directory"))
        write_bytes(os.path.join(self.home, "plain-file"), b"x")
        write_bytes(self.saved_id, b"old-id")
        cases = [
            ("/dev/full", "❌ Failed to create kubeconfig file: \"/dev/full\" is not a regular file"),
            (os.path.join(self.home, "a-directory"),
             "❌ Failed to create kubeconfig file: Is a directory"),
            (os.path.join(self.home, "plain-file", "config"),
             "❌ Failed to create ~/.kube directory: Not a directory"),
        ]
        routes = {temp_kubeconfig("id-1"): [kubeconfig_answer("new")] * len(cases)}
        with Emulator(scenario=Emulator.scripted(routes)) as emu:
            for path, message in cases:
                with self.subTest(path=path):
                    r = self.switch(emu, "id-1", env=dict(self.env, KUBECONFIG=path))
                    self.assertEqual(r.status, 101, r)
                    self.assertEqual(r.out, "📦 Received kubeconfig\n")
                    self.assertEqual(r.err, message + "\n")
                    self.assertEqual(read_bytes(self.saved_id), b"old-id")
        self.assertEqual(read_bytes(os.path.join(self.home, "plain-file")), b"x")

    def test_quillfen_as_a_file_stops_after_the_kubeconfig(self):
        write_bytes(os.path.join(self.home, ".quillfen"), b"not a directory")
        with Emulator(scenario=Emulator.scripted({
                temp_kubeconfig("id-1"): kubeconfig_answer("new")})) as emu:
            r = self.switch(emu, "id-1")
        self.assertEqual(r.status, 101, r)
        self.assertEqual(r.err, "❌ Failed to create ~/.quillfen directory: Not a directory\n")
        self.assertEqual(read_bytes(self.kubeconfig), b"new")

    def test_without_a_home_only_the_kubeconfig_is_saved(self):
        target = os.path.join(self.home, "kc")
        env = dict(self.env, HOME="", KUBECONFIG=target)
        with Emulator(scenario=Emulator.scripted({
                temp_kubeconfig("id-1"): [kubeconfig_answer("new")] * 2})) as emu:
            r = self.switch(emu, "id-1", env=env)
            env.pop("KUBECONFIG")
            no_home = self.switch(emu, "id-1", env=env)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, f"📦 Received kubeconfig\n✅ Kubeconfig saved to \"{target}\"\n")
        self.assertEqual(read_bytes(target), b"new")
        self.assertEqual(no_home.status, 101, no_home)
        self.assertEqual(no_home.err, "❌ Could not find home directory\n")

    @posix_only("runs quillctl as another Unix user under Unix permissions; Windows has "
                "DACLs, and a Wine prefix serves its owner alone")
    def test_read_only_directories(self):
        # Runs quillctl as an ordinary user: a home it cannot write to, and a
        # .kube directory it cannot add files to but whose config it owns.
        ca_file = os.path.join(self.home, "ca.pem")
        os.chmod(self.home, 0o755)
        locked_home = os.path.join(self.home, "locked")
        os.makedirs(locked_home, mode=0o555)
        shared_home = os.path.join(self.home, "shared")
        os.makedirs(os.path.join(shared_home, ".kube"))
        os.makedirs(os.path.join(shared_home, ".quillfen"))
        config = os.path.join(shared_home, ".kube", "config")
        # Longer than the new content, and readable by everyone: rewritten in
        # place, nothing of it may be left after the new content, and the
        # file ends owner-only all the same.
        old = b"old content, longer than the new one\n"
        write_bytes(config, old)
        os.chmod(config, 0o644)
        # quillctl wrote that config itself, so it replaces it without a copy
        # (a copy could not be made in that directory).
        record = os.path.join(shared_home, ".quillfen", "kubeconfigs")
        write_bytes(record, (hashlib.sha256(old).hexdigest() + "\t" + config + "\n").encode())
        for path in (config, os.path.join(shared_home, ".quillfen"), record):
            give_to_runner(path)
        os.chmod(os.path.join(shared_home, ".kube"), 0o555)
        routes = {temp_kubeconfig("id-1"): [kubeconfig_answer("new")] * 2}
        with Emulator(scenario=Emulator.scripted(routes), readable_ca=ca_file) as emu:
            def run(home):
                env = emu.env(dict(self.env, HOME=home))
                return Result(subprocess.run([QUILLCTL, "switch", "id-1"], env=env,
                                             capture_output=True, timeout=60,
                                             preexec_fn=as_unprivileged()))
            locked = run(locked_home)
            shared = run(shared_home)
        self.assertEqual(locked.status, 101, locked)
        self.assertEqual(locked.err, "❌ Failed to create ~/.kube directory: Permission denied\n")
        # The config the user may write is still written, in place.
        self.assertEqual(shared.status, 0, shared)
        self.assertEqual(read_bytes(config), b"new")
        self.assertOwnerOnly(config)
        self.assertEqual(os.stat(config).st_uid, os.stat(record).st_uid)


if __name__ == "__main__":
    unittest.main()
