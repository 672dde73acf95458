// Written by hand: Debian has no YAML library for MinGW, and a file merged
// on Windows must read and write exactly as on Linux. The reader is a
// recursive descent over lines; it checks the text's characters first, so
// the parsing itself only ever meets printable text, tabs and line breaks.
#include "base/yaml.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/text_forms.h"

namespace quill::base {

YamlNode YamlNode::plain(std::string text) {
  YamlNode node;
  node.text = std::move(text);
  return node;
}

YamlNode YamlNode::quoted_text(std::string text) {
  YamlNode node;
  node.text = std::move(text);
  node.quoted = true;
  return node;
}

YamlNode YamlNode::mapping() {
  YamlNode node;
  node.kind = Kind::kMapping;
  return node;
}

YamlNode YamlNode::sequence() {
  YamlNode node;
  node.kind = Kind::kSequence;
  return node;
}

const YamlNode* YamlNode::find(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (const YamlEntry& entry : entries) {
    if (entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

YamlNode* YamlNode::find(std::string_view key) {
  return const_cast<YamlNode*>(std::as_const(*this).find(key));
}

bool YamlNode::is_null() const {
  return kind == Kind::kScalar && !quoted &&
         (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
}

bool operator==(const YamlNode& a, const YamlNode& b) {
  return a.kind == b.kind && a.text == b.text && a.quoted == b.quoted && a.entries == b.entries &&
         a.items == b.items;
}

bool operator==(const YamlEntry& a, const YamlEntry& b) {
  return a.key == b.key && a.value == b.value;
}

namespace {

bool is_blank_or_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0';
}

bool is_flow_indicator(char c) {
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

/// Code points that may not stand in the text as they are: they are
/// non-printable, or line breaks only some readers take as such (NEL, LS,
/// PS), or a byte order mark that some readers drop. Tabs and line feeds
/// are checked where they occur.
bool is_unwritable(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 ||
         c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

/// Texts a reader may take for something other than text when plain: null,
/// booleans (YAML 1.1's too, which some readers of kubeconfigs still use),
/// numbers, dates, infinities and the merge and value keys. A superset, so
/// a quoted text that needs its quotes always keeps them.
bool may_read_as_non_text(std::string_view text) {
  if (text.empty()) return true;
  if (text.find('\n') != std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 16> kWords = {
      "~", "null", "true", "false", "yes",   "no",   "on", "off",
      "y", "n",    ".inf", "+.inf", "-.inf", ".nan", "<<", "="};
  if (text.size() <= 5) {
    const std::string lower = ascii_lowercase(text);
    if (std::find(kWords.begin(), kWords.end(), lower) != kWords.end()) return true;
  }
  // Numbers: a digit first, after a sign, a point or both.
  std::size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (at < text.size() && text[at] == '.') ++at;
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

/// The escapes of one letter in double-quoted text. The writer uses the
/// first one of a code point, and only where the code point cannot stand
/// as it is.
struct Escape {
  char letter;
  char32_t code;
};
constexpr Escape kEscapes[] = {
    {'0', 0},    {'a', 0x07},  {'b', 0x08}, {'t', 0x09}, {'\t', 0x09},  {'n', 0x0A},
    {'v', 0x0B}, {'f', 0x0C},  {'r', 0x0D}, {'e', 0x1B}, {' ', ' '},    {'"', '"'},
    {'/', '/'},  {'\\', '\\'}, {'N', 0x85}, {'_', 0xA0}, {'L', 0x2028}, {'P', 0x2029},
};

/// Thrown inside the reader and caught by read_yaml: the first fault ends
/// the reading.
struct Refusal {
  int line;
  std::string message;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  YamlNode document();

 private:
  struct Mark {
    std::size_t pos;
    std::size_t line_start;
    int line;
  };

  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool at_end() const { return pos_ >= text_.size(); }
  bool at_break() const { return peek() == '\n' || peek() == '\r'; }
  bool at_line_end() const { return at_end() || at_break(); }
  int column() const { return static_cast<int>(pos_ - line_start_); }
  Mark mark() const { return {pos_, line_start_, line_}; }
  void restore(const Mark& m) {
    pos_ = m.pos;
    line_start_ = m.line_start;
    line_ = m.line;
  }
  void consume_break() {
    if (peek() == '\r') ++pos_;
    ++pos_;
    ++line_;
    line_start_ = pos_;
  }
  [[noreturn]] void refuse(std::string reason) const { throw Refusal{line_, std::move(reason)}; }
  [[noreturn]] static void refuse_at(int line, std::string reason) {
    throw Refusal{line, std::move(reason)};
  }

  void check_characters() const;
  bool at_document_marker() const;
  void skip_spaces();
  void skip_comment();
  void end_of_line(std::string_view what);
  int next_content_line();
  int count_spaces() const;

  void enter();
  void leave() { --depth_; }

  YamlNode block_node(int parent_indent, bool allow_collection);
  YamlNode value_after_indicator(int indent, bool sequence_entry);
  YamlNode block_mapping(int indent, YamlNode first_key, std::size_t key_start);
  YamlNode block_sequence(int indent);
  YamlNode block_key(std::size_t& key_start);
  void add_entry(YamlNode& mapping, std::unordered_map<std::string, int>& seen, YamlNode key,
                 YamlNode value);
  void check_key_length(std::size_t key_start) const;
  void count_nodes(std::size_t count);
  void check_node_start(bool flow) const;

  std::string_view plain_line(bool flow);
  void check_plain_text(std::string_view text) const;
  YamlNode plain(int parent_indent, bool flow);
  YamlNode quoted(int parent_indent);
  void escape(std::string& out);
  // How a block scalar keeps its final line breaks.
  enum class Chomp { kClip, kStrip, kKeep };
  // A block scalar's indicators: literal or folded, the chomping, and the
  // indentation indicator (0: none).
  struct BlockHeader {
    bool folded = false;
    Chomp chomp = Chomp::kClip;
    int increment = 0;
  };
  YamlNode block_scalar(int parent_indent);
  BlockHeader block_header(int parent_indent);
  int detected_indent(int parent_indent);
  void block_lines(int indent, const BlockHeader& header, std::string& out);
  YamlNode flow_collection(int parent_indent);
  YamlNode flow_node(int parent_indent, bool key);
  void flow_space(int parent_indent, int start_line);
  YamlNode null_node(int line) const {
    YamlNode node;
    node.line = line;
    return node;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
  int line_ = 1;
  int depth_ = 0;
  std::size_t nodes_ = 0;
};

void Reader::check_characters() const {
  int line = 1;
  std::size_t pos = 0;
  while (pos < text_.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = decode_utf8(text_, pos);
    if (!c) refuse_at(line, "the text is not valid UTF-8");
    if (*c == '\n') {
      ++line;
    } else if (*c == '\r') {
      if (pos >= text_.size() || text_[pos] != '\n') {
        refuse_at(line, "a carriage return that does not end a line");
      }
    } else if (*c == 0xFEFF && at == 0) {
      // A byte order mark may open the text.
    } else if (is_unwritable(*c)) {
      refuse_at(line,
                "a control character or a character YAML does not allow in a file "
                "(write it as an escape in double quotes)");
    }
  }
}

bool Reader::at_document_marker() const {
  if (column() != 0) return false;
  const std::string_view rest = text_.substr(pos_);
  return (rest.starts_with("---") || rest.starts_with("...")) && is_blank_or_end(peek(3));
}

void Reader::skip_spaces() {
  while (peek() == ' ' || peek() == '\t') {
    if (peek() == '\t') {
      const std::string_view before = text_.substr(line_start_, pos_ - line_start_);
      if (before.find_first_not_of(' ') == std::string_view::npos) {
        refuse("a tab used for indentation (indent with spaces)");
      }
      refuse("a tab outside quoted or block text (use spaces)");
    }
    ++pos_;
  }
}

void Reader::skip_comment() {
  while (!at_line_end())
    ++pos_;
}

// Consumes the rest of a line that held `what`: spaces, a comment and the
// line break.
void Reader::end_of_line(std::string_view what) {
  skip_spaces();
  if (peek() == '#') {
    if (column() != 0 && text_[pos_ - 1] != ' ') {
      refuse("a comment must be separated from " + std::string(what) + " by a space");
    }
    skip_comment();
  }
  if (at_end()) return;
  if (!at_break()) refuse("unexpected text after " + std::string(what));
  consume_break();
}

int Reader::count_spaces() const {
  std::size_t p = pos_;
  while (p < text_.size() && text_[p] == ' ')
    ++p;
  return static_cast<int>(p - pos_);
}

// From the start of a line: skips empty and comment lines and returns the
// indentation of the next line with content, leaving the cursor at that
// line's start; -1 at the end of the text or at a document marker.
int Reader::next_content_line() {
  for (;;) {
    if (at_end() || at_document_marker()) return -1;
    const int spaces = count_spaces();
    const Mark start = mark();
    pos_ += spaces;
    if (peek() == '\t') refuse("a tab used for indentation (indent with spaces)");
    if (peek() == '#') {
      skip_comment();
    } else if (!at_line_end()) {
      restore(start);
      return spaces;
    }
    if (at_end()) return -1;
    consume_break();
  }
}

void Reader::enter() {
  if (++depth_ > kYamlMaxDepth) {
    refuse("collections nested deeper than " + std::to_string(kYamlMaxDepth) + " levels");
  }
}

// Refuses what can start no node of ours, with the reason.
void Reader::check_node_start(bool flow) const {
  switch (peek()) {
    case '&':
      refuse("anchors (&) are not supported");
    case '*':
      refuse("aliases (*) are not supported");
    case '!':
      refuse("tags (!) are not supported");
    case '%':
    case '@':
    case '`':
      refuse(std::string("plain text cannot start with '") + peek() + "' (quote it)");
    case '?':
      if (flow || is_blank_or_end(peek(1))) refuse("complex keys (?) are not supported");
      break;
    case ':':
      if (flow || is_blank_or_end(peek(1))) refuse("a ':' with no key before it");
      break;
    case ',':
    case ']':
    case '}':
      refuse(std::string("a value cannot start with '") + peek() + "'");
    case '-':
      if (flow && is_blank_or_end(peek(1))) {
        refuse("a block sequence entry ('- ') inside a flow collection");
      }
      break;
    default:
      break;
  }
}

YamlNode Reader::document() {
  check_characters();
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = line_start_ = 3;

  YamlNode root;
  bool explicit_start = false;
  int indent = next_content_line();
  if (indent == 0 && peek() == '%') refuse("directives (%) are not supported");
  if (indent == -1 && text_.substr(pos_).starts_with("---")) {
    explicit_start = true;
    const int line = line_;
    pos_ += 3;
    skip_spaces();
    if (peek() == '#' || at_line_end()) {
      end_of_line("'---'");
      indent = next_content_line();
      root = null_node(line);
    } else {
      indent = -1;
      root = block_node(-1, false);
    }
  }
  if (indent >= 0) {
    pos_ += indent;
    root = block_node(-1, true);
  }
  const bool has_content = root.line != 0;
  if (next_content_line() >= 0) refuse("unexpected text after the document");
  if (text_.substr(pos_).starts_with("---")) refuse("several documents are not supported");
  if (text_.substr(pos_).starts_with("...")) {
    if (!explicit_start && !has_content) {
      refuse("a document end marker ('...') with no document before it");
    }
    pos_ += 3;
    end_of_line("'...'");
    if (next_content_line() >= 0 || !at_end()) {
      refuse("text after the document end marker ('...'); several documents are not supported");
    }
  }
  if (root.line == 0) root.line = 1;
  return root;
}

// A node starting at the cursor, inside a block collection indented by
// `parent_indent` (-1 at the top). A mapping or a sequence may start here
// only when `allow_collection` (at the start of a line, or after "- ");
// after "key: " it may not. Consumes the node's lines.
YamlNode Reader::block_node(int parent_indent, bool allow_collection) {
  const int indent = column();
  const char c = peek();
  if (c == '-' && is_blank_or_end(peek(1))) {
    if (!allow_collection) refuse("a sequence cannot start on the line of its key");
    return block_sequence(indent);
  }
  check_node_start(false);
  if (c == '|' || c == '>') return block_scalar(parent_indent);
  if (c == '[' || c == '{') {
    YamlNode node = flow_collection(parent_indent);
    skip_spaces();
    if (peek() == ':') refuse("complex keys (a collection as a key) are not supported");
    end_of_line("a flow collection");
    return node;
  }
  const std::size_t key_start = pos_;
  const int start_line = line_;
  YamlNode scalar = (c == '"' || c == '\'') ? quoted(parent_indent) : plain(parent_indent, false);
  skip_spaces();
  if (peek() == ':' && is_blank_or_end(peek(1))) {
    if (!allow_collection) refuse("a second ': ' on the line (quote a value that holds ': ')");
    if (line_ != start_line) refuse_at(start_line, "a key must fit on one line");
    return block_mapping(indent, std::move(scalar), key_start);
  }
  end_of_line(scalar.quoted ? "the quoted text" : "the value");
  return scalar;
}

// The value after "key:" or "-" (the cursor just past the indicator) of a
// collection indented by `indent`: on the same line, on the lines below, or
// empty (null).
YamlNode Reader::value_after_indicator(int indent, bool sequence_entry) {
  const int line = line_;
  skip_spaces();
  if (peek() == '#' || at_line_end()) {
    end_of_line("the indicator");
    const int next = next_content_line();
    if (next > indent) {
      pos_ += next;
      return block_node(indent, true);
    }
    if (next == indent && !sequence_entry && peek(next) == '-' && is_blank_or_end(peek(next + 1))) {
      // kubectl's style: a mapping's sequence at the key's indentation.
      pos_ += next;
      return block_sequence(next);
    }
    return null_node(line);
  }
  return block_node(indent, sequence_entry);
}

void Reader::check_key_length(std::size_t key_start) const {
  std::size_t characters = 0;
  for (std::size_t p = key_start; p < pos_; ++p) {
    if ((static_cast<unsigned char>(text_[p]) & 0xC0) != 0x80) ++characters;
  }
  if (characters > kYamlMaxKeyLength) {
    refuse("a key longer than " + std::to_string(kYamlMaxKeyLength) + " characters");
  }
}

void Reader::add_entry(YamlNode& mapping, std::unordered_map<std::string, int>& seen, YamlNode key,
                       YamlNode value) {
  const auto [it, added] = seen.emplace(key.text, key.line);
  if (!added) {
    refuse_at(key.line, "a duplicate key (first at line " + std::to_string(it->second) + ")");
  }
  count_nodes(2);
  mapping.entries.push_back({std::move(key), std::move(value)});
}

void Reader::count_nodes(std::size_t count) {
  nodes_ += count;
  if (nodes_ > kYamlMaxNodes) {
    refuse("more than " + std::to_string(kYamlMaxNodes) + " keys, values and items");
  }
}

// The key of a block mapping's later line, at the cursor; leaves the cursor
// on its ':'.
YamlNode Reader::block_key(std::size_t& key_start) {
  const char c = peek();
  if (c == '-' && is_blank_or_end(peek(1))) {
    refuse("a sequence entry where a key was expected");
  }
  check_node_start(false);
  if (c == '[' || c == '{' || c == '|' || c == '>') {
    refuse("expected a key (text followed by ': ')");
  }
  key_start = pos_;
  const int start_line = line_;
  YamlNode key;
  if (c == '"' || c == '\'') {
    key = quoted(-1);
    if (line_ != start_line) refuse_at(start_line, "a key must fit on one line");
  } else {
    key.line = line_;
    key.text = plain_line(false);
    check_plain_text(key.text);
  }
  skip_spaces();
  if (peek() != ':' || !is_blank_or_end(peek(1))) {
    refuse("expected a key followed by ': ' (a value here would need more indentation)");
  }
  return key;
}

YamlNode Reader::block_mapping(int indent, YamlNode first_key, std::size_t key_start) {
  enter();
  YamlNode mapping = YamlNode::mapping();
  mapping.line = first_key.line;
  std::unordered_map<std::string, int> seen;
  YamlNode key = std::move(first_key);
  for (;;) {
    check_key_length(key_start);
    ++pos_;  // ':'
    YamlNode value = value_after_indicator(indent, false);
    add_entry(mapping, seen, std::move(key), std::move(value));
    const int next = next_content_line();
    if (next < indent) break;
    if (next > indent) refuse("unexpected indentation");
    pos_ += next;
    key = block_key(key_start);
  }
  leave();
  return mapping;
}

YamlNode Reader::block_sequence(int indent) {
  enter();
  YamlNode sequence = YamlNode::sequence();
  sequence.line = line_;
  for (;;) {
    ++pos_;  // '-'
    sequence.items.push_back(value_after_indicator(indent, true));
    count_nodes(1);
    const int next = next_content_line();
    if (next < indent) break;
    if (next > indent) refuse("unexpected indentation");
    if (peek(next) != '-' || !is_blank_or_end(peek(next + 1))) break;
    pos_ += next;
  }
  leave();
  return sequence;
}

// YAML 1.1 gives a plain "<<" (merge keys, which need aliases) and "="
// meanings of their own, which readers handle differently.
void Reader::check_plain_text(std::string_view text) const {
  if (text == "<<" || text == "=") {
    refuse("a plain '" + std::string(text) + "' is not supported (quote it)");
  }
}

// The rest of a plain scalar's line from the cursor: up to a comment, a
// ": " (or, in flow collections, a flow indicator or a ':' before one) or
// the line's end, without trailing spaces. Leaves the cursor after it.
std::string_view Reader::plain_line(bool flow) {
  const std::size_t start = pos_;
  std::size_t end = pos_;
  while (!at_line_end()) {
    const char c = peek();
    if (c == '\t') refuse("a tab in plain text (quote the text, or use spaces)");
    if (c == ' ') {
      ++pos_;
      continue;
    }
    if (c == '#' && pos_ > start && text_[pos_ - 1] == ' ') break;
    if (c == ':' && (is_blank_or_end(peek(1)) || (flow && is_flow_indicator(peek(1))))) break;
    if (flow && (is_flow_indicator(c) || c == '?')) break;
    ++pos_;
    end = pos_;
  }
  pos_ = end;
  return text_.substr(start, end - start);
}

// A plain scalar from the cursor, with the lines that continue it (indented
// more than `parent_indent`); they fold into one text as YAML says: a
// single line break becomes a space, each empty line a line break.
YamlNode Reader::plain(int parent_indent, bool flow) {
  YamlNode node;
  node.line = line_;
  node.text = plain_line(flow);
  check_plain_text(node.text);
  for (;;) {
    const Mark end = mark();
    skip_spaces();
    if (!at_line_end()) {
      restore(end);
      return node;
    }
    int empty_lines = 0;
    bool more = false;
    while (!at_end()) {
      consume_break();
      if (at_document_marker()) break;
      const int spaces = count_spaces();
      pos_ += spaces;
      if (peek() == '\t') refuse("a tab used for indentation (indent with spaces)");
      if (at_break()) {
        ++empty_lines;
        continue;
      }
      more = !at_end() && spaces > parent_indent && peek() != '#';
      break;
    }
    if (!more) {
      restore(end);
      return node;
    }
    const std::string_view next = plain_line(flow);
    if (next.empty() || (!flow && peek() == ':')) {
      if (!flow) refuse("a 'key: value' line indented under a plain value (check the indentation)");
      restore(end);
      return node;
    }
    node.text += empty_lines == 0 ? std::string(" ") : std::string(empty_lines, '\n');
    node.text += next;
  }
}

void Reader::escape(std::string& out) {
  ++pos_;  // '\'
  const char c = peek();
  ++pos_;
  for (const Escape& escape : kEscapes) {
    if (escape.letter == c) {
      append_utf8(out, escape.code);
      return;
    }
  }
  const int digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
  if (digits == 0) refuse("an unknown escape sequence in double-quoted text");
  char32_t code = 0;
  for (int i = 0; i < digits; ++i) {
    const char h = peek();
    int value;
    if (h >= '0' && h <= '9') {
      value = h - '0';
    } else if (h >= 'a' && h <= 'f') {
      value = h - 'a' + 10;
    } else if (h >= 'A' && h <= 'F') {
      value = h - 'A' + 10;
    } else {
      refuse("an escape sequence with too few hexadecimal digits");
    }
    code = code * 16 + static_cast<char32_t>(value);
    ++pos_;
  }
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    refuse("an escape sequence for a code point that does not exist");
  }
  append_utf8(out, code);
}

// A single- or double-quoted scalar from the cursor. Its later lines must be
// indented more than `parent_indent`; line breaks fold as in plain text.
YamlNode Reader::quoted(int parent_indent) {
  YamlNode node;
  node.line = line_;
  node.quoted = true;
  const char quote = peek();
  ++pos_;
  std::string& out = node.text;
  // The length of `out` without trailing white space that came from the
  // text itself (escaped white space stays when the line folds).
  std::size_t kept = 0;
  for (;;) {
    if (at_end()) refuse_at(node.line, "quoted text that never ends");
    const char c = peek();
    if (c == quote) {
      if (quote == '\'' && peek(1) == '\'') {
        out += '\'';
        pos_ += 2;
        kept = out.size();
        continue;
      }
      ++pos_;
      return node;
    }
    bool escaped_break = false;
    if (quote == '"' && c == '\\') {
      if (peek(1) != '\n' && peek(1) != '\r') {
        escape(out);
        kept = out.size();
        continue;
      }
      ++pos_;
      escaped_break = true;
      kept = out.size();
    } else if (!at_break()) {
      out += c;
      ++pos_;
      if (c != ' ' && c != '\t') kept = out.size();
      continue;
    }
    // A line break: unless escaped, it folds into a space or, with empty
    // lines after it, into their line breaks; white space before it goes.
    out.resize(kept);
    int empty_lines = 0;
    for (;;) {
      consume_break();
      if (at_document_marker()) refuse("a document marker inside quoted text");
      while (peek() == ' ' || peek() == '\t')
        ++pos_;
      if (!at_break()) break;
      ++empty_lines;
    }
    if (at_end()) refuse_at(node.line, "quoted text that never ends");
    const std::string_view indentation = text_.substr(line_start_, pos_ - line_start_);
    const std::size_t spaces = std::min(indentation.find_first_not_of(' '), indentation.size());
    if (static_cast<int>(spaces) <= parent_indent) {
      refuse("a line of quoted text that is not indented enough");
    }
    if (empty_lines > 0) {
      out.append(static_cast<std::size_t>(empty_lines), '\n');
    } else if (!escaped_break) {
      out += ' ';
    }
    kept = out.size();
  }
}

// A literal (|) or folded (>) block scalar from its indicator; its lines are
// indented more than `parent_indent`. Consumes its lines.
YamlNode Reader::block_scalar(int parent_indent) {
  YamlNode node;
  node.line = line_;
  node.quoted = true;
  const BlockHeader header = block_header(parent_indent);
  const int indent =
      header.increment > 0 ? parent_indent + header.increment : detected_indent(parent_indent);
  block_lines(indent, header, node.text);
  return node;
}

// The indicators of a block scalar, from its | or > to the end of that
// line, which it consumes.
Reader::BlockHeader Reader::block_header(int parent_indent) {
  BlockHeader header;
  header.folded = peek() == '>';
  ++pos_;
  bool chomp_given = false;
  for (int i = 0; i < 2; ++i) {
    const char c = peek();
    if ((c == '-' || c == '+') && !chomp_given) {
      header.chomp = c == '-' ? Chomp::kStrip : Chomp::kKeep;
      chomp_given = true;
      ++pos_;
    } else if (c == '0' && header.increment == 0) {
      refuse("a block scalar's indentation indicator must be 1 to 9");
    } else if (c >= '1' && c <= '9' && header.increment == 0) {
      header.increment = c - '0';
      ++pos_;
    }
  }
  if (!is_blank_or_end(peek())) refuse("unexpected text after the block scalar's indicator");
  if (header.increment > 0 && parent_indent < 0) {
    // Readers disagree on what the indicator counts from at the top.
    refuse("an indentation indicator on a block scalar at the top of the document");
  }
  end_of_line("the block scalar's indicator");
  return header;
}

// The indentation of a block scalar that has no indentation indicator: the
// first line with text sets it; empty lines before it may not be indented
// more. Reads ahead without consuming.
int Reader::detected_indent(int parent_indent) {
  const int min_indent = std::max(parent_indent + 1, 1);
  const Mark start = mark();
  int deepest_empty = 0;
  int first = -1;
  int first_line = 0;
  while (!at_end()) {
    const int spaces = count_spaces();
    pos_ += spaces;
    if (!at_line_end()) {
      first = spaces;
      first_line = line_;
      break;
    }
    deepest_empty = std::max(deepest_empty, spaces);
    if (at_end()) break;
    consume_break();
  }
  if (first >= min_indent && deepest_empty > first) {
    refuse_at(first_line,
              "an empty line at the start of a block scalar is indented more than "
              "its first line of text");
  }
  restore(start);
  return std::max({min_indent, first, deepest_empty});
}

// The lines of a block scalar, indented by `indent`, into `out`: kept as
// they are or folded, their final line breaks as the chomping says.
// Consumes them; the first line indented less is left.
void Reader::block_lines(int indent, const BlockHeader& header, std::string& out) {
  std::string breaks;  // Line breaks of the empty lines since the last text.
  bool has_text = false;
  bool last_broke = false;   // The last line of text ended with a line break.
  bool last_spaced = false;  // ... and began with white space (folding keeps its breaks).
  while (!at_end()) {
    const Mark line_start = mark();
    int spaces = 0;
    while (spaces < indent && peek() == ' ') {
      ++pos_;
      ++spaces;
    }
    if (at_break()) {
      breaks += '\n';
      consume_break();
      continue;
    }
    if (at_end()) break;
    if (spaces < indent) {
      if (peek() == '\t') refuse("a tab used for indentation (indent with spaces)");
      restore(line_start);
      break;
    }
    const bool spaced = peek() == ' ' || peek() == '\t';
    if (!has_text) {
      out += breaks;
    } else if (header.folded && !last_spaced && !spaced) {
      out += breaks.empty() ? std::string(" ") : breaks;
    } else {
      out += '\n';
      out += breaks;
    }
    breaks.clear();
    const std::size_t start = pos_;
    while (!at_line_end())
      ++pos_;
    out += text_.substr(start, pos_ - start);
    has_text = true;
    last_spaced = spaced;
    last_broke = at_break();
    if (last_broke) consume_break();
  }
  if (header.chomp != Chomp::kStrip && has_text && last_broke) out += '\n';
  if (header.chomp == Chomp::kKeep) out += breaks;
}

// Spaces, comments and line breaks between the parts of a flow collection.
// Its lines must be indented more than `parent_indent`.
void Reader::flow_space(int parent_indent, int start_line) {
  for (;;) {
    skip_spaces();
    if (peek() == '#') {
      if (column() != 0 && text_[pos_ - 1] != ' ') refuse("a comment must follow a space");
      skip_comment();
    }
    if (!at_break()) {
      if (at_end()) refuse_at(start_line, "a flow collection that never ends");
      return;
    }
    consume_break();
    if (at_document_marker()) refuse("a document marker inside a flow collection");
    const int spaces = count_spaces();
    const char after = peek(spaces);
    if (after != '\n' && after != '\r' && after != '#' && after != '\0' && after != '\t' &&
        spaces <= parent_indent) {
      refuse("a line of a flow collection that is not indented enough");
    }
  }
}

YamlNode Reader::flow_node(int parent_indent, bool key) {
  const char c = peek();
  check_node_start(true);
  if (c == '|' || c == '>') refuse("a block scalar inside a flow collection");
  if (c == '[' || c == '{') {
    if (key) refuse("complex keys (a collection as a key) are not supported");
    return flow_collection(parent_indent);
  }
  const int start_line = line_;
  YamlNode node = (c == '"' || c == '\'') ? quoted(parent_indent) : plain(parent_indent, true);
  if (key && line_ != start_line) refuse_at(start_line, "a key must fit on one line");
  return node;
}

// A flow sequence ([a, b]) or flow mapping ({a: b}) from its bracket.
YamlNode Reader::flow_collection(int parent_indent) {
  enter();
  const bool is_mapping = peek() == '{';
  const char close = is_mapping ? '}' : ']';
  YamlNode node = is_mapping ? YamlNode::mapping() : YamlNode::sequence();
  node.line = line_;
  std::unordered_map<std::string, int> seen;
  ++pos_;
  for (;;) {
    flow_space(parent_indent, node.line);
    if (peek() == close) break;
    if (is_mapping) {
      const std::size_t key_start = pos_;
      YamlNode key = flow_node(parent_indent, true);
      const bool adjacent_value = key.quoted && peek() == ':';  // JSON's {"a":1}
      flow_space(parent_indent, node.line);
      YamlNode value = null_node(key.line);
      if (peek() == ':' &&
          (adjacent_value || is_blank_or_end(peek(1)) || is_flow_indicator(peek(1)))) {
        if (line_ != key.line) refuse("a key and its ':' must be on one line");
        check_key_length(key_start);
        ++pos_;
        flow_space(parent_indent, node.line);
        if (peek() != ',' && peek() != '}') value = flow_node(parent_indent, false);
      }
      add_entry(node, seen, std::move(key), std::move(value));
    } else {
      YamlNode item = flow_node(parent_indent, false);
      flow_space(parent_indent, node.line);
      if (peek() == ':') refuse("a mapping inside a flow sequence needs braces ({key: value})");
      node.items.push_back(std::move(item));
      count_nodes(1);
    }
    flow_space(parent_indent, node.line);
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    if (peek() != close) refuse(std::string("expected ',' or '") + close + "'");
    break;
  }
  ++pos_;
  leave();
  return node;
}

// The writer.

/// True iff `text` reads back as this very plain scalar in block style, as
/// a key (followed by ": ") or as a value. A key may end with ':' (the
/// reader reads such keys, and quoting them could change what they mean).
bool writable_plain(std::string_view text, bool key) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  if (!key && text.back() == ':') return false;
  const char first = text.front();
  if (std::string_view(",[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
  if ((first == '-' || first == '?' || first == ':') && (text.size() == 1 || text[1] == ' ')) {
    return false;
  }
  // A document marker at the start of a line.
  if ((text.starts_with("---") || text.starts_with("...")) &&
      (text.size() == 3 || text[3] == ' ')) {
    return false;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = decode_utf8(text, pos);
    if (!c || *c == '\t' || *c == '\n' || is_unwritable(*c)) return false;
    if (*c == ':' && at + 1 < text.size() && text[at + 1] == ' ') return false;
    if (*c == '#' && at > 0 && text[at - 1] == ' ') return false;
  }
  return true;
}

void append_double_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_utf8(text, pos).value_or(0xFFFD);
    if (c == '"' || c == '\\' || c == '\n' || is_unwritable(c)) {
      const Escape* escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                          [c](const Escape& e) { return e.code == c; });
      if (escape != std::end(kEscapes)) {
        out += '\\';
        out += escape->letter;
        continue;
      }
    }
    if (is_unwritable(c)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const int digits = c < 0x100 ? 2 : 4;
      out += digits == 2 ? "\\x" : "\\u";
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(c >> shift) & 0xF];
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
}

void append_scalar(std::string& out, const YamlNode& node, bool key) {
  const std::string& text = node.text;
  if (writable_plain(text, key) && (!node.quoted || !may_read_as_non_text(text))) {
    out += text;
    return;
  }
  if (!node.quoted && text.empty() && !key) return;
  // Single quotes where they are shorter (backslashes, as in Windows paths),
  // double quotes otherwise: kept short, every key read can be written back
  // within the length readers allow.
  bool single = is_valid_utf8(text);
  std::size_t pos = 0;
  while (single && pos < text.size()) {
    const char32_t c = *decode_utf8(text, pos);
    single = c != '\n' && !is_unwritable(c);
  }
  if (single) {
    const auto count = [&](char c) { return std::count(text.begin(), text.end(), c); };
    single = count('\'') < count('"') + count('\\');
  }
  if (!single) {
    append_double_quoted(out, text);
    return;
  }
  out += '\'';
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
}

bool is_empty_collection(const YamlNode& node) {
  return node.kind == YamlNode::Kind::kMapping ? node.entries.empty() : node.items.empty();
}

/// Block style, two spaces a level, sequences in mappings at the key's
/// indentation (as kubectl writes them).
class Writer {
 public:
  std::string out;

  // The lines of a non-empty collection whose lines are indented by
  // `indent`; the first one's indentation is already written when
  // `first_inline` (after "- ").
  void block(const YamlNode& node, int indent, bool first_inline) {
    bool pad = !first_inline;
    const auto start_line = [&] {
      if (pad) out.append(static_cast<std::size_t>(indent), ' ');
      pad = true;
    };
    if (node.kind == YamlNode::Kind::kMapping) {
      for (const YamlEntry& entry : node.entries) {
        start_line();
        append_scalar(out, entry.key, true);
        out += ':';
        after_indicator(entry.value, indent, false);
      }
    } else {
      for (const YamlNode& item : node.items) {
        start_line();
        out += '-';
        after_indicator(item, indent, true);
      }
    }
  }

 private:
  // A node after "key:" or "-" of a collection indented by `indent`.
  void after_indicator(const YamlNode& node, int indent, bool after_dash) {
    if (node.kind == YamlNode::Kind::kScalar) {
      std::string text;
      append_scalar(text, node, false);
      if (!text.empty()) out += ' ' + text;
      out += '\n';
    } else if (is_empty_collection(node)) {
      out += node.kind == YamlNode::Kind::kMapping ? " {}\n" : " []\n";
    } else if (after_dash) {
      out += ' ';
      block(node, indent + 2, true);
    } else {
      out += '\n';
      block(node, node.kind == YamlNode::Kind::kMapping ? indent + 2 : indent, false);
    }
  }
};

bool same_scalar(const YamlNode& a, const YamlNode& b) {
  return a.text == b.text && (a.quoted == b.quoted || !may_read_as_non_text(a.text));
}

}  // namespace

Expected<YamlNode, YamlError> read_yaml(std::string_view text) {
  if (text.size() > kYamlMaxSize) {
    return YamlError{0, "the text is larger than " + std::to_string(kYamlMaxSize >> 20) + " MiB"};
  }
  try {
    return Reader(text).document();
  } catch (const Refusal& refusal) {
    return YamlError{refusal.line, "line " + std::to_string(refusal.line) + ": " + refusal.message};
  }
}

std::string write_yaml(const YamlNode& document) {
  Writer writer;
  if (document.kind == YamlNode::Kind::kScalar) {
    append_scalar(writer.out, document, false);
    if (!writer.out.empty()) writer.out += '\n';
  } else if (is_empty_collection(document)) {
    writer.out = document.kind == YamlNode::Kind::kMapping ? "{}\n" : "[]\n";
  } else {
    writer.block(document, 0, false);
  }
  return std::move(writer.out);
}

bool same_yaml(const YamlNode& a, const YamlNode& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case YamlNode::Kind::kScalar:
      return same_scalar(a, b);
    case YamlNode::Kind::kMapping:
      return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(),
                        [](const YamlEntry& x, const YamlEntry& y) {
                          return same_scalar(x.key, y.key) && same_yaml(x.value, y.value);
                        });
    case YamlNode::Kind::kSequence:
      return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), same_yaml);
  }
  return false;
}

}  // namespace quill::base
