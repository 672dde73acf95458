"""The shell completions (generated files and `quillctl completion`) and the
manual page."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import QUILLCTL

SHARE = os.environ.get("QUILLCTL_SHARE_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "share")

# The installed file of each shell, as the build generated it.
INSTALLED = {"bash": "quillctl.bash", "zsh": "_quillctl", "fish": "quillctl.fish"}


def bash_complete(*words, script=None):
    """Completions the bash script offers for the command line `words`
    (the last word is the one being completed)."""
    script = script or os.path.join(SHARE, "quillctl.bash")
    words_text = " ".join("'%s'" % w for w in words)
    program = (f"source '{script}'; COMP_WORDS=({words_text}); "
               f"COMP_CWORD={len(words) - 1}; _quillctl; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
    out = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], capture_output=True,
                         text=True, check=True).stdout
    return [line for line in out.splitlines() if line]


def zsh_complete(*lines):
    """Completions zsh offers at the end of each line of `lines`: one sorted
    list per line."""
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zsh_complete.zsh")
    with tempfile.TemporaryDirectory() as folder:
        shutil.copy(os.path.join(SHARE, "_quillctl"), folder)
        # A command whose own completion shows where zsh completes a nested
        # command line (run's COMMAND) as that command's.
        with open(os.path.join(folder, "_zsh_complete_probe"), "w") as f:
            f.write("#compdef zsh_complete_probe\ncompadd probe-a probe-b\n")
        out = subprocess.run(["zsh", "-f", helper, folder, *lines], capture_output=True,
                             text=True, check=True, timeout=120).stdout
    found = [[]]
    for word in out.splitlines():
        if word == "--":
            found.append([])
        elif word:
            found[-1].append(word)
    return found[:-1]


def fish_complete(line):
    """Completions fish offers at the end of `line`, sorted."""
    script = os.path.join(SHARE, "quillctl.fish")
    out = subprocess.run(["fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
                          script, line], capture_output=True, text=True, check=True).stdout
    return sorted(entry.split("\t")[0] for entry in out.splitlines() if entry)


class CompletionTest(unittest.TestCase):
    def test_bash_completes_commands_and_options(self):
        self.assertEqual(bash_complete("quillctl", "cr"), ["create"])
        self.assertEqual(sorted(bash_complete("quillctl", "delete", "--")),
                         ["--help", "--i-understand", "--ignore-not-found", "--name", "--uuid"])
        self.assertIn("--skip-dns-check", bash_complete("quillctl", "gen-ssl", "--s"))
        # After an option that takes a free value (a name, a TTL), nothing is
        # offered: nothing that would need the service.
        self.assertEqual(bash_complete("quillctl", "create", "--ttl", ""), [])
        self.assertEqual(bash_complete("quillctl", "switch", "--name", ""), [])
        self.assertEqual(bash_complete("quillctl", "delete", "--name", ""), [])

    def test_bash_completes_the_values_the_grammar_lists(self):
        cases = [
            (("quillctl", "co"), ["completion"]),
            (("quillctl", "completion", ""), ["bash", "zsh", "fish", "powershell"]),
            (("quillctl", "completion", "p"), ["powershell"]),
            (("quillctl", "completion", "bash", ""), []),
            (("quillctl", "completion", "-"), ["-h", "--help"]),
            (("quillctl", "ps", "-o", ""), ["table", "json"]),
            (("quillctl", "ps", "--output", "j"), ["json"]),
            (("quillctl", "help", "comp"), ["completion"]),
            (("quillctl", "prune", "-o", ""), ["table", "json"]),
            # --option=value: bash splits the word at = (COMP_WORDBREAKS) ...
            (("quillctl", "ps", "--output", "=", ""), ["table", "json"]),
            (("quillctl", "ps", "--output", "=", "j"), ["json"]),
            (("quillctl", "create", "x", "--output", "=", "t"), ["table"]),
            # ... or, without = among the word breaks, keeps it whole.
            (("quillctl", "ps", "--output=j"), ["--output=json"]),
            (("quillctl", "wait", "--output="), ["--output=table", "--output=json"]),
            (("quillctl", "create", "--ttl=", ""), []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(bash_complete(*words), expected)

    def test_bash_completes_runs_command_as_a_command(self):
        # With bash-completion loaded, its _command_offset completes the
        # command line after "--" as one of its own, from that word on.
        stub = ('_command_offset() { COMPREPLY=("offset:$1:${COMP_WORDS[COMP_CWORD]}"); }; ')
        script = os.path.join(SHARE, "quillctl.bash")
        words = ("quillctl", "run", "--ttl", "1h", "pr-1", "--", "kubectl", "get", "po")
        program = (f"{stub} source '{script}'; COMP_WORDS=({' '.join(words)}); "
                   f"COMP_CWORD={len(words) - 1}; _quillctl; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
        out = subprocess.run(["bash", "--norc", "--noprofile", "-c", program],
                             capture_output=True, text=True, check=True).stdout
        self.assertEqual(out, "offset:6:po\n")
        # Without it: a command first, then file names.
        self.assertIn("bash", bash_complete("quillctl", "run", "pr-1", "--", "bas"))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "manifest.yaml")
            open(path, "w").close()
            self.assertEqual(bash_complete("quillctl", "run", "pr-1", "--", "kubectl",
                                           os.path.join(folder, "man")), [path])
        # Before "--", run's own options.
        self.assertIn("--keep", bash_complete("quillctl", "run", "pr-1", "--k"))

    def test_completion_prints_the_installed_scripts(self):
        for shell, name in INSTALLED.items():
            with self.subTest(shell=shell):
                r = subprocess.run([QUILLCTL, "completion", shell], capture_output=True)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                with open(os.path.join(SHARE, name), "rb") as f:
                    self.assertEqual(r.stdout, f.read())

    def test_bash_loads_the_printed_script(self):
        program = f"source <('{QUILLCTL}' completion bash) && complete -p quillctl"
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], capture_output=True,
                           text=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, "complete -F _quillctl quillctl\n", ""))

    @unittest.skipUnless(shutil.which("zsh"), "zsh not installed")
    def test_zsh_script_parses(self):
        subprocess.run(["zsh", "-n", os.path.join(SHARE, "_quillctl")], check=True)

    @unittest.skipUnless(shutil.which("zsh"), "zsh not installed")
    def test_zsh_completes_after_the_command(self):
        # The command's arguments are counted from the command: commands
        # without a positional argument get their options too.
        cases = [
            ("quillctl ", ["completion", "create", "delete", "gen-ssl", "help",
                           "kube-credential", "prune", "ps", "refresh-token", "run", "switch",
                           "token-login", "wait"]),
            ("quillctl completion ", ["bash", "fish", "powershell", "zsh"]),
            ("quillctl delete --", ["--help", "--i-understand", "--ignore-not-found", "--name",
                                    "--uuid"]),
            ("quillctl ps -o ", ["json", "table"]),
            ("quillctl ps --output=", ["json", "table"]),
            ("quillctl prune --output=j", ["json"]),
            ("quillctl switch --name ", []),
            # run's COMMAND is completed as the command it names.
            ("quillctl run pr-1 -- zsh_complete_probe ", ["probe-a", "probe-b"]),
        ]
        found = zsh_complete(*(line for line, _ in cases))
        self.assertEqual(len(found), len(cases), found)
        for (line, expected), offered in zip(cases, found):
            with self.subTest(line=line):
                self.assertEqual(offered, expected)

    @unittest.skipUnless(shutil.which("fish"), "fish not installed")
    def test_fish_script_parses(self):
        subprocess.run(["fish", "--no-execute", os.path.join(SHARE, "quillctl.fish")], check=True)

    @unittest.skipUnless(shutil.which("fish"), "fish not installed")
    def test_fish_completes_the_values_the_grammar_lists(self):
        cases = [
            ("quillctl comp", ["completion"]),
            ("quillctl completion ", ["bash", "fish", "powershell", "zsh"]),
            ("quillctl completion zsh ", []),
            ("quillctl ps -o ", ["json", "table"]),
            ("quillctl ps --output=", ["--output=json", "--output=table"]),
            ("quillctl prune --n", ["--name"]),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(fish_complete(line), expected)

    @unittest.skipUnless(shutil.which("fish"), "fish not installed")
    def test_fish_completes_runs_command_as_a_command(self):
        # After "--", fish completes the command line as that command's own
        # (a probe command's completions here), not with run's options.
        script = os.path.join(SHARE, "quillctl.fish")

        def offered(line):
            program = ("source $argv[1]; complete -c probe -f -a 'probe-a probe-b'; "
                       "complete -c probe -l verbose; complete -C $argv[2]")
            out = subprocess.run(["fish", "--no-config", "-c", program, script, line],
                                 capture_output=True, text=True, check=True).stdout
            return sorted(entry.split("\t")[0] for entry in out.splitlines() if entry)

        self.assertEqual(offered("quillctl run pr-1 -- probe "), ["probe-a", "probe-b"])
        self.assertEqual(offered("quillctl run --ttl 1h pr-1 -- probe --"), ["--verbose"])
        self.assertIn("base64", offered("quillctl run pr-1 -- base6"))
        self.assertIn("--keep", offered("quillctl run pr-1 --k"))

    def test_windows_readme_logs_in_from_standard_input_first(self):
        readme = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "windows",
                              "README.txt")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        logins = re.findall(r"quillctl token-login (\S+)", text)
        self.assertEqual(logins[0], "-", logins)

    def test_manual_page_lists_every_command(self):
        with open(os.path.join(SHARE, "quillctl.1"), encoding="utf-8") as f:
            page = f.read()
        self.assertTrue(page.startswith(".TH QUILLCTL 1"))
        for name in ["create", "delete", "gen\\-ssl", "ps", "switch", "refresh\\-token",
                     "token\\-login", "completion", "prune"]:
            self.assertIn(f'.SS "quillctl {name}', page)
        self.assertIn("\\-\\-skip\\-dns\\-check", page)
        self.assertIn("\\-\\-ignore\\-not\\-found", page)
        self.assertNotIn("__complete", page)  # the completer's own, hidden
        sections = dict(re.findall(r"^\.SH (.+)\n((?:(?!^\.SH ).*\n)*)", page, re.M))
        for status in ["0", "1", "2", "101", "124", "125", "126, 127", "128+\\fIn\\fR"]:
            self.assertIn(f".B {status}\n", sections["EXIT STATUS"])
        for variable in ["QUILLCTL_KUBECONFIG_MERGE", "QUILLCTL_KUBECONFIG_EXEC", "HTTPS_PROXY",
                         "NO_PROXY", "SSL_CERT_FILE, SSL_CERT_DIR"]:
            self.assertIn(variable, sections["ENVIRONMENT"])
        self.assertIn("~/.quillfen/credentials/", sections["FILES"])
        self.assertIn(".bak", sections["FILES"])
        self.assertIn("\\-\\-merge", sections["FILES"])
        if shutil.which("man"):
            r = subprocess.run(["man", "--warnings", "-l", "-E", "UTF-8", "-P", "cat",
                                os.path.join(SHARE, "quillctl.1")],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
