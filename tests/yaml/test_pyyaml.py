"""Our YAML reader and writer against PyYAML (Debian's python3-yaml), on a
corpus of kubeconfig shapes.

yaml_check (YAML_CHECK_BIN, else build-test/yaml_check) prints the tree our
reader reads, with every scalar as text marked plain or quoted, and what our
writer writes for it. Here each plain scalar is resolved the way
PyYAML resolves a plain scalar (its resolver picks the type from the text,
its safe constructor builds the value); quoted ones stay text. So the trees
compare value for value with yaml.safe_load's, in order.

- corpus/: files both read; the trees must be equal, and PyYAML must read
  our writer's text as the same tree (and so must we).
- refused/: files we refuse, with the line and the reason below; PyYAML may
  read some of them (anchors, tags, complex keys, ...), which is expected.
- Nothing PyYAML rejects may be read by us.
"""

import glob
import json
import math
import os
import subprocess
import tempfile
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
YAML_CHECK = os.environ.get("YAML_CHECK_BIN") or os.path.join(
    HERE, "..", "..", "build-test", "yaml_check")

# File in refused/ -> (line, part of the reason).
REFUSALS = {
    "alias.yaml": (11, "aliases"),
    "anchors-and-merge.yaml": (5, "anchors"),
    "complex-key.yaml": (4, "complex keys"),
    "control-character.yaml": (3, "control character"),
    "directive.yaml": (1, "directives"),
    "duplicate-keys.yaml": (5, "duplicate key (first at line 3)"),
    "flow-sequence-pair.yaml": (3, "needs braces"),
    "latin1.yaml": (3, "not valid UTF-8"),
    "plain-merge-key.yaml": (4, "'<<'"),
    "quoted-not-indented.yaml": (4, "not indented enough"),
    "tab-indentation.yaml": (6, "tab used for indentation"),
    "tags.yaml": (6, "tags"),
    "two-documents.yaml": (4, "several documents"),
    "unclosed-flow.yaml": (4, "never ends"),
    "value-after-value.yaml": (4, "indented under a plain value"),
}

# Small texts at the edges of the syntax: each is either read by both alike
# or refused by us.
SNIPPETS = [
    "a: b\n  c\n\n  d\n",
    "a: b\n  - c\n",
    "- a\n b\n",
    "a:\n- b\n  c\n",
    "a: 'x\n\n\n  y'\n",
    "a: \"x \\\n  y\"\n",
    "a: \"x\\\n\n  y\"\n",
    "a: 'x  \n\n   y  '\n",
    "a: \"\\N\\L\\P\\_\\ \\e\\a\\v\\0\\/\"\n",
    "a: >\n  x\n   \n  y\n",
    "a: >\n  x\n    y\n  z\n",
    "a: >\n\n  x\n\n\n  y\n\n",
    "a: |-\n  x\n   \n\n",
    "a: |+\n  x\n   \n\n",
    "a: >+\n\n",
    "a: |2\n   x\n",
    "a: |\nb: 1\n",
    "- |\n x\n- y\n",
    "a: |\n  x\n\t\n",
    "a: |\n  \n   \n  x\n",
    "a\n---x\n",
    "--- x\n...\n",
    "---\n...\n",
    "...\n",
    "a: [b:c, {d: e}, -f, 'g', ]\n",
    "a: {b: c d, e}\n",
    "{\"a\":1, 'b':2}\n",
    "{a:1}\n",
    "{a:}\n",
    "[a:]\n",
    "a: {x: B:? y}\n",
    "a: [b,\nc]\n",
    "a: 'x'#c\n",
    "a: b #c\nd: e#f\n",
    "a:\tb\n",
    "key: value\n---\n",
    "a: <<\n",
    "a: 12:30\nb: 0o17\nc: 1e3\nd: 0b101\ne: 0777\nf: 09\ng: 1:20:30.5\n",
    "a: y\nb: n\nc: on\nd: nULL\ne: .NaN\nf: -.inf\ng: 1_000\n",
    "a: \"\\ud800\"\n",
    "a: \"\\U00110000\"\n",
    "- a: 1\n b: 2\n",
    "-\n-\n- # c\n  x\n",
    "  a: 1\n  b:\n     - c\n",
    "\ufeffa: 1\n",
    "a: b\ufeffc\n",
    "a: '\u2028'\n",
]


