/*
 * Pins down how read_yaml, write_yaml and same_yaml behave, mostly through tables whose rows pair
 * an input with the exact result or refusal expected. Accepted text goes through read_ok into a
 * tree, and show turns that tree into one string, so a single comparison covers structure, text,
 * order and quoting. Refused text goes to read_yaml directly, and the line and a fragment of the
 * reason are checked. The writer is checked both against exact output and by reading its output
 * back, where same_yaml decides whether anything that matters was lost. The tests share only
 * constant data and can run in any order.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text_forms.h"

namespace quill::base {
namespace {

// A compact form of a tree: plain scalars as they are, quoted ones (and
// block scalars) in the debug form of text, {k: v, ...} and [a, ...].
std::string show(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::kScalar:
      // Quotes in the result stand for the `quoted` flag, not for the quote characters of the
      // source: `'1'`, `"1"` and a block scalar holding 1 would all show as `"1"`, while a plain 1
      // shows bare. An empty plain scalar shows as nothing at all.
      return node.quoted ? base::quoted(node.text) : node.text;
    case YamlNode::Kind::kMapping: {
      std::string out = "{";
      for (const YamlEntry& entry : node.entries) {
        // Only the opening brace is there before the first pair, and a pair adds at least `: `, so
        // a length above 1 means a pair came before, even one with an empty key and value.
        if (out.size() > 1) out += ", ";
        out += show(entry.key) + ": " + show(entry.value);
      }
      return out + "}";
    }
    case YamlNode::Kind::kSequence: {
      std::string out = "[";
      for (const YamlNode& item : node.items) {
        if (out.size() > 1) out += ", ";
        out += show(item);
      }
      return out + "]";
    }
  }
  // The cases above return for each of the three kinds; this return only serves a function that
  // must end with a value.
  return {};
}

// Reads text that the test expects to be accepted. A refusal is recorded with ADD_FAILURE, since
// the ASSERT macros return without a value and so cannot stand in a function that returns a node.
// The caller then goes on with a default node, an empty plain scalar, so a test that indexes into
// the result must first assert its shape. A row expecting an empty string still fails on a
// refusal, through the recorded failure.
YamlNode read_ok(std::string_view text) {
  auto read = read_yaml(text);
  if (!read) {
    ADD_FAILURE() << "refused " << base::quoted(text) << ": " << read.error().message;
    return {};
  }
  return *read;
}

// What kubectl writes, exactly.
constexpr std::string_view kKubeconfig =
    "apiVersion: v1\n"
    "clusters:\n"
    "- cluster:\n"
    "    certificate-authority-data: LS0tLS1CRUdJTi==\n"
    "    server: https://10.0.0.1:6443\n"
    "  name: pr-42\n"
    "contexts:\n"
    "- context:\n"
    "    cluster: pr-42\n"
    "    user: pr-42-admin\n"
    "  name: pr-42\n"
    "current-context: pr-42\n"
    "kind: Config\n"
    "preferences: {}\n"
    "users:\n"
    "- name: pr-42-admin\n"
    "  user:\n"
    "    exec:\n"
    "      apiVersion: client.authentication.k8s.io/v1beta1\n"
    "      args:\n"
    "      - --cluster\n"
    "      - pr-42\n"
    "      command: C:\\Program Files\\quill\\auth.exe\n"
    "      env: null\n"
    "      interactiveMode: IfAvailable\n"
    "      provideClusterInfo: false\n";

// Rows compare against the form show gives, where empty values leave gaps: `-` and `- # nothing`
// end the outer sequence as `, , ]`, and `{x, y: }` becomes `{x: , y: }`. Expected text passes
// through two layers of escaping, C++ and show, so the single-quoted `\n`, which YAML keeps as a
// backslash and an n, appears in the source as `\\\\n`.
TEST(YamlReadTest, ReadsWhatKubeconfigsHold) {
  static const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      // Plain text is kept as written; quotes and block scalars mark text.
      {"a: true\nb: \"true\"\nc: '1'\nd: 1\ne: ~\nf:\ng: |\n  true\n",
       "{a: true, b: \"true\", c: \"1\", d: 1, e: ~, f: , g: \"true\\n\"}"},
      {"server: https://h:6443/x?y=1#frag\npath: C:\\Users\\me\\.kube\\config\n",
       "{server: https://h:6443/x?y=1#frag, path: C:\\Users\\me\\.kube\\config}"},
      {"a: b # comment\n# whole line\nc: d#not-a-comment\n", "{a: b, c: d#not-a-comment}"},
      {"'quoted key': 1\n\"k\\u00e9y\" : 2\n", "{\"quoted key\": 1, \"k\xc3\xa9y\": 2}"},
      // Sequences: kubectl's (at the key's indentation), indented, compact.
      {"a:\n- x\n- y\nb:\n  - z\n", "{a: [x, y], b: [z]}"},
      {"- - a\n  - b\n- c: 1\n  d: 2\n-\n- # nothing\n", "[[a, b], {c: 1, d: 2}, , ]"},
      {"  a: 1\n  b:\n     c: 2\n", "{a: 1, b: {c: 2}}"},
      // Flow collections, JSON included.
      {"a: {b: [1, \"2\", '3'], c: {}}\nd: []\ne: [x, ]\n",
       "{a: {b: [1, \"2\", \"3\"], c: {}}, d: [], e: [x]}"},
      {"{\"apiVersion\":\"v1\",\"clusters\":[{\"name\":\"a\"}],\n \"k\": {x, y: }}\n",
       "{\"apiVersion\": \"v1\", \"clusters\": [{\"name\": \"a\"}], \"k\": {x: , y: }}"},
      {"a: [b:c, -d]\n", "{a: [b:c, -d]}"},
      {"a: [1,\n  2, # two\n\n  3]\n", "{a: [1, 2, 3]}"},
      // Escapes of double quotes; single quotes double their quote.
      {"a: \"\\n\\t\\\\\\\"\\/\\x41\\u00e9\\U0001F600\\0\\e\\ \\_\"\n",
       "{a: \"\\n\\t\\\\\\\"/A\xc3\xa9\xf0\x9f\x98\x80\\0\\u{1b} \xc2\xa0\"}"},
      {"a: 'it''s \\n'\n", "{a: \"it's \\\\n\"}"},
      // Quoted text folds: a line break becomes a space, an empty line a
      // line break; an escaped line break disappears.
      {"a: 'one  \n   two\n\n   three'\n", "{a: \"one two\\nthree\"}"},
      {"a: \"one \\\n    two\\\n    \\ three\"\n", "{a: \"one two three\"}"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails; the streamed input
  // tells which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(show(read_ok(c.input)), c.expected) << c.input;
  }
}

// The sign after `|` or `>` decides what becomes of the final line breaks: none keeps one, `-`
// drops them, `+` keeps them all, so `|+` over `x` and two empty lines yields x and three breaks.
// A digit fixes the indentation to remove relative to the parent: under `|2`, a line indented by
// three keeps one space. In folded text the breaks around a more indented line stay, as `kept`
// shows.
TEST(YamlReadTest, FoldsPlainTextAndBlockScalars) {
  static const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"a: one\n  two\n\n  three\nb: x\n", "{a: one two\nthree, b: x}"},
      {"- a\n b\n", "[a b]"},
      {"a: |\n  line 1\n    indented\n\n  line 3\n\n\nb: 1\n",
       "{a: \"line 1\\n  indented\\n\\nline 3\\n\", b: 1}"},
      {"a: |-\n  x\n\n", "{a: \"x\"}"},
      {"a: |+\n  x\n\n\nb: 1\n", "{a: \"x\\n\\n\\n\", b: 1}"},
      {"a: >\n  folded\n  text\n\n  next\n    kept\n  last\n",
       "{a: \"folded text\\nnext\\n  kept\\nlast\\n\"}"},
      {"a: >-\n\n  x\n  y\n", "{a: \"\\nx y\"}"},
      {"a: |2\n   one\n  two\n", "{a: \" one\\ntwo\\n\"}"},
      {"- |1-\n  x\n", "[\" x\"]"},
      {"a: | # comment\n  # not a comment\n", "{a: \"# not a comment\\n\"}"},
      {"a: |\n  tab\there\n", "{a: \"tab\\there\\n\"}"},
      {"a: |\nb: 1\n", "{a: \"\", b: 1}"},
      {"a: >+\n\n", "{a: \"\\n\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(read_ok(c.input)), c.expected) << c.input;
  }
}

// An expected empty string stands for the empty plain scalar that an empty document reads as. The
// row with the byte order mark is split into two literals because a hexadecimal escape takes in
// all hex digits that follow, and the `a` of `a: 1` is one. The row with CRLF shows that the pair
// counts as one line break: the quoted x and y fold to `x y`.
TEST(YamlReadTest, DocumentsAndLineEndings) {
  static const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"# only a comment\n\n", ""},
      {"---\n", ""},
      {"--- # start\n...\n", ""},
      {"---\na: 1\n...\n# after\n", "{a: 1}"},
      {"--- text\n", "text"},
      {"--- |\n  block\n", "\"block\\n\""},
      {"\xef\xbb\xbf"
       "a: 1\n",
       "{a: 1}"},
      {"a: 1\r\nb:\r\n- 'x\r\n  y'\r\nc: |\r\n  z\r\n", "{a: 1, b: [\"x y\"], c: \"z\\n\"}"},
      {"a: 1", "{a: 1}"},
      {"plain\n  more\n", "plain more"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(read_ok(c.input)), c.expected) << base::quoted(c.input);
}

TEST(YamlReadTest, RefusesWhatItDoesNotReadWithTheLine) {
  static const struct {
    std::string_view input;
    int line;
    std::string_view reason;
  } cases[] = {
      {"a: &anchor 1\n", 1, "anchors"},
      {"a: 1\nb: *anchor\n", 2, "aliases"},
      {"a: !!str 1\n", 1, "tags"},
      {"a: !local x\n", 1, "tags"},
      {"%YAML 1.2\n---\na: 1\n", 1, "directives"},
      {"a: 1\n---\nb: 2\n", 2, "several documents"},
      {"a: 1\n...\nb: 2\n", 3, "several documents"},
      {"...\n", 1, "no document"},
      {"a: 1\nb: 2\na: 3\n", 3, "duplicate key (first at line 1)"},
      {"a: 1\n\"a\": 2\n", 2, "duplicate key"},
      {"m: {x: 1,\n  x: 2}\n", 2, "duplicate key"},
      {"? a\n: b\n", 1, "complex keys"},
      {"[a, b]: c\n", 1, "complex keys"},
      {"{a: 1, [b]: 2}\n", 1, "complex keys"},
      {"a:\n\tb: 1\n", 2, "tab used for indentation"},
      {"a: 1\n  \t\nb: 2\n", 2, "tab used for indentation"},
      {"a:\tb\n", 1, "tab outside"},
      {"a: b\tc\n", 1, "tab in plain text"},
      {"a: b: c\n", 1, "second ': '"},
      {"a: - b\n", 1, "sequence cannot start on the line of its key"},
      {"a: 1\n  b: 2\n", 2, "indented under a plain value"},
      {"a:\n  b: 1\n c: 2\n", 3, "unexpected indentation"},
      {"a: 1\n- b\n", 2, "sequence entry where a key was expected"},
      {"- a\nb: 1\n", 2, "unexpected text after the document"},
      {"a: b\nc\n", 2, "expected a key"},
      {"a: 'x'y\n", 1, "unexpected text after the quoted text"},
      {"a: 'x'#c\n", 1, "separated"},
      {"a: [x] y\n", 1, "unexpected text after a flow collection"},
      {"a:\n  b: 'never\n   ends\n", 2, "never ends"},
      {"a: \"x\n\n", 1, "never ends"},
      {"a: [1, 2\n", 1, "never ends"},
      {"a: [1,, 2]\n", 1, "cannot start with ','"},
      {"a: [b: c]\n", 1, "needs braces"},
      {"a: [1,\n2]\n", 2, "not indented enough"},
      {"a: 'x\ny'\n", 2, "not indented enough"},
      {"'x\n---\ny'\n", 2, "document marker"},
      {"a: \"\\q\"\n", 1, "unknown escape"},
      {"a: \"\\x4\"\n", 1, "hexadecimal"},
      {"a: \"\\ud800\"\n", 1, "does not exist"},
      {"a: \"\\U00110000\"\n", 1, "does not exist"},
      {"a: |0\n  x\n", 1, "1 to 9"},
      {"a: |x\n", 1, "block scalar's indicator"},
      {"a: |\n\n   \n  x\n", 4, "indented more than its first line"},
      {"--- |2\n  x\n", 1, "top of the document"},
      {"a: <<\n", 1, "'<<'"},
      {"<<: {a: 1}\n", 1, "'<<'"},
      {"a: =\n", 1, "'='"},
      {"a: @x\n", 1, "cannot start with '@'"},
      {"a:\n  %x: 1\n", 2, "cannot start with '%'"},
      {": x\n", 1, "no key"},
      {"a: 1\nb: \xff\n", 2, "not valid UTF-8"},
      {"a: 1\n\nb: \"\x01\"\n", 3, "control character"},
      {"a: x\xc2\x85y\n", 1, "control character"},
      {"a: x\xe2\x80\xa8y\n", 1, "control character"},
      {"a: 1\rb: 2\n", 1, "carriage return"},
  };
  for (const auto& c : cases) {
    auto read = read_yaml(c.input);
    // This has to end the test, since a successful read has no error for the lines below to look
    // at. The streamed message is evaluated only on failure, so `*read` is not touched when the
    // read was refused as expected.
    ASSERT_FALSE(read) << base::quoted(c.input) << " read as " << show(*read);
    const YamlError& error = read.error();
    EXPECT_EQ(error.line, c.line) << base::quoted(c.input) << ": " << error.message;
    // The message carries the line a second time, in its text, so the two must agree. Each row
    // here names a line of 1 or more; the refusal without a line is covered by the size row of the
    // next test.
    EXPECT_TRUE(error.message.starts_with("line " + std::to_string(c.line) + ": "))
        << error.message;
    // Rows hold only a fragment of the reason, so the rest of a message can be reworded without
    // touching the table.
    EXPECT_NE(error.message.find(c.reason), std::string::npos)
        << base::quoted(c.input) << ": " << error.message;
  }
}

TEST(YamlReadTest, BoundsHostileInput) {
  // One level too many, with the brackets balanced so that depth is the only fault.
  const std::string deep_flow =
      std::string(kYamlMaxDepth + 1, '[') + std::string(kYamlMaxDepth + 1, ']');
  std::string deep_block;
  for (int i = 0; i <= kYamlMaxDepth; ++i)
    deep_block += std::string(i, ' ') + "k:\n";
  // One space deeper than the last key, which makes `v` that key's value.
  deep_block += std::string(kYamlMaxDepth + 1, ' ') + "v\n";
  std::string deep_sequence;
  for (int i = 0; i <= kYamlMaxDepth; ++i)
    deep_sequence += "- ";
  const std::string long_key = std::string(kYamlMaxKeyLength + 1, 'k') + ": v\n";
  // The loop runs to kYamlMaxNodes inclusive and so writes 250001 items. The comma after the last
  // one adds no item, as with `[x, ]`.
  std::string many_items = "[";
  for (std::size_t i = 0; i <= kYamlMaxNodes; ++i)
    many_items += "1,";
  many_items += "]";

  // Not static, unlike the other tables, because the inputs are built at run time. Each row has a
  // name to print on failure, as the inputs themselves run up to 16 MiB. The size row is one long
  // comment, which would be acceptable but for its length, and its line is 0 because the whole
  // text is at fault.
  const struct {
    std::string name;
    std::string input;
    int line;
    std::string_view reason;
  } cases[] = {
      {"flow", deep_flow, 1, "nested deeper than 64"},
      {"block", deep_block, kYamlMaxDepth + 1, "nested deeper than 64"},
      {"sequence", deep_sequence, 1, "nested deeper than 64"},
      {"key", long_key, 1, "key longer than 1000"},
      {"items", many_items, 1, "more than 250000 keys, values and items"},
      {"size", std::string(kYamlMaxSize + 1, '#'), 0, "larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    auto read = read_yaml(c.input);
    ASSERT_FALSE(read) << c.name;
    const YamlError& error = read.error();
    EXPECT_EQ(error.line, c.line) << c.name;
    EXPECT_NE(error.message.find(c.reason), std::string::npos) << c.name << ": " << error.message;
  }
  // Just within the bounds.
  EXPECT_EQ(read_ok(std::string(kYamlMaxDepth, '[') + std::string(kYamlMaxDepth, ']')).kind,
            YamlNode::Kind::kSequence);
  // The limit is inclusive: 1000 characters pass, while the 1001 of `long_key` are refused.
  EXPECT_EQ(read_ok(std::string(kYamlMaxKeyLength, 'k') + ": v\n").entries.size(), 1u);
}

TEST(YamlReadTest, NodesKnowTheirLines) {
  const YamlNode config = read_ok(kKubeconfig);
  ASSERT_EQ(config.kind, YamlNode::Kind::kMapping);
  const YamlNode* clusters = config.find("clusters");
  ASSERT_NE(clusters, nullptr);
  EXPECT_EQ(clusters->line, 3);
  ASSERT_EQ(clusters->items.size(), 1u);
  EXPECT_EQ(clusters->items[0].find("name")->line, 6);
  const YamlNode* exec = config.find("users")->items[0].find("user")->find("exec");
  ASSERT_NE(exec, nullptr);
  // Backslashes in plain text are ordinary characters; the doubled ones here are C++ escapes.
  EXPECT_EQ(exec->find("command")->text, "C:\\Program Files\\quill\\auth.exe");
  EXPECT_TRUE(exec->find("env")->is_null());
  EXPECT_FALSE(exec->find("provideClusterInfo")->is_null());
  EXPECT_EQ(config.find("missing"), nullptr);
  // `kind` holds a scalar, and looking up a key in a node that is no mapping gives null rather
  // than a failure.
  EXPECT_EQ(config.find("kind")->find("x"), nullptr);
}

TEST(YamlWriteTest, WritesBlockStyleAsKubectlDoes) {
  // kubectl's own layout comes back byte for byte.
  EXPECT_EQ(write_yaml(read_ok(kKubeconfig)), kKubeconfig);

  // The tree keeps no comments, folding or flow style, so these are normalised away. A nested
  // sequence starts on its parent's dash line, giving `- - 2` with the next item two spaces
  // further in than the outer dash. An empty plain value leaves `a:` or `-` with no trailing
  // space.
  static const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"{a: {b: [1, [2, 3], {c: d, e: []}]}, f: {}}\n",
       "a:\n  b:\n  - 1\n  - - 2\n    - 3\n  - c: d\n    e: []\nf: {}\n"},
      {"- {}\n- []\n-\n- ~\n", "- {}\n- []\n-\n- ~\n"},
      {"a:\n", "a:\n"},
      {"", ""},
      {"{}", "{}\n"},
      {"[]", "[]\n"},
      {"--- x\n", "x\n"},
      {"# comments go\na: 1 # too\n", "a: 1\n"},
      {"a: |\n  x\n  y\n", "a: \"x\\ny\\n\"\n"},
      {"a: 'one\n\n  two'\n", "a: \"one\\ntwo\"\n"},
      {"a: plain\n  folded\n", "a: plain folded\n"},
      {"\"k\": \"v\"\n", "k: v\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_yaml(read_ok(c.input)), c.expected) << c.input;
}

// Double quotes are the usual choice; single quotes appear where double ones would need escapes,
// as for `"x"` or a path with a leading space. A tab inside double quotes is written as it is,
// while the other control characters shown are escaped. The text with a NUL is built with an
// explicit length of 7, as it would otherwise end after `nul`.
TEST(YamlWriteTest, QuotesWhatWouldReadBackDifferently) {
  static const struct {
    YamlNode node;
    std::string_view expected;
  } cases[] = {
      {YamlNode::quoted_text("text"), "text"},
      {YamlNode::quoted_text(""), "\"\""},
      {YamlNode::quoted_text(" lead"), "\" lead\""},
      {YamlNode::quoted_text("trail "), "\"trail \""},
      {YamlNode::quoted_text("a: b"), "\"a: b\""},
      {YamlNode::quoted_text("a:b"), "a:b"},
      {YamlNode::quoted_text("ends:"), "\"ends:\""},
      {YamlNode::quoted_text("a #b"), "\"a #b\""},
      {YamlNode::quoted_text("a#b"), "a#b"},
      {YamlNode::quoted_text("#x"), "\"#x\""},
      {YamlNode::quoted_text("- x"), "\"- x\""},
      {YamlNode::quoted_text("-"), "\"-\""},
      {YamlNode::quoted_text("--flag"), "--flag"},
      {YamlNode::quoted_text("&x"), "\"&x\""},
      {YamlNode::quoted_text("*x"), "\"*x\""},
      {YamlNode::quoted_text("!x"), "\"!x\""},
      {YamlNode::quoted_text("%x"), "\"%x\""},
      {YamlNode::quoted_text("@x"), "\"@x\""},
      {YamlNode::quoted_text("{x}"), "\"{x}\""},
      {YamlNode::quoted_text("[x]"), "\"[x]\""},
      {YamlNode::quoted_text("|x"), "\"|x\""},
      {YamlNode::quoted_text("---"), "\"---\""},
      {YamlNode::quoted_text("... x"), "\"... x\""},
      {YamlNode::quoted_text("true"), "\"true\""},
      {YamlNode::quoted_text("False"), "\"False\""},
      {YamlNode::quoted_text("yes"), "\"yes\""},
      {YamlNode::quoted_text("off"), "\"off\""},
      {YamlNode::quoted_text("y"), "\"y\""},
      {YamlNode::quoted_text("null"), "\"null\""},
      {YamlNode::quoted_text("~"), "\"~\""},
      {YamlNode::quoted_text("123"), "\"123\""},
      {YamlNode::quoted_text("-1.5"), "\"-1.5\""},
      {YamlNode::quoted_text(".5"), "\".5\""},
      {YamlNode::quoted_text(".inf"), "\".inf\""},
      {YamlNode::quoted_text("0x1F"), "\"0x1F\""},
      {YamlNode::quoted_text("2024-01-01"), "\"2024-01-01\""},
      {YamlNode::quoted_text("<<"), "\"<<\""},
      {YamlNode::quoted_text("it's"), "it's"},
      {YamlNode::quoted_text("'x'"), "\"'x'\""},
      {YamlNode::quoted_text("\"x\""), "'\"x\"'"},
      {YamlNode::quoted_text(" C:\\Users\\me"), "' C:\\Users\\me'"},
      {YamlNode::quoted_text("C:\\Users\\me"), "C:\\Users\\me"},
      {YamlNode::quoted_text("caf\xc3\xa9 \xe2\x9c\x85"), "caf\xc3\xa9 \xe2\x9c\x85"},
      {YamlNode::quoted_text("line\nbreak\r\n"), "\"line\\nbreak\\r\\n\""},
      {YamlNode::quoted_text("tab\there"), "\"tab\there\""},
      {YamlNode::quoted_text(std::string("nul\0\x01\x1b\x7f", 7)), "\"nul\\0\\x01\\e\\x7F\""},
      {YamlNode::quoted_text("\xc2\x85\xe2\x80\xa8\xef\xbb\xbf"), "\"\\N\\L\\uFEFF\""},
      {YamlNode::quoted_text("bad\xff"), "\"bad\xef\xbf\xbd\""},
      {YamlNode::plain("true"), "true"},
      {YamlNode::plain("123"), "123"},
      {YamlNode::plain("a\nb"), "\"a\\nb\""},
  };
  for (const auto& c : cases) {
    YamlNode document = YamlNode::mapping();
    document.entries.push_back({YamlNode::plain("k"), c.node});
    // The key `k` needs no quotes, so whatever follows `k: ` is the writer's choice for the node
    // under test.
    EXPECT_EQ(write_yaml(document), "k: " + std::string(c.expected) + "\n")
        << base::quoted(c.node.text);
    // As a key, too, with the same quoting.
    YamlNode keyed = YamlNode::mapping();
    // In key position the node is checked by reading it back, not by exact text: the quotes must
    // keep a key such as `a: b` from being split at its colon.
    keyed.entries.push_back({c.node, YamlNode::plain("v")});
    auto back = read_yaml(write_yaml(keyed));
    // Bytes that are not UTF-8 come out as U+FFFD, so `bad\xff` cannot read back as the same text
    // and is left out of this check.
    if (is_valid_utf8(c.node.text)) {
      ASSERT_TRUE(back) << write_yaml(keyed);
      // Exact equality would be too strict: the quoted `text` is written plain and comes back
      // plain, and the plain text with a line break comes back quoted.
      EXPECT_TRUE(same_yaml(*back, keyed)) << write_yaml(keyed);
    }
  }
}

TEST(YamlWriteTest, WhatIsWrittenReadsBackTheSame) {
  static const std::string_view inputs[] = {
      kKubeconfig,
      "a: 'true'\nb: '007'\nc: ''\nd: ' x '\ne: \"\\t\\x01\\u2029\"\nf: '#'\ng: \"'\\\"\"\n",
      "- - - x\n    - y\n  - {}\n- [a, {b: c}]\n",
      "\"k: 1\": v\n\"\": empty key\n'-': dash\n':x': colon\n\"a:\": b\n",
      "a: >\n  folded\n\n   more\n  end\n",
      "a: |-\n  \"quoted\" and 'single'\n   C:\\path\\\n",
      "--- \"top\\nlevel\"\n",
      "{x: [1, 2], y: z}",
  };
  for (std::string_view input : inputs) {
    const YamlNode tree = read_ok(input);
    const std::string written = write_yaml(tree);
    const YamlNode back = read_ok(written);
    // Compares trees rather than text, because the first writing may change the layout of the
    // input, turning block scalars into quoted text, for example.
    EXPECT_TRUE(same_yaml(back, tree)) << input << "\nwritten as\n" << written;
    // Once in the writer's own form, text must no longer change, so that rewriting a file without
    // a change to its content leaves its bytes alone.
    EXPECT_EQ(write_yaml(back), written) << "writing is stable";
  }
}

// The pairs with text in common show the rule: `abc` is text in either style, but a plain `1`,
// `true` or empty scalar is a number, a boolean or null to readers, and its quoted twin is text.
TEST(YamlSameTest, StyleMattersOnlyWhereReadersTellTheDifference) {
  static const struct {
    YamlNode a;
    YamlNode b;
    bool same;
  } cases[] = {
      {YamlNode::plain("abc"), YamlNode::quoted_text("abc"), true},
      {YamlNode::plain("1"), YamlNode::quoted_text("1"), false},
      {YamlNode::plain("true"), YamlNode::quoted_text("true"), false},
      {YamlNode::plain(""), YamlNode::quoted_text(""), false},
      {YamlNode::plain("a"), YamlNode::plain("b"), false},
      {YamlNode::mapping(), YamlNode::sequence(), false},
      {YamlNode::plain(""), YamlNode::mapping(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_yaml(c.a, c.b), c.same) << show(c.a) << " vs " << show(c.b);
    // No pair is exactly equal, not even the two forms of `abc` that same_yaml accepts, which
    // shows that `==` is the stricter of the two.
    EXPECT_EQ(c.a == c.b, false);
  }
  // Order matters, and keys compare like scalars.
  const YamlNode ab = read_ok("a: 1\nb: 2\n");
  EXPECT_FALSE(same_yaml(ab, read_ok("b: 2\na: 1\n")));
  EXPECT_TRUE(same_yaml(ab, read_ok("'a': 1\n\"b\": 2\n")));
  // The plain `2` is a number and `'2'` is text, so one value's style is enough to tell the
  // documents apart.
  EXPECT_FALSE(same_yaml(ab, read_ok("a: 1\nb: '2'\n")));
  EXPECT_FALSE(same_yaml(ab, read_ok("a: 1\n")));
  EXPECT_TRUE(ab == read_ok("{a: 1, b: 2}"));
}

}  // namespace
}  // namespace quill::base
