"""What only the Windows build shows: its path forms, its console bytes, and
its owner rules for the files it writes. Runs with QUILLCTL_WINDOWS=1
(quillctl.exe under Wine)."""

import os
import stat
import subprocess
import unittest

import harness
from context_fixtures import TOKEN, kubeconfig_answer, read_bytes, temp_kubeconfig, write_bytes
from emulator import Emulator
from harness import QuillTestCase


def windows_form(path):
    return "Z:" + path.replace("/", "\\")


@unittest.skipUnless(harness.WINDOWS, "the Windows build's own forms (run with QUILLCTL_WINDOWS=1)")
class WindowsFormsTest(QuillTestCase):
    def raw(self, *args):
        """Runs the program, its bytes as they come (no path mapping)."""
        return harness.complete(args, env=self.env, stdin=subprocess.DEVNULL)

    def test_credential_path_is_the_home_and_two_pieces(self):
        proc = self.raw("ps")
        self.assertEqual(proc.returncode, 1)
        expected = windows_form(self.home) + "\\.tamber-guild\\auth.json"
        self.assertEqual(proc.stdout.decode(),
                         "Environment variable QUILLCTL_SESSION_TOKEN not found, falling back to "
                         f"stored token.\nFailed to open {expected}. Exiting.\n")

    def test_lines_end_in_a_bare_line_feed(self):
        proc = self.raw("--help")
        self.assertEqual(proc.returncode, 0)
        self.assertNotIn(b"\r", proc.stdout)
        self.assertIn(b"\n", proc.stdout)

    def test_utf8_arguments_come_back_whole(self):
        proc = self.raw("frobnicate-✓")
        self.assertEqual(proc.returncode, 2)
        self.assertIn("frobnicate-✓".encode(), proc.stdout + proc.stderr)

    def test_home_from_userprofile(self):
        os.makedirs(os.path.join(self.home, ".tamber-guild"))
        with open(os.path.join(self.home, ".tamber-guild", "auth.json"), "w") as f:
            f.write("{}")
        proc = self.raw("ps")
        self.assertEqual(proc.returncode, 1)
        self.assertTrue(proc.stdout.decode().endswith("API_TOKEN not found in auth.json. Exiting.\n"),
                        proc.stdout)


# The other local user, who owns what was planted.
INTRUDER = 4242

SECRET = "apiVersion: v1\nusers:\n- user: {token: cluster-secret}\n"


@unittest.skipUnless(harness.WINDOWS,
                     "the Windows build's owner rules (run with QUILLCTL_WINDOWS=1)")
@unittest.skipUnless(os.getuid() == 0, "giving files to another user needs root")
class OwnersTest(QuillTestCase):
    """The owner rules as Wine shows them to the Windows build: a file of
    another Unix user is owned by another SID (Anonymous Logon, S-1-5-7),
    and a folder with mode 0777 has an access list that lets Everyone
    delete what it holds. The run stops (status 101, the kubeconfig-creation
    message naming the reason) and what was there stays as it was."""

    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN
        write_bytes(os.path.join(self.home, ".quillfen", "k8"), b"id-1")

    def refresh(self, kubeconfig):
        env = dict(self.env, KUBECONFIG=kubeconfig)
        routes = {temp_kubeconfig("id-1"): kubeconfig_answer(SECRET)}
        with Emulator(scenario=Emulator.scripted(routes)) as emu:
            return self.quillctl("refresh-token", env=emu.env(env))

    def assertRefused(self, r, reason):
        self.assertEqual(r.status, 101, r)
        self.assertNotIn("Kubeconfig refreshed", r.out)
        self.assertEqual(r.err, f"Failed to create kubeconfig file: {reason}\n")

    def test_a_kubeconfig_of_another_user_is_left_as_it_is(self):
        kubeconfig = os.path.join(self.home, "kc")
        write_bytes(kubeconfig, b"theirs")
        os.chmod(kubeconfig, 0o666)
        os.chown(kubeconfig, INTRUDER, INTRUDER)
        self.assertRefused(self.refresh(kubeconfig), f'"{kubeconfig}" belongs to another user')
        self.assertEqual(read_bytes(kubeconfig), b"theirs")
        self.assertEqual(os.stat(kubeconfig).st_uid, INTRUDER)
        self.assertEqual(sorted(os.listdir(self.home)), [".quillfen", "kc"])

    def test_folders_others_own_or_may_change_are_refused(self):
        theirs = os.path.join(self.home, "theirs")
        os.makedirs(theirs)
        os.chown(theirs, INTRUDER, INTRUDER)
        writable = os.path.join(self.home, "writable")
        os.makedirs(writable)
        os.chmod(writable, 0o777)
        cases = [
            (os.path.join(theirs, "kc"), f'folder "{theirs}" belongs to another user'),
            # The nearest folder that exists, where the missing ones would be made.
            (os.path.join(theirs, "new", "kc"), f'folder "{theirs}" belongs to another user'),
            (os.path.join(writable, "kc"), f'folder "{writable}" may be written by other users'),
        ]
        for kubeconfig, reason in cases:
            with self.subTest(kubeconfig=kubeconfig):
                self.assertRefused(self.refresh(kubeconfig), reason)
        self.assertEqual(os.listdir(theirs), [])
        self.assertEqual(os.listdir(writable), [])
        if self.part_holds("Wine fault: Wine ignores the sticky bit: a folder with mode 1777 "
                           "shows an access list that lets Everyone delete what it holds, where "
                           "Windows's shared folders (C:\\ProgramData) let others only add"):
            shared = os.path.join(self.home, "shared")
            os.makedirs(shared)
            os.chmod(shared, 0o1777)
            self.assertEqual(self.refresh(os.path.join(shared, "kc")).status, 0)

    def test_a_pipe_where_the_kubeconfig_goes_is_not_written(self):
        fifo = os.path.join(self.home, "fifo")
        os.mkfifo(fifo, 0o666)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            self.assertRefused(self.refresh(fifo), f'"{fifo}" is not a regular file')
            self.assertEqual(os.read(reader, 1 << 16), b"")
        finally:
            os.close(reader)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_a_longer_kubeconfig_everybody_may_read_is_replaced_whole_and_owner_only(self):
        kubeconfig = os.path.join(self.home, "kc")
        write_bytes(kubeconfig, SECRET.encode() * 3)
        os.chmod(kubeconfig, 0o644)
        r = self.refresh(kubeconfig)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(read_bytes(kubeconfig), SECRET.encode())
        self.assertOwnerOnly(kubeconfig)


if __name__ == "__main__":
    unittest.main()
