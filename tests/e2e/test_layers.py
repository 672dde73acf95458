"""The two guards of the layers: scripts/check-layers on small trees of its
own (an upward include, a layer named that no include uses, an include of a
layer the line does not name, a README that differs, test support included
by the product, a namespace that is not its folder's), and the compiler of
the test build refusing an upward include through the include roots."""

import os
import subprocess
import sys
import tempfile
import unittest

from harness import QUILLCTL, WINDOWS

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check-layers")

LAYERS = """\
# comment
low                # the bottom
mid    low         # in the middle
top    low mid     # the top
"""


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


class CheckLayersTest(unittest.TestCase):
    def check(self, files, layers=LAYERS, readme=None):
        with tempfile.TemporaryDirectory() as root:
            write(root, "layers.txt", layers)
            listed = "".join(line + "\n" for line in layers.splitlines()
                             if line.strip() and not line.startswith("#"))
            write(root, "README.md", readme if readme is not None else "```\n" + listed + "```\n")
            for path, text in files.items():
                write(root, path, text)
            r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True,
                               timeout=60)
            return r.returncode, r.stdout

    # Each layer's files include exactly what its line names.
    TRUE = {
        "low/a.h": "#pragma once\n",
        "mid/b.h": '#include "low/a.h"\n',
        "top/c.cc": '#include "low/a.h"\n#include "mid/b.h"\n#include "top/d.h"\n',
        "top/d.h": "",
    }

    def test_each_fault_is_named_with_its_place(self):
        cases = [
            ("the true graph", {}, LAYERS, None, 0, []),
            ("an upward include", {"low/a.h": '#include "mid/b.h"\n'}, LAYERS, None, 1,
             ["low/a.h:1: low includes mid, a layer above or beside it"]),
            ("a layer named that nothing includes", {"top/c.cc": '#include "mid/b.h"\n'}, LAYERS,
             None, 1, ["layers.txt:4: top stands on low, but no file of top includes it"]),
            ("a layer reached only through another",
             {"mid/b.h": '#include "low/a.h"\n'}, LAYERS.replace("top    low mid", "top    mid"),
             None, 1, ["top/c.cc:1: top includes low, which its line in layers.txt does not name"]),
            ("a README that differs", {}, LAYERS, "```\nlow\n```\n", 1,
             ["README.md: its list of layers differs from layers.txt"]),
            ("test support included by tests and test support",
             {"low/testing/fake.h": '#include "low/a.h"\n',
              "mid/testing/fake.h": '#include "low/testing/fake.h"\n#include "mid/b.h"\n',
              "mid/b_test.cc": '#include "mid/testing/fake.h"\n'}, LAYERS, None, 0, []),
            ("test support included by the product",
             {"low/testing/fake.h": "", "top/d.h": '#include "low/testing/fake.h"\n'}, LAYERS,
             None, 1, ["top/d.h:1: top includes the test support low/testing/fake.h, which only "
                       "tests may include"]),
            ("each layer's names in quill::<layer>, a lower layer's declared ahead",
             {"mid/b.h": '#include "low/a.h"\nnamespace quill::low {\nclass A;\n}\n'
                         'namespace quill::mid {\nnamespace {\n}\n}  // namespace quill::mid\n'},
             LAYERS, None, 0, []),
            ("a namespace of another folder, of a layer above, or outside quill",
             {"low/a.h": "namespace quill::mid {\n}\n",
              "mid/b.h": '#include "low/a.h"\nnamespace quill {\n}\nnamespace clients {\n}\n'},
             LAYERS, None, 1,
             ["low/a.h:1: namespace quill::mid in low/, whose names belong in quill::low",
              "mid/b.h:2: namespace quill in mid/", "mid/b.h:4: namespace clients in mid/"]),
        ]
        for name, changed, layers, readme, status, faults in cases:
            with self.subTest(name):
                files = dict(self.TRUE)
                files.update(changed)
                code, out = self.check(files, layers, readme)
                self.assertEqual(code, status, out)
                for fault in faults:
                    self.assertIn(fault, out)

    def test_the_projects_own_tree_passes(self):
        r = subprocess.run([sys.executable, CHECK], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)


@unittest.skipIf(WINDOWS, "the include roots are checked by the Linux build")
class CompilerRefusalTest(unittest.TestCase):
    def test_an_upward_include_does_not_compile(self):
        build = os.path.dirname(QUILLCTL)
        roots = os.path.join(build, "include")
        if not os.path.isdir(os.path.join(roots, "cli")):
            self.skipTest(f"no include roots in {build}")
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "upward.cc")
            with open(source, "w", encoding="utf-8") as f:
                f.write('#include "notify/events.h"\n')
            # cli sees its own root and those of the layers it stands on.
            flags = [f"-I{os.path.join(roots, layer)}" for layer in ("cli", "base")]
            r = subprocess.run(["c++", "-std=c++20", "-fsyntax-only", *flags, source],
                               capture_output=True, text=True, timeout=120)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("notify/events.h: No such file or directory", r.stderr)


if __name__ == "__main__":
    unittest.main()
