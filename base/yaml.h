// A strict reader and writer for the YAML that kubeconfig files use, so that
// reading, changing and writing such a file behaves the same on every
// platform. The reader takes one document of block and flow collections and
// plain, quoted and block scalars, and refuses everything else (anchors,
// aliases, tags, several documents, duplicate keys, complex keys) with the
// line at fault instead of guessing. Every scalar keeps its exact text and
// whether it was plain, since readers such as kubectl take a plain `true`
// for a boolean and a quoted one for text. All functions are pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace quill::base {

struct YamlEntry;

/// One node of a document: a scalar, a mapping (pairs of a scalar key and a
/// node, in order) or a sequence.
struct YamlNode {
  enum class Kind { kScalar, kMapping, kSequence };

  /// A plain scalar (taken by readers as text, a number, a boolean or null
  /// by its text).
  static YamlNode plain(std::string text);
  /// A quoted scalar (always text).
  static YamlNode quoted_text(std::string text);
  /// An empty mapping.
  static YamlNode mapping();
  /// An empty sequence.
  static YamlNode sequence();

  /// The value of the first pair whose key has the text `key`, or null when
  /// this node is no mapping or has no such key.
  const YamlNode* find(std::string_view key) const;
  YamlNode* find(std::string_view key);

  /// Returns true iff this is a plain scalar that YAML reads as null: empty,
  /// `~`, `null`, `Null` or `NULL`.
  bool is_null() const;

  Kind kind = Kind::kScalar;
  /// A scalar's text as read: escapes resolved, lines folded, block
  /// scalars' indentation removed.
  std::string text;
  /// The scalar was quoted or a block scalar: its text is never taken for
  /// anything but text.
  bool quoted = false;
  std::vector<YamlEntry> entries;  ///< A mapping's pairs, in order; keys are unique.
  std::vector<YamlNode> items;     ///< A sequence's items, in order.
  int line = 0;                    ///< The line the node starts on; 0 for nodes not read.
};

/// One pair of a mapping; the key is a scalar.
struct YamlEntry {
  YamlNode key;
  YamlNode value;
};

/// Exact equality: the same kinds, texts, styles and order (lines aside).
bool operator==(const YamlNode& a, const YamlNode& b);
bool operator==(const YamlEntry& a, const YamlEntry& b);

/// Why a text was refused.
struct YamlError {
  int line = 0;         ///< The line at fault, from 1; 0 when the whole text is at fault.
  std::string message;  ///< "line N: reason", or the reason alone when `line` is 0.
};

/// The deepest nesting of collections the reader takes.
inline constexpr int kYamlMaxDepth = 64;
/// The largest text the reader takes, in bytes.
inline constexpr std::size_t kYamlMaxSize = 16 * 1024 * 1024;
/// The most keys, values and items the reader takes in one text, which
/// bounds the memory a tree takes (a kubeconfig of a thousand clusters holds
/// some tens of thousands).
inline constexpr std::size_t kYamlMaxNodes = 250'000;
/// The longest key the reader takes, in characters from its first character
/// to its `:`. YAML allows 1024; the margin lets every key that was read be
/// written back, quoted if need be.
inline constexpr std::size_t kYamlMaxKeyLength = 1000;

/// Reads `text` (UTF-8, one document, a leading byte order mark allowed).
/// An empty document (nothing, comments, or `---` alone) is an empty plain
/// scalar, which YAML reads as null.
Expected<YamlNode, YamlError> read_yaml(std::string_view text);

/// Writes `document` in block style as kubectl does (two spaces of
/// indentation; a sequence that is a mapping's value at the key's
/// indentation; `{}` and `[]` for empty collections), ending with a line
/// break unless the document is an empty plain scalar. Scalars are quoted
/// where their text would otherwise read back differently, or where a
/// quoted scalar would be taken for a number, a boolean or null; text with
/// line breaks or characters that cannot stand in a file is double-quoted
/// with escapes. A plain scalar that cannot be written plain is written
/// quoted. Bytes that are not UTF-8 are written as U+FFFD.
std::string write_yaml(const YamlNode& document);

/// Returns true iff readers see `a` and `b` alike: equal but for the style
/// of scalars whose text is text whether plain or quoted (a text that might
/// read as a number, a date, a boolean or null must have the same style in
/// both). What write_yaml writes reads back as such a tree.
bool same_yaml(const YamlNode& a, const YamlNode& b);

}  // namespace quill::base
