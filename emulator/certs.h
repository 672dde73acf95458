// Certificates for the TLS face: a fresh certificate authority per run and a
// server certificate it signs for the loopback names. Made in memory with
// OpenSSL; only the CA certificate (public) is ever written to disk.
#pragma once

#include <string>
#include <vector>

namespace emulator {

/// PEM texts of one run's certificates.
struct Certificates {
  std::string ca_pem;          ///< the CA certificate clients trust
  std::string server_pem;      ///< the server certificate
  std::string server_key_pem;  ///< the server's private key (never written out)
};

/// Makes a new CA and a server certificate valid for 127.0.0.1, ::1,
/// localhost and `extra_names` (IP addresses or DNS names). Throws
/// std::runtime_error with OpenSSL's reason when that fails.
Certificates make_certificates(const std::vector<std::string>& extra_names);

}  // namespace emulator
