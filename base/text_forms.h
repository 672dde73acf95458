// Text forms shared by every message the program prints: the quoted form of
// a text, the debug form of a record, and the two number forms (JSON floats
// and table floats). Also the small UTF-8 helpers those forms need.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::base {

/// Returns `text` between double quotes, with `\` and `"` escaped, `\n`,
/// `\r`, `\t`, `\0` written as such, other control characters and the
/// invisible format characters (U+061C, U+200B-U+200F, U+2028, U+2029,
/// U+202A-U+202E, U+2060-U+2069, U+FEFF) as `\u{hex}`, and everything else
/// kept. Bytes that are not UTF-8 show as U+FFFD.
std::string quoted(std::string_view text);

/// Returns text that came from outside (a service, the network, a file) in a
/// form that is safe to print on a terminal: control characters (C0, DEL,
/// C1), invisible reordering and separating characters (bidirectional
/// controls U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069; U+2028,
/// U+2029, U+200B, U+FEFF) and bytes that are not UTF-8 become U+FFFD, so
/// the text can neither move the cursor, recolour or rewrite lines, set the
/// window title nor show as some other text. The joiners U+200C and U+200D
/// are kept.
std::string displayable(std::string_view text);

/// Returns "None" or "Some(" + quoted(value) + ")".
std::string debug_optional(const std::optional<std::string>& value);

/// Builds the debug form of a record: `Name { a: 1, b: "x" }`.
/// Values are given already rendered (see quoted() and debug_optional()).
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name);
  /// Appends one field; `rendered` is the value's debug form.
  DebugStruct& field(std::string_view name, std::string_view rendered);
  /// Returns the finished text.
  std::string finish() const;

 private:
  std::string text_;
  bool has_fields_ = false;
};

/// Returns the JSON text of a float: shortest round-trip digits, ".0" added
/// to whole numbers, exponent form outside the usual range ("1e21", "1e-7"),
/// and "null" for values that are not finite.
std::string json_float(double value);

/// Returns the table text of a float: shortest round-trip digits in fixed
/// notation without a trailing ".0" (2 → "2", 1e21 → "1000...0",
/// 1e-7 → "0.0000001"); "NaN", "inf" and "-inf" for the special values.
std::string table_float(double value);

/// Returns true iff `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// Removes leading and trailing blanks (spaces and tabs).
std::string_view trim_blanks(std::string_view text);

/// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

/// Returns `text` with ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lowercase(std::string_view text);

/// Decodes the UTF-8 sequence at `text[pos]`; returns the code point and
/// advances `pos`, or returns nullopt and advances one byte on bad input.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

/// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace quill::base
