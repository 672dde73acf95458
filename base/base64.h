// Decoding of standard base64 (RFC 4648, section 4), as kubeconfigs hold
// certificates and keys. Written by hand: the encoders we use are the
// platform's (net/), and this layer has no library that decodes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill::base {

/// Returns the bytes of the base64 text `text` (the `+` `/` alphabet; line
/// breaks, spaces and tabs between the characters are skipped; padding with
/// `=` as the encoder writes it, or none), or nothing when it is not base64.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace quill::base
