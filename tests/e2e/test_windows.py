"""What only the Windows build shows: its path forms and its console bytes.
Runs with QUILLCTL_WINDOWS=1 (quillctl.exe under Wine)."""

import os
import subprocess
import unittest

import harness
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


if __name__ == "__main__":
    unittest.main()
