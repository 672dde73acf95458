// Time-to-live values as users type them on the command line ("20m", "4h",
// "1.5d", "1mon", or a bare number of seconds), turned into whole seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quill {

/// Seconds, or the message explaining why the text is not a TTL.
using TtlResult = std::variant<std::int32_t, std::string>;

/// Parses a TTL text into seconds (0 to 2147483647) or an error message that
/// quotes `input` exactly as given.
TtlResult parse_ttl(std::string_view input);

/// Parses a decimal floating-point number in the strict syntax of the
/// command line: optional sign, digits with optional fraction, optional
/// exponent, or the words inf, infinity and nan in any case. No blanks.
/// Returns false when `text` is not such a number.
bool parse_float_literal(std::string_view text, double& value);

}  // namespace quill
