#include <openssl/evp.h>

#include "net/url.h"

namespace quill::net {

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes (or part of three), and the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace quill::net
