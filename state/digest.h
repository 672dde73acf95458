// Content digests, used to tell a file this program wrote from one the user
// changed or brought.
#pragma once

#include <string>
#include <string_view>

namespace quill::state {

/// Returns the SHA-256 digest of `data` in lower-case hexadecimal.
std::string sha256_hex(std::string_view data);

}  // namespace quill::state
