"""scripts/demo, the main job end to end, as a new user runs it."""

import os
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class DemoTest(unittest.TestCase):
    def test_demo_runs_every_step_in_a_throwaway_home(self):
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home, TMPDIR=home)
            proc = subprocess.run([os.path.join(ROOT, "scripts", "demo")], env=env,
                                  capture_output=True, text=True, timeout=180)
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            self.assertIn("Demo finished: all 10 steps did what they should.", proc.stdout)
            # The API token is never shown, and the user's home is left alone.
            token_lines = [l for l in proc.stdout.splitlines() if "token-login" in l]
            self.assertEqual(token_lines, ["$ quillctl token-login $QUILLCTL_DEMO_API_TOKEN"])
            self.assertEqual(os.listdir(home), [])


if __name__ == "__main__":
    unittest.main()
