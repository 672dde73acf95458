"""The generated shell completions and manual page."""

import os
import shutil
import subprocess
import unittest

SHARE = os.environ.get("QUILLCTL_SHARE_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "share")


def bash_complete(*words):
    """Completions the bash script offers for the command line `words`
    (the last word is the one being completed)."""
    script = os.path.join(SHARE, "quillctl.bash")
    words_text = " ".join("'%s'" % w for w in words)
    program = (f"source '{script}'; COMP_WORDS=({words_text}); "
               f"COMP_CWORD={len(words) - 1}; _quillctl; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
    out = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], capture_output=True,
                         text=True, check=True).stdout
    return [line for line in out.splitlines() if line]


class CompletionTest(unittest.TestCase):
    def test_bash_completes_commands_and_options(self):
        self.assertEqual(bash_complete("quillctl", "cr"), ["create"])
        self.assertEqual(sorted(bash_complete("quillctl", "delete", "--")),
                         ["--help", "--i-understand", "--name", "--uuid"])
        self.assertIn("--skip-dns-check", bash_complete("quillctl", "gen-ssl", "--s"))
        # After an option that takes a value, nothing is offered.
        self.assertEqual(bash_complete("quillctl", "create", "--ttl", ""), [])

    @unittest.skipUnless(shutil.which("zsh"), "zsh not installed")
    def test_zsh_script_parses(self):
        subprocess.run(["zsh", "-n", os.path.join(SHARE, "_quillctl")], check=True)

    @unittest.skipUnless(shutil.which("fish"), "fish not installed")
    def test_fish_script_parses(self):
        subprocess.run(["fish", "--no-execute", os.path.join(SHARE, "quillctl.fish")], check=True)

    def test_manual_page_lists_every_command(self):
        with open(os.path.join(SHARE, "quillctl.1"), encoding="utf-8") as f:
            page = f.read()
        self.assertTrue(page.startswith(".TH QUILLCTL 1"))
        for name in ["create", "delete", "gen\\-ssl", "ps", "switch", "refresh\\-token",
                     "token\\-login"]:
            self.assertIn(f'.SS "quillctl {name}', page)
        self.assertIn("\\-\\-skip\\-dns\\-check", page)
        if shutil.which("man"):
            r = subprocess.run(["man", "--warnings", "-l", "-E", "UTF-8", "-P", "cat",
                                os.path.join(SHARE, "quillctl.1")],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
