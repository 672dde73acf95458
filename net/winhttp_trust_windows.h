// What the trust part of the WinHTTP requests (winhttp_trust_windows.cc)
// offers the request part: SSL_CERT_FILE's anchors, read once, and the
// checks made with them. The anchors and the check of one certificate are in
// winhttp_windows.h.
#pragma once

#include <string>

#include "net/winhttp_windows.h"

namespace quill::net {

/// The certificates of SSL_CERT_FILE, the only trust anchors while it is set.
struct OwnTrust {
  bool active = false;
  base::Expected<Anchors, TrustError> anchors;  ///< Or why SSL_CERT_FILE gives none.
};

/// Returns the trust of the run (SSL_CERT_FILE read on the first call).
const OwnTrust& own_trust();

/// Returns the IP address `host` as bytes (4 or 16), or empty for a name.
std::string ip_bytes(const std::string& host);

/// Checks the certificate the server of `handle` presented against
/// own_trust()'s anchors and `host`.
base::Expected<void, TrustError> check_certificate(HINTERNET handle, const std::string& host);

/// Returns WinHTTP's certificate complaint `flags` in OpenSSL's words.
std::string secure_failure_reason(DWORD flags);

}  // namespace quill::net
