// Strict JSON decoding and compact encoding for the client models, on top of
// nlohmann-json. nlohmann keeps the last of duplicated members and truncates
// 2.5 into an integer without a word; the models must reject both, so the
// parse marks duplicates and the readers check kinds and ranges themselves.
// Errors read like the usual serde texts ("missing field `usage`").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "net/frame.h"

namespace quill::net::json {

/// Objects are ordered maps: lookups stay cheap on hostile input, and
/// values print with their members sorted.
using Value = nlohmann::json;

/// A decoding failure; `message` is the text of the resulting JsonError.
struct DecodeError {
  std::string message;
};

/// Nesting deeper than this is rejected, so no input can exhaust the stack.
inline constexpr int kMaxDepth = 128;

/// Parses `text` as exactly one JSON value. A member given twice holds a
/// marker that Object reports as a duplicate. Throws DecodeError.
Value parse(std::string_view text);

/// Parses `text` as any JSON value (duplicates keep the last) and returns
/// it in compact form; nullopt when `text` is not JSON.
std::optional<JsonValue> parse_any(std::string_view text);

/// Returns the compact JSON text of a string.
std::string quote(std::string_view text);

/// Returns "invalid type: {what value is}, expected {expected}".
std::string invalid_type(const Value& value, std::string_view expected);

/// The readers of the member types; texts are moved out of `value`.
void read(Value& value, std::string& out);
void read(Value& value, bool& out);
void read(Value& value, double& out);
void read(Value& value, std::int32_t& out);
void read(Value& value, std::int64_t& out);

template <class T>
void read(Value& value, std::vector<T>& out);

template <class T>
void read(Value& value, Nullable<T>& out) {
  if (value.is_null()) {
    out = Nullable<T>::null();
    return;
  }
  T v{};
  read(value, v);
  out = Nullable<T>(std::move(v));
}

/// Reads the declared members of one JSON object into a record.
/// Checks run as members are read (type errors, duplicates); missing
/// required members are reported by finish().
class Object {
 public:
  /// Throws DecodeError unless `value` is an object; `name` is the record's.
  /// Members are moved out of `value` as they are read.
  Object(Value& value, std::string_view name);

  /// Reads a member that must be present.
  template <class T>
  void required(const char* name, T& out) {
    if (Value* v = find(name)) {
      read(*v, out);
    } else if (missing_.empty()) {
      missing_ = name;
    }
  }

  /// Reads a member that may be absent, null or a value.
  template <class T>
  void nullable(const char* name, Nullable<T>& out) {
    if (Value* v = find(name)) read(*v, out);
  }

  /// Throws "missing field `{name}`" for the first missing required member.
  void finish() const;

 private:
  Value* find(const char* name) const;

  Value& value_;
  std::string missing_;
};

template <class T>
void read(Value& value, std::vector<T>& out) {
  if (!value.is_array()) throw DecodeError{invalid_type(value, "a sequence")};
  out.clear();
  out.reserve(value.size());
  for (Value& element : value) {
    T item{};
    read(element, item);
    out.push_back(std::move(item));
  }
}

/// Parses `text` and reads it as a T (found by argument-dependent lookup
/// or above). Throws DecodeError.
template <class T>
T decode(std::string_view text) {
  Value value = parse(text);
  T out{};
  read(value, out);
  return out;
}

/// Writes a compact JSON object member by member, in call order.
class Writer {
 public:
  Writer& text(std::string_view name, std::string_view value);
  Writer& number(std::string_view name, double value);  ///< JSON float form.
  Writer& integer(std::string_view name, std::int64_t value);
  Writer& boolean(std::string_view name, bool value);
  Writer& null(std::string_view name);
  /// Writes nothing when absent, `null` when null.
  Writer& integer(std::string_view name, const Nullable<std::int32_t>& value);
  Writer& integer(std::string_view name, const Nullable<std::int64_t>& value);
  /// Returns the finished object text.
  std::string finish() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  void key(std::string_view name);
  std::string text_;
};

}  // namespace quill::net::json
