// Time-to-live values as users type them on the command line ("20m", "4h",
// "1.5d", "1mon", or a bare number of seconds), turned into whole seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace quill::cli {

/// Why a text is not a TTL; `message` quotes the text exactly as given.
struct TtlError {
  std::string message;
};

/// Parses a TTL text into seconds (0 to 2147483647).
base::Expected<std::int32_t, TtlError> parse_ttl(std::string_view input);

/// Parses a decimal floating-point number in the strict syntax of the
/// command line: optional sign, digits with optional fraction, optional
/// exponent, or the words inf, infinity and nan in any case. No blanks.
/// Returns nothing when `text` is not such a number.
std::optional<double> parse_float_literal(std::string_view text);

}  // namespace quill::cli
