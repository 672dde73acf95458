#include "cli/ttl.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/text_forms.h"

namespace quill::cli {

std::optional<double> parse_float_literal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string word = base::ascii_lowercase(body);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] | . digits, then [e [sign] digits]
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  auto is_digit = [&](std::size_t k) {
    return k < body.size() && body[k] >= '0' && body[k] <= '9';
  };
  while (is_digit(i))
    ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (is_digit(i))
      ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i))
      ++i;
  }
  if (i != body.size()) return std::nullopt;
  // The syntax is checked; strtod (in the C locale) does the exact rounding.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

base::Expected<std::int32_t, TtlError> parse_ttl(std::string_view input) {
  const std::string_view trimmed = base::trim_unicode_whitespace(input);
  if (trimmed.empty()) return TtlError{"TTL value cannot be empty"};
  std::string text = base::ascii_lowercase(trimmed);

  std::int64_t unit = 1;
  if (text.size() >= 3 && text.ends_with("mon")) {
    unit = 2592000;
    text.resize(text.size() - 3);
  } else {
    switch (text.back()) {
      case 'd':
        unit = 86400;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 'w':
        unit = 604800;
        break;
      case 's':
        unit = 1;
        break;
      default:
        unit = 0;
    }
    if (unit == 0) {
      unit = 1;
    } else {
      text.pop_back();
    }
  }

  const std::optional<double> number = parse_float_literal(base::trim_unicode_whitespace(text));
  if (!number) {
    return TtlError{"'" + std::string(input) +
                    "' is not a valid TTL — use a number followed by a unit: m (minutes), h "
                    "(hours), d (days), w (weeks), or mon (months), e.g. 20m, 4h, 1d, 1.5d, 1w, "
                    "1mon"};
  }
  if (!(*number > 0)) {
    return TtlError{"TTL must be a positive value, got '" + std::string(input) + "'"};
  }
  const double seconds = std::round(*number * static_cast<double>(unit));
  if (seconds > 2147483647.0) return TtlError{"TTL '" + std::string(input) + "' is too large"};
  return static_cast<std::int32_t>(seconds);
}

}  // namespace quill::cli