def resolve_plain(text):
    """The value PyYAML gives a plain scalar with this text."""
    loader = yaml.SafeLoader("")
    try:
        tag = loader.resolve(yaml.ScalarNode, text, (True, False))
        return loader.construct_object(yaml.ScalarNode(tag, text), deep=True)
    finally:
        loader.dispose()


def to_python(tree):
    if "plain" in tree:
        return resolve_plain(tree["plain"])
    if "quoted" in tree:
        return tree["quoted"]
    if "seq" in tree:
        return [to_python(item) for item in tree["seq"]]
    return {to_python(key): to_python(value) for key, value in tree["map"]}


def same(a, b):
    """Equal values of the same types, mappings in the same order."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def ours(paths):
    """For each file, {"tree": ..., "written": ...} or {"refusal": ...}."""
    if not paths:
        return []
    proc = subprocess.run([YAML_CHECK, *paths], capture_output=True, check=False)
    if proc.returncode != 0:
        raise AssertionError(f"yaml_check failed: {proc.stderr.decode()}")
    results = [json.loads(line) for line in proc.stdout.decode("utf-8").split("\n")[:-1]]
    assert len(results) == len(paths)
    return results


def pyyaml(data):
    """PyYAML's value of the bytes, or None and the error."""
    try:
        return yaml.safe_load(data.decode("utf-8")), None
    except (yaml.YAMLError, ValueError) as error:
        return None, error


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def files(folder):
    return sorted(glob.glob(os.path.join(HERE, folder, "*.yaml")))


class PyYamlTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def write_tmp(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def snippet_files(self):
        return [self.write_tmp(f"snippet{number}.yaml", text.encode("utf-8"))
                for number, text in enumerate(SNIPPETS)]

    def check_read_alike(self, paths):
        """Both read each file as the same tree, and PyYAML (and we) read our
        writer's text as that tree again; writing that gives the same text."""
        results = ours(paths)
        written_paths = []
        for number, (path, result) in enumerate(zip(paths, results)):
            with self.subTest(os.path.basename(path), step="read"):
                expected, error = pyyaml(read_bytes(path))
                self.assertIsNone(error, "PyYAML refuses it")
                self.assertNotIn("refusal", result)
                self.assertTrue(same(to_python(result["tree"]), expected),
                                f"{to_python(result['tree'])!r}\n!=\n{expected!r}")
                written = result["written"]
                back, error = pyyaml(written.encode("utf-8"))
                self.assertIsNone(error, f"PyYAML refuses what we wrote:\n{written}")
                self.assertTrue(same(back, expected), f"written as:\n{written}")
            written_paths.append(self.write_tmp(f"written{number}.yaml", written.encode("utf-8")))
        for path, result, again in zip(paths, results, ours(written_paths)):
            with self.subTest(os.path.basename(path), step="read back"):
                self.assertNotIn("refusal", again, f"we refuse what we wrote:\n{result['written']}")
                self.assertTrue(same(to_python(again["tree"]), to_python(result["tree"])))
                self.assertEqual(again["written"], result["written"])

    def test_corpus_reads_as_pyyaml_reads_it_and_writes_back(self):
        corpus = files("corpus")
        self.assertGreater(len(corpus), 10)
        self.check_read_alike(corpus)

    def test_refused_files_name_the_line_and_the_reason(self):
        refused = files("refused")
        self.assertEqual(sorted(os.path.basename(p) for p in refused), sorted(REFUSALS))
        for path, result in zip(refused, ours(refused)):
            line, reason = REFUSALS[os.path.basename(path)]
            with self.subTest(os.path.basename(path)):
                self.assertIn("refusal", result, "it was read")
                self.assertTrue(result["refusal"].startswith(f"line {line}: "), result["refusal"])
                self.assertIn(reason, result["refusal"])

    def test_snippets_read_alike_or_are_refused(self):
        paths = self.snippet_files()
        read = [path for path, result in zip(paths, ours(paths)) if "tree" in result]
        self.assertGreater(len(read), len(paths) // 2)
        self.check_read_alike(read)

    def test_never_reads_what_pyyaml_rejects(self):
        paths = files("corpus") + files("refused") + self.snippet_files()
        rejected = 0
        for path, result in zip(paths, ours(paths)):
            _, error = pyyaml(read_bytes(path))
            if error is None:
                continue
            rejected += 1
            with self.subTest(os.path.basename(path)):
                self.assertIn("refusal", result, f"PyYAML rejects it ({error}) but we read it")
        self.assertGreater(rejected, 10)


if __name__ == "__main__":
    unittest.main()
