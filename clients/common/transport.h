// The HTTP/1.1 transport of both service clients. Every HttpClient of the
// process draws on one pool of kept-alive connections, so the calls of a
// run share a connection wherever they go to the same host. TLS is always
// verified (certificate chain and host name), against SSL_CERT_FILE /
// SSL_CERT_DIR when set and the system's roots otherwise. Proxies come from
// http_proxy / https_proxy / all_proxy / no_proxy (either case); https goes
// through a CONNECT tunnel. No timeout of our own. Redirects are followed
// (at most 10), and headers marked sensitive are not carried to another
// origin. send() blocks and is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/frame.h"

namespace clients {

class ConnectionPool;

/// One request header.
struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  ///< Dropped on a redirect to another origin.
};

/// One request, as the operations build it.
struct HttpRequest {
  std::string method;  ///< "GET", "POST" or "DELETE".
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  ///< Sent as is; give the content type as a header.
};

/// The final answer, after redirects.
struct HttpResponse {
  std::uint16_t status = 0;
  /// The content-type header when present and made of visible ASCII and
  /// tabs only; "application/octet-stream" otherwise.
  std::string content_type;
  std::string body;  ///< Valid UTF-8.
};

/// The largest body accepted; a larger answer is a TransportError rather
/// than an exhausted memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{512} << 20;

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Performs `request` and waits for the whole answer. Failures to build,
  /// connect, send or read, and bodies that are not UTF-8, are a
  /// TransportError whose text names the step that failed (never a header
  /// value, never a URL's password).
  std::variant<HttpResponse, TransportError> send(const HttpRequest& request);

 private:
  ConnectionPool* pool_;  ///< The process's pool.
};

}  // namespace clients
