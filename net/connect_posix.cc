#include "net/connect.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace quill::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

ConnectError failure(Step step, const Url& hop, std::string reason = {}) {
  return ConnectError{step, hop.host, hop.port, std::move(reason), 0, {}};
}

// Asks the proxy on `stream` for a tunnel to `route.url`. The server speaks
// first through a tunnel only after our TLS hello, so bytes that follow the
// proxy's answer are refused rather than dropped or taken for TLS.
asio::awaitable<base::Expected<void, ConnectError>> open_tunnel(PlainStream& stream,
                                                                const Route& route) {
  const Url& proxy = *route.proxy;
  std::string head = connect_head(route.url, proxy);
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(head), kUseTuple);
  if (write_error) co_return failure(Step::kProxy, proxy, write_error.message());
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // The answer to CONNECT has no body.
  parser.header_limit(kMaxHeaderBytes);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kUseTuple);
  if (read_error == beast::error::timeout) co_return failure(Step::kTimeout, proxy);
  if (read_error) co_return failure(Step::kProxy, proxy, read_error.message());
  if (parser.get().result_int() != 200) {
    ConnectError refused = failure(Step::kProxyRefused, proxy);
    refused.status = static_cast<int>(parser.get().result_int());
    refused.status_reason = std::string(parser.get().reason());
    co_return refused;
  }
  if (buffer.size() != 0) {
    co_return failure(Step::kProxy, proxy, "the proxy sent data after its answer");
  }
  co_return base::Expected<void, ConnectError>{};
}

// Fails when the trust store that SSL_CERT_FILE or SSL_CERT_DIR names cannot
// be used; checked once. OpenSSL passes over a setting it cannot read, which
// would leave the user with a certificate refused and no word of the cause.
base::Expected<void, ConnectError> check_trust_settings(const Url& url) {
  static const std::optional<std::string> fault = []() -> std::optional<std::string> {
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file != nullptr && *file != '\0') {
      bool readable = false;
      if (std::FILE* f = std::fopen(file, "rb")) {
        std::fgetc(f);  // a directory opens, but does not read
        readable = !std::ferror(f);
        std::fclose(f);
      }
      if (!readable) return "cannot read SSL_CERT_FILE";
    }
    const char* dirs = std::getenv("SSL_CERT_DIR");
    std::string_view list = dirs != nullptr ? dirs : "";
    // A list, as OpenSSL reads it.
    while (!list.empty()) {
      std::string_view dir = list.substr(0, list.find(':'));
      list.remove_prefix(std::min(list.size(), dir.size() + 1));
      std::error_code error;
      if (!dir.empty() && !std::filesystem::is_directory(dir, error)) {
        return "SSL_CERT_DIR is not a directory";
      }
    }
    return std::nullopt;
  }();
  if (fault) return failure(Step::kTlsVerify, url, *fault);
  return {};
}

// Sets what the certificate must name: an address literal as an IP entry,
// anything else as a DNS name (which SNI then carries too).
bool expect_host(TlsStream& tls, const std::string& host) {
  SSL* handle = tls.native_handle();
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1) return true;
  return SSL_set_tlsext_host_name(handle, host.c_str()) == 1 &&
         SSL_set1_host(handle, host.c_str()) == 1;
}

}  // namespace

std::string Route::key() const {
  if (!proxy) return url.origin();
  return tunnelled() ? "tunnel " + proxy->origin() + " " + url.origin()
                     : "proxy " + proxy->origin();
}

base::Expected<Route, ProxyError> route_for(const Url& url) {
  auto proxy = proxy_for(url, [](const char* name) { return std::getenv(name); });
  if (!proxy) return std::move(proxy).error();
  return Route{url, *std::move(proxy)};
}

TlsSessions::~TlsSessions() {
  for (auto& [key, session] : sessions_)
    SSL_SESSION_free(static_cast<SSL_SESSION*>(session));
}

void TlsSessions::offer(const std::string& key, TlsStream& tls) {
  for (auto& [known, session] : sessions_) {
    if (known == key) SSL_set_session(tls.native_handle(), static_cast<SSL_SESSION*>(session));
  }
}

void TlsSessions::remember(const std::string& key, TlsStream& tls) {
  SSL_SESSION* session = SSL_get1_session(tls.native_handle());
  if (session == nullptr) return;
  for (auto& [known, held] : sessions_) {
    if (known == key) {
      SSL_SESSION_free(static_cast<SSL_SESSION*>(held));
      held = session;
      return;
    }
  }
  sessions_.emplace_back(key, session);
}

ssl::context& tls_context() {
  // Built once and never destroyed, so no connection can outlive it at exit.
  static ssl::context* context = [] {
    auto* made = new ssl::context(ssl::context::tls_client);
    // The system's roots, or SSL_CERT_FILE / SSL_CERT_DIR when set.
    made->set_default_verify_paths();
    made->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(made->native_handle(), TLS1_2_VERSION);
    return made;
  }();
  return *context;
}

asio::awaitable<base::Expected<Stream, ConnectError>> open_stream(const Route& route,
                                                                  TlsSessions* sessions) {
  if (route.url.tls()) {
    if (auto trusted = check_trust_settings(route.url); !trusted) {
      co_return std::move(trusted).error();
    }
  }
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  const Url& hop = route.proxy ? *route.proxy : route.url;

  // The lookup runs on the resolver's own thread; the timer gives up on it.
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  std::string host = hop.host;
  std::string port = std::to_string(hop.port);
  auto raced =
      co_await (resolver.async_resolve(host, port, kUseTuple) || timer.async_wait(kUseTuple));
  if (raced.index() == 1) co_return failure(Step::kTimeout, hop);
  auto [resolve_error, endpoints] = std::get<0>(std::move(raced));
  if (resolve_error || endpoints.empty()) {
    co_return failure(route.proxy ? Step::kResolveProxy : Step::kResolve, hop,
                      resolve_error ? resolve_error.message() : "no address");
  }

  PlainStream plain(executor);
  plain.expires_at(deadline);
  auto [connect_error, endpoint] = co_await plain.async_connect(endpoints, kUseTuple);
  if (connect_error == beast::error::timeout) co_return failure(Step::kTimeout, hop);
  if (connect_error) co_return failure(Step::kConnect, hop, connect_error.message());
  error_code ignored;
  plain.socket().set_option(tcp::no_delay(true), ignored);

  if (route.tunnelled()) {
    if (auto tunnel = co_await open_tunnel(plain, route); !tunnel) {
      co_return std::move(tunnel).error();
    }
  }
  if (!route.url.tls()) {
    plain.expires_never();
    co_return Stream(std::in_place_type<PlainStream>, std::move(plain));
  }

  TlsStream tls(std::move(plain), tls_context());
  if (sessions != nullptr) sessions->offer(route.key(), tls);
  if (!expect_host(tls, route.url.host)) {
    co_return failure(Step::kTlsSetup, route.url, "cannot set the expected host name");
  }
  auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, kUseTuple);
  if (tls_error == beast::error::timeout) co_return failure(Step::kTimeout, route.url);
  if (tls_error) {
    long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK) {
      co_return failure(Step::kTlsVerify, route.url, X509_verify_cert_error_string(verify));
    }
    co_return failure(Step::kTls, route.url, tls_error.message());
  }
  beast::get_lowest_layer(tls).expires_never();
  co_return Stream(std::in_place_type<TlsStream>, std::move(tls));
}

}  // namespace quill::net
