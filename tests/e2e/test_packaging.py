"""The licence as the project and its packages carry it: LICENSE at the root
is the Apache License 2.0 as Debian ships it, and the Debian package's
copyright file (made beside the program by the build) holds it whole."""

import os
import unittest

from harness import QUILLCTL, WINDOWS

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DEBIAN_TEXT = "/usr/share/common-licenses/Apache-2.0"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class LicenceTest(unittest.TestCase):
    @unittest.skipUnless(os.path.exists(DEBIAN_TEXT), "base-files' licence texts are not here")
    def test_the_licence_is_the_text_debian_ships(self):
        self.assertEqual(read(os.path.join(ROOT, "LICENSE")), read(DEBIAN_TEXT))

    @unittest.skipIf(WINDOWS, "the Windows zip takes LICENSE as it is")
    def test_the_debian_copyright_file_holds_the_licence_whole(self):
        text = read(os.path.join(os.path.dirname(QUILLCTL), "copyright"))
        header, _, licence = text.partition("\nLicense: Apache-2.0\n")
        self.assertTrue(header.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), text)
        self.assertIn("\nFiles: *\n", header)
        # Each line of the licence indented by one blank; a blank line as " .".
        lines = licence.rstrip("\n").split("\n")
        self.assertTrue(all(line.startswith(" ") for line in lines), lines)
        self.assertNotIn("", lines)
        unfolded = ["" if line == " ." else line[1:] for line in lines]
        original = [line.rstrip() if not line.strip() else line
                    for line in read(os.path.join(ROOT, "LICENSE")).strip("\n").split("\n")]
        self.assertEqual(unfolded, original)


if __name__ == "__main__":
    unittest.main()
