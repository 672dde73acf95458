"""The command line of the real binary: streams, statuses and texts."""

import os
import unittest

from harness import PROGRAM_NAME, QuillTestCase


class CommandLineTest(QuillTestCase):
    def test_help_and_errors_use_the_right_streams(self):
        cases = [
            # args, status, stream with text, first line
            ([], 2, "err", "A CLI for creating k8 clusters"),
            (["--help"], 0, "out", "A CLI for creating k8 clusters"),
            (["create", "--help"], 0, "out", "Creates a new cluster"),
            (["help", "create"], 0, "out", "Creates a new cluster"),
            (["create", "demo", "--ttl", "5x"], 2, "err",
             "error: invalid value '5x' for '--ttl <TTL>': '5x' is not a valid TTL — use a "
             "number followed by a unit: m (minutes), h (hours), d (days), w (weeks), or mon "
             "(months), e.g. 20m, 4h, 1d, 1.5d, 1w, 1mon"),
            (["create"], 2, "err", "error: the following required arguments were not provided:"),
            (["nope"], 2, "err", "error: unrecognized subcommand 'nope'"),
            (["completion", "tcsh"], 2, "err",
             "error: invalid value 'tcsh' for '<SHELL>': possible values: bash, zsh, fish, "
             "powershell"),
            (["completion"], 2, "err",
             "error: the following required arguments were not provided:"),
        ]
        for args, status, stream, first in cases:
            with self.subTest(args=args):
                r = self.quillctl(*args)
                self.assertEqual(r.status, status, r)
                shown, other = (r.out, r.err) if stream == "out" else (r.err, r.out)
                self.assertEqual(other, "", r)
                self.assertEqual(shown.splitlines()[0], first, r)

    def test_usage_names_the_program_as_started(self):
        r = self.quillctl("create")
        self.assertIn(f"\nUsage: {PROGRAM_NAME} create [OPTIONS] <NAME>\n", r.err)
        self.assertTrue(r.err.endswith("\nFor more information, try '--help'.\n"), r)

    def test_parse_errors_happen_before_any_token_is_read(self):
        # No credentials anywhere: a parse error must not mention them.
        r = self.quillctl("ps", "extra")
        self.assertEqual(r.status, 2, r)
        self.assertNotIn("QUILLCTL_SESSION_TOKEN", r.out + r.err)

    def test_completion_needs_no_token_and_no_network(self):
        # No token anywhere, and services that cannot be reached: the script
        # comes from the program alone, on standard output only.
        env = dict(self.env, ProvisionerService_URL="http://127.0.0.1:9/",
                   IAMService_URL="http://127.0.0.1:9/iam",
                   NotificationService_URL="ws://127.0.0.1:9")
        first_lines = {
            "bash": "# bash completion for quillctl (generated from its command-line grammar)",
            "zsh": "#compdef quillctl",
            "fish": "# fish completion for quillctl (generated from its command-line grammar)",
            "powershell":
                "# PowerShell completion for quillctl (generated from its command-line grammar)",
        }
        for shell, first in first_lines.items():
            with self.subTest(shell=shell):
                r = self.quillctl("completion", shell, env=env)
                self.assertEqual((r.status, r.err), (0, ""), r)
                self.assertEqual(r.out.splitlines()[0], first)
                self.assertNotIn("\r", r.out)
        self.assertEqual(os.listdir(self.home), [])

    def test_powershell_completion_offers_every_command(self):
        shown = self.quillctl("help")
        self.assertEqual((shown.status, shown.err), (0, ""), shown)
        listed = shown.out.split("Commands:\n")[1].split("\n\n")[0]
        commands = [line.split()[0] for line in listed.splitlines()]
        self.assertEqual(commands[-6:],
                         ["completion", "kube-credential", "wait", "run", "prune", "help"])
        r = self.quillctl("completion", "powershell")
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.out.isascii())
        self.assertIn("\nRegister-ArgumentCompleter -Native -CommandName 'quillctl', "
                      "'quillctl.exe' -ScriptBlock {\n", r.out)
        # The script asks the program itself, which offers what help lists.
        self.assertIn(" __complete powershell ", r.out)
        r = self.quillctl("__complete", "powershell", input=b"quillctl \r\n")
        self.assertEqual([line.split("\t")[0] for line in r.out.splitlines()], commands)

class CompleterTest(QuillTestCase):
    """What PowerShell's completer hands quillctl and reads back: the line up
    to the cursor on standard input (as Windows PowerShell pipes it, UTF-8
    with CRLF), one candidate a line on standard output, no token needed."""

    def test_the_grammar_answers_the_line(self):
        cases = [
            ("quillctl completion po\r\n", "powershell\tParameterValue\tpowershell\n"),
            ("quillctl.exe cr\n", "create\tParameterValue\tCreates a new cluster\n"),
            ("quillctl ps --output=j", "--output=json\tParameterValue\tjson\n"),
            ("quillctl completion zsh \r\n", ""),
            # Where run's own command line begins, in UTF-16 units.
            ("quillctl run 'caf\u00e9 1' -- kub\r\n", "25\tNested\n"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                r = self.quillctl("__complete", "powershell", input=line.encode("utf-8"))
                self.assertEqual((r.status, r.out, r.err), (0, expected, ""))
        r = self.quillctl("__complete", "powershell", input=b"quillctl create --i")
        self.assertTrue(r.out.startswith("--it\tParameterName\tInteractive mode \\u2014 walks"),
                        r)
