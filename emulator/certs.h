// Certificates for the TLS face: a fresh certificate authority per run, a
// server certificate it signs for the loopback names, and the client
// certificates it signs for the clusters' API stand-in. Made in memory with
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
  std::string ca_key_pem;      ///< the CA's private key (never written out)
};

/// A client certificate and its key, PEM.
struct ClientCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

/// Makes a new CA and a server certificate valid for 127.0.0.1, ::1,
/// localhost and `extra_names` (IP addresses or DNS names). Throws
/// std::runtime_error with OpenSSL's reason when that fails.
Certificates make_certificates(const std::vector<std::string>& extra_names);

/// Makes a client certificate for TLS client authentication, signed by the
/// CA of `authority`, whose subject's common name is `common_name`. Throws
/// std::runtime_error with OpenSSL's reason when that fails.
ClientCertificate make_client_certificate(const Certificates& authority,
                                          const std::string& common_name);

/// Returns the common name of the client certificate that the TLS session
/// `ssl` (an OpenSSL SSL*) received and verified, or "" when it has none.
std::string verified_client_name(void* ssl);

}  // namespace emulator
