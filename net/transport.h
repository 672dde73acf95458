// The HTTP/1.1 transport of both service clients. Every HttpClient on one
// execution context draws on one pool of kept-alive connections, so the
// calls of a run share a connection wherever they go to the same host.
// Connections are opened by the one connection path (connect.h): TLS always
// verified, proxies from the environment, a CONNECT tunnel for https.
// Redirects are followed (at most 10) but never from https to http, headers
// marked sensitive never go to another origin, and a body never leaves its
// origin. Time limits: connecting 30 s, then 60 s without a byte from the
// server ends the exchange as "timed out", and so does an exchange that is
// not over after 5 minutes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "net/frame.h"
#include "net/url.h"

namespace quill::net {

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

/// Interim (1xx) answers accepted before the final one; one more is an error.
inline constexpr int kMaxInterimAnswers = 8;

/// One exchange as a whole (connecting, sending, interim answers and the
/// body) may take this long, however steadily the server drips.
inline constexpr std::chrono::minutes kExchangeTimeout{5};

/// One answer to one request, before redirects are looked at.
struct HttpAnswer {
  HttpResponse response;                ///< The body may be any bytes here.
  std::optional<std::string> location;  ///< The Location header, when present.
};

/// The platform's HTTP/1.1 exchange: sends one request to `url` exactly as
/// given and reads the answer, following nothing. Connection reuse, proxies,
/// TLS and the time limits are its business. Abstract so that each platform
/// has its own and tests can fake it.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  /// Performs `request` against `url` (the parsed form of the current hop).
  virtual boost::asio::awaitable<base::Expected<HttpAnswer, TransportError>> exchange(
      const HttpRequest& request, const Url& url) = 0;
};

/// Returns the exchange of this platform.
std::shared_ptr<HttpExchange> make_http_exchange();

/// Sends requests through an exchange and applies the program's rules on
/// top of it: header values checked, redirects followed safely, bodies
/// that are not UTF-8 refused. Holds no state of its own.
class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<HttpExchange> exchange) : exchange_(std::move(exchange)) {}

  /// Performs `request` on the caller's executor and waits for the whole
  /// answer. Failures to build, connect, send or read, and bodies that are
  /// not UTF-8, are a TransportError whose text names the step that failed
  /// (never a header value, never a URL's path or password).
  boost::asio::awaitable<base::Expected<HttpResponse, TransportError>> send(HttpRequest request);

 private:
  std::shared_ptr<HttpExchange> exchange_;
};

}  // namespace quill::net
