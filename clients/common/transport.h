// The HTTP/1.1 transport of both service clients. Every HttpClient on one
// execution context draws on one pool of kept-alive connections, so the
// calls of a run share a connection wherever they go to the same host.
// Connections are opened by the one connection path (connect.h): TLS always
// verified, proxies from the environment, a CONNECT tunnel for https.
// Redirects are followed (at most 10) but never from https to http, headers
// marked sensitive never go to another origin, and a body never leaves its
// origin. Time limits: connecting 30 s, then 60 s without a byte from the
// server ends the exchange as "timed out".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/frame.h"

namespace clients {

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

/// The largest body accepted; a larger answer is refused while it is read,
/// rather than exhausting memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

/// Sends requests; holds no state of its own (the pool belongs to the
/// execution context), so one client may serve any number of calls.
class HttpClient {
 public:
  /// Performs `request` on the caller's executor and waits for the whole
  /// answer. Failures to build, connect, send or read, and bodies that are
  /// not UTF-8, are a TransportError whose text names the step that failed
  /// (never a header value, never a URL's path or password).
  boost::asio::awaitable<std::variant<HttpResponse, TransportError>> send(HttpRequest request);
};

}  // namespace clients
