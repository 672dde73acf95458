#include "net/json.h"

#include <limits>
#include <utility>

#include "base/text_forms.h"

namespace quill::net::json {
namespace {

// A member given more than once holds this marker in place of its value. JSON
// text never yields a binary value, so no input can spell the marker.
Value duplicate_marker() {
  return Value::binary({});
}

// Builds the DOM through nlohmann's SAX interface. The library's own
// callback parser rescans the parent container after every object, which
// makes large listings quadratic; this builder does constant work per event.
class Builder {
 public:
  explicit Builder(bool mark_duplicates) : mark_duplicates_(mark_duplicates) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(Value::number_integer_t v) { return add(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return add(v); }
  bool number_float(Value::number_float_t v, const std::string&) { return add(v); }
  bool string(Value::string_t& v) { return add(std::move(v)); }
  bool binary(Value::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    if (!open(Value::object())) return false;
    duplicates_.emplace_back();
    return true;
  }

  bool key(Value::string_t& name) {
    Value& object = *stack_.back();
    auto [it, inserted] = object.get_ref<Value::object_t&>().try_emplace(name, nullptr);
    if (!inserted && mark_duplicates_) duplicates_.back().push_back(name);
    slot_ = &it->second;
    return true;
  }

  bool end_object() {
    // Every child of the object is finished here, so replacing a member's
    // value cannot leave an open container behind.
    auto& members = stack_.back()->get_ref<Value::object_t&>();
    for (const std::string& name : duplicates_.back())
      members[name] = duplicate_marker();
    duplicates_.pop_back();
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) { return open(Value::array()); }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view text = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!text.empty() && text.front() == '[') {
      if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return fail(std::string(text));
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a finished value where the parse stands: the root, the next
  // element of the open array, or the member named by the last key.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.get_ref<Value::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool add(Value&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Value&& container) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      return fail("recursion limit exceeded");
    }
    // Parents never grow while a child is open, so the pointer stays valid.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool mark_duplicates_;
  Value root_;
  Value* slot_ = nullptr;
  std::vector<Value*> stack_;
  std::vector<std::vector<std::string>> duplicates_;
  std::string error_;
};

Value parse_with(std::string_view text, bool mark_duplicates) {
  Builder builder(mark_duplicates);
  if (!Value::sax_parse(text, &builder)) throw DecodeError{builder.error()};
  return builder.take();
}

std::string integer_text(const Value& value) {
  return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                    : std::to_string(value.get<std::int64_t>());
}

// Reads an integer member that must fit in [lo, hi].
std::int64_t read_integer(const Value& value, std::int64_t lo, std::int64_t hi,
                          std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi)) {
      throw DecodeError{"invalid value: integer `" + integer_text(value) + "`, expected " +
                        std::string(expected)};
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < lo || v > hi) {
      throw DecodeError{"invalid value: integer `" + integer_text(value) + "`, expected " +
                        std::string(expected)};
    }
    return v;
  }
  throw DecodeError{invalid_type(value, expected)};
}

}  // namespace

Value parse(std::string_view text) {
  return parse_with(text, true);
}

std::optional<JsonValue> parse_any(std::string_view text) {
  try {
    Value value = parse_with(text, false);
    return JsonValue{value.dump(-1, ' ', false, Value::error_handler_t::replace)};
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

std::string quote(std::string_view text) {
  return Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string invalid_type(const Value& value, std::string_view expected) {
  std::string what;
  switch (value.type()) {
    case Value::value_t::null:
      what = "null";
      break;
    case Value::value_t::boolean:
      what = value.get<bool>() ? "boolean `true`" : "boolean `false`";
      break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      what = "integer `" + integer_text(value) + "`";
      break;
    case Value::value_t::number_float:
      what = "floating point `" + base::json_float(value.get<double>()) + "`";
      break;
    case Value::value_t::string:
      what = "string " + base::quoted(value.get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      what = "sequence";
      break;
    case Value::value_t::object:
      what = "map";
      break;
    default:
      what = "value";
      break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

void read(Value& value, std::string& out) {
  if (!value.is_string()) throw DecodeError{invalid_type(value, "a string")};
  out = std::move(value.get_ref<std::string&>());
}

void read(Value& value, bool& out) {
  if (!value.is_boolean()) throw DecodeError{invalid_type(value, "a boolean")};
  out = value.get<bool>();
}

void read(Value& value, double& out) {
  if (value.is_number_float()) {
    out = value.get<double>();
  } else if (value.is_number_unsigned()) {
    out = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    out = static_cast<double>(value.get<std::int64_t>());
  } else {
    throw DecodeError{invalid_type(value, "f64")};
  }
}

void read(Value& value, std::int32_t& out) {
  out = static_cast<std::int32_t>(read_integer(value, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max(), "i32"));
}

void read(Value& value, std::int64_t& out) {
  out = read_integer(value, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), "i64");
}

Object::Object(Value& value, std::string_view name) : value_(value) {
  if (!value.is_object()) throw DecodeError{invalid_type(value, "struct " + std::string(name))};
}

Value* Object::find(const char* name) const {
  auto it = value_.find(name);
  if (it == value_.end()) return nullptr;
  if (it->is_binary()) throw DecodeError{"duplicate field `" + std::string(name) + "`"};
  return &*it;
}

void Object::finish() const {
  if (!missing_.empty()) throw DecodeError{"missing field `" + missing_ + "`"};
}

void Writer::key(std::string_view name) {
  text_ += text_.empty() ? "{" : ",";
  text_ += quote(name);
  text_ += ':';
}

Writer& Writer::text(std::string_view name, std::string_view value) {
  key(name);
  text_ += quote(value);
  return *this;
}

Writer& Writer::number(std::string_view name, double value) {
  key(name);
  text_ += base::json_float(value);
  return *this;
}

Writer& Writer::integer(std::string_view name, std::int64_t value) {
  key(name);
  text_ += std::to_string(value);
  return *this;
}

Writer& Writer::boolean(std::string_view name, bool value) {
  key(name);
  text_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null(std::string_view name) {
  key(name);
  text_ += "null";
  return *this;
}

namespace {

// Omitted when absent, `null` when null, the number otherwise.
template <class Int>
void write_nullable(Writer& writer, std::string_view name, const Nullable<Int>& value) {
  if (value.is_null()) {
    writer.null(name);
  } else if (value.has_value()) {
    writer.integer(name, *value);
  }
}

}  // namespace

Writer& Writer::integer(std::string_view name, const Nullable<std::int32_t>& value) {
  write_nullable(*this, name, value);
  return *this;
}

Writer& Writer::integer(std::string_view name, const Nullable<std::int64_t>& value) {
  write_nullable(*this, name, value);
  return *this;
}

}  // namespace quill::net::json
