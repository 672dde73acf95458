"""Exit statuses a script can rely on, kubeconfigs that are never lost,
--version, token-login from standard input and ps -o json, against the
stateful emulator."""

import json
import os
import re
import select
import subprocess
import time
import unittest

from emulator import Emulator
from harness import WINDOWS, QuillTestCase, start
from terminal import run_in_terminal, shown

BACKUP_LINE = re.compile(r'^💾 Kept the previous kubeconfig as "(.*\.\d{8}-\d{6}\.bak)"$', re.M)


class ScriptsAndPeopleTest(QuillTestCase):
    def setUp(self):
        super().setUp()
        self.emu = Emulator(stateful=True, args=["--ready-delay", "0"]).__enter__()
        self.addCleanup(self.emu.__exit__, None, None, None)
        self.base = self.emu.env(self.env)

    def run_q(self, *args, env=None, **kwargs):
        return self.quillctl(*args, env=env or self.base, **kwargs)

    def login(self):
        r = self.run_q("token-login", "-", input=(" " + self.emu.demo_token + " \n").encode())
        self.assertEqual((r.status, r.out), (0, "API session token saved\n"), r)
        self.assertNotIn(self.emu.demo_token, r.out + r.err)

    def test_statuses(self):
        self.login()
        rejected = dict(self.base, QUILLCTL_SESSION_TOKEN="expired")
        down = dict(self.base, ProvisionerService_URL="https://127.0.0.1:1/provisioner/")
        cases = [
            # (command, env, stdin, outcome, status)
            (["--version"], None, None, "version", 0),
            (["create", "demo", "--bogus"], None, None, "command-line error", 2),
            (["ps"], rejected, None, "rejected token", 1),
            (["create", "demo"], rejected, None, "rejected token", 1),
            (["ps"], down, None, "service down", 1),
            (["refresh-token"], None, None, "no saved cluster", 1),
            (["gen-ssl", "app.example.test"], None, None, "no saved cluster", 1),
            (["delete", "--i-understand"], None, None, "no saved cluster", 1),
            (["delete"], None, None, "nothing named", 1),
            (["delete", "--name", "ghost"], None, None, "nothing found", 1),
            (["switch", "--name", "ghost"], None, None, "nothing found", 1),
            (["create", "demo", "--it"], None, b"", "prompt without a terminal", 1),
            (["token-login", "not-a-token"], None, None, "token refused", 1),
            (["token-login", "-"], None, b"  \n", "empty token on standard input", 1),
            (["create", "demo"], None, None, "cluster ready", 0),
            (["ps"], None, None, "listing", 0),
            (["ps", "-o", "json"], None, None, "listing", 0),
            (["refresh-token"], None, None, "refreshed", 0),
            (["switch", "--name", "demo"], None, None, "switched", 0),
        ]
        for args, env, stdin, outcome, status in cases:
            with self.subTest(args=args, outcome=outcome):
                r = self.run_q(*args, env=env, input=stdin)
                self.assertEqual(r.status, status, r)
        # A failure stops a script's chain.
        chained = self.run_q("create", "again", env=rejected)
        self.assertNotEqual(chained.status, 0)

    def test_foreign_kubeconfig_survives_and_lists_are_followed(self):
        self.login()
        kube = os.path.join(self.home, ".kube", "config")
        os.makedirs(os.path.dirname(kube))
        foreign = b"apiVersion: v1\ncontexts:\n- name: prod\n"
        with open(kube, "wb") as f:
            f.write(foreign)
        r = self.run_q("create", "demo")
        self.assertEqual(r.status, 0, r)
        found = BACKUP_LINE.findall(r.err)
        self.assertEqual(len(found), 1, r)
        with open(found[0], "rb") as f:
            self.assertEqual(f.read(), foreign)
        self.assertOwnerOnly(found[0])
        # Its own file is replaced without a second copy.
        r = self.run_q("refresh-token")
        self.assertEqual((r.status, r.err), (0, ""), r)

        # KUBECONFIG as a list: the first file that exists, else the last.
        first, second = os.path.join(self.home, "a"), os.path.join(self.home, "b")
        separator = ";" if WINDOWS else ":"  # as kubectl splits the list on each
        listed = dict(self.base, KUBECONFIG=first + separator + second)
        r = self.run_q("refresh-token", env=listed)
        self.assertEqual(r.status, 0, r)
        self.assertFalse(os.path.exists(first))
        self.assertTrue(os.path.isfile(second))
        self.assertFalse(os.path.exists(first + separator + second))
        with open(first, "w") as f:
            f.write("")
        r = self.run_q("refresh-token", env=listed)
        self.assertEqual(r.status, 0, r)
        self.assertIn(f'at "{first}"', r.out)
        self.assertOwnerOnly(os.path.join(self.home, ".quillfen"), directory=True)

    def test_ps_json_alone_on_standard_output(self):
        self.login()
        self.assertEqual(self.run_q("create", "demo").status, 0)
        # The option's value as the next argument or written with "=".
        for form in (["-o", "json"], ["-o=json"], ["--output=json"]):
            with self.subTest(form=form):
                r = self.run_q("ps", *form, env=dict(self.base))
                self.assertEqual(r.status, 0, r)
                clusters = json.loads(r.out)
                self.assertEqual([c["name"] for c in clusters], ["demo"])
                # Every field the service sent, not only the table's columns.
                self.assertIn("ssl_terminals", clusters[0])
                self.assertIn("Listing running Kubernetes clusters...\n", r.err)
                self.assertIn("Found 1 clusters\n", r.err)
                self.assertIn("falling back to stored token", r.err)

    def test_status_line_on_a_terminal_only(self):
        self.login()
        slow = Emulator(stateful=True, args=["--ready-delay", "3"]).__enter__()
        self.addCleanup(slow.__exit__, None, None, None)
        env = slow.env(self.env)
        r = self.quillctl("token-login", slow.demo_token, env=env)
        self.assertEqual(r.status, 0, r)
        # Standard error on a terminal: the line appears, counts, and is cleared.
        master, slave = os.openpty()
        proc = start(["create", "slow"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                     stderr=slave, env=env)
        os.close(slave)
        screen = b""
        deadline = time.monotonic() + 30
        while proc.poll() is None and time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    screen += os.read(master, 4096)
                except OSError:
                    break
        with proc.stdout:
            out = proc.stdout.read().decode()
        proc.wait(timeout=30)
        while select.select([master], [], [], 0.1)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            screen += chunk
        os.close(master)
        self.assertEqual(proc.returncode, 0, out + screen.decode("utf-8", "replace"))
        text = shown(screen).decode("utf-8", "replace")
        self.assertIn("⏳ Waiting for the cluster to be ready (0:00)", text)
        self.assertRegex(text, r"Waiting for the cluster to be ready \(0:0[1-9]\)")
        self.assertTrue(text.endswith("\r\x1b[K"), repr(text[-80:]))
        self.assertNotIn("Waiting for the cluster", out)
        # Every line on stdout is whole: the status line never sat in front of one.
        self.assertIn("✅ Kubeconfig saved to", out)
        # Standard error a pipe: nothing of it.
        r = self.quillctl("create", "piped", env=env)
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("Waiting for the cluster", r.out + r.err)

    def test_prompt_without_colour_wraps_on_a_narrow_terminal(self):
        self.login()
        r = self.run_q("create", "keep", "--do-not-delete")
        self.assertEqual(r.status, 0, r)
        env = dict(self.base, NO_COLOR="1")
        # The question names a UUID: longer than the 80 columns the terminal
        # reports; its answer hint must show all the same.
        t = run_in_terminal(["delete", "--name", "keep"], env, [("(y/N)", b"n\r")])
        self.assertEqual(t.status, 0, t)
        self.assertIn("❌ Deletion cancelled.", t.out)
        screen = t.screen if isinstance(t.screen, str) else t.screen.decode("utf-8", "replace")
        self.assertNotRegex(screen, r"\x1b\[(1|3\d)m")
        self.assertIn("\r\n", screen.split("(y/N)")[0].split("Are you sure")[-1])

    def test_version(self):
        for flag in ("--version", "-V"):
            r = self.run_q(flag)
            self.assertEqual(r.status, 0, r)
            self.assertRegex(r.out, r"^quillctl \d+\.\d+\.\d+\n$")
            self.assertEqual(r.err, "")


if __name__ == "__main__":
    unittest.main()
