#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include "net/url.h"

namespace quill::net {

std::string base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &size)) {
    return {};
  }
  std::string out(size, '\0');
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &size)) {
    return {};
  }
  out.resize(size);  // without the NUL
  return out;
}

}  // namespace quill::net
