// The one way this program opens a connection to a service, for the REST
// calls and the notification channel alike: name lookup, TCP, the proxy the
// environment names (a CONNECT tunnel for TLS and for the notification
// channel), and TLS verified against the system's roots or SSL_CERT_FILE /
// SSL_CERT_DIR (a setting that cannot be used is refused), with the host name or IP
// address checked and TLS 1.2 at least. Every step together is bounded by
// kConnectTimeout. Included only by the translation units that drive the
// streams (the HTTP exchange and the WebSocket client): Asio's TLS layer is
// costly to compile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/expected.h"
#include "net/url.h"

namespace quill::net {

/// Name lookup, TCP, the proxy's tunnel and the TLS handshake together.
inline constexpr std::chrono::seconds kConnectTimeout{30};
/// The largest response head accepted (servers send long cookies and the like).
inline constexpr std::uint32_t kMaxHeaderBytes = 100 * 1024;

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

/// Where a connection goes: straight to `url`'s origin, or through `proxy`.
struct Route {
  Url url;
  std::optional<Url> proxy;
  /// Through a proxy, a tunnel even without TLS (the notification channel:
  /// its request line carries the token, which the proxy must not see).
  bool tunnel_plain = false;
  /// Plain requests through a proxy travel on the proxy's connection; a
  /// tunnel leads to one origin.
  bool tunnelled() const { return proxy && (url.tls() || tunnel_plain); }
  /// Connections (and TLS sessions) of one key can serve each other.
  std::string key() const;
};

/// The route to `url`: the proxy from http_proxy / https_proxy / all_proxy /
/// no_proxy; fails for a proxy setting that cannot be used.
base::Expected<Route, ProxyError> route_for(const Url& url);

/// The step a connection failed in, so that each caller can word it.
enum class Step {
  kResolve,       ///< The server's name did not resolve.
  kResolveProxy,  ///< The proxy's name did not resolve.
  kConnect,       ///< TCP to the server or the proxy.
  kProxy,         ///< Sending to or reading from the proxy.
  kProxyRefused,  ///< The proxy answered its CONNECT with another status.
  kTlsSetup,      ///< The expected host could not be set.
  kTlsVerify,     ///< The certificate was refused.
  kTls,           ///< Any other TLS handshake failure.
  kTimeout,       ///< kConnectTimeout passed.
};

/// A failed connection attempt. Texts name hosts and ports, never a path,
/// query or password.
struct ConnectError {
  Step step = Step::kConnect;
  std::string host;  ///< The host of the step (the proxy's for proxy steps).
  std::uint16_t port = 0;
  std::string message;  ///< The system's or the library's text.
  int status = 0;       ///< The proxy's answer for kProxyRefused.
  std::string status_reason;
};

/// An open connection: plain TCP, or TLS over it.
using Stream = std::variant<PlainStream, TlsStream>;

/// TLS sessions of the run, so that a fresh connection to a server already
/// met skips the full handshake. Not thread-safe.
class TlsSessions {
 public:
  TlsSessions() = default;
  ~TlsSessions();
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;
  /// Offers the session remembered for `key` to `tls` before its handshake.
  void offer(const std::string& key, TlsStream& tls);
  /// Remembers the session `tls` holds now.
  void remember(const std::string& key, TlsStream& tls);

 private:
  std::vector<std::pair<std::string, void*>> sessions_;  ///< Owned SSL_SESSION references.
};

/// The process's TLS client settings, shared by every connection.
boost::asio::ssl::context& tls_context();

/// Opens a connection along `route` on the caller's executor. `sessions`
/// may be null.
boost::asio::awaitable<base::Expected<Stream, ConnectError>> open_stream(const Route& route,
                                                                         TlsSessions* sessions);

}  // namespace quill::net
