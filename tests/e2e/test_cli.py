"""The command line of the real binary: streams, statuses and texts."""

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


if __name__ == "__main__":
    unittest.main()
