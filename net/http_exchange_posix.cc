// The HTTP/1.1 exchange over Asio and OpenSSL, on the one connection path
// (connect.h); Beast parses the answers.
// Requests are written by hand: header values go out exactly as given,
// leading blanks included (Beast would trim them), and nothing else is
// added but Host, Accept, Content-Length and proxy authentication.
#include "net/transport.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <map>
#include <memory>

#include "net/connect.h"
#include "net/http_exchange_posix.h"
#include "net/url.h"

namespace quill::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using net::PlainStream;
using net::TlsStream;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A server that sends nothing for this long is taken for gone.
constexpr std::chrono::seconds kSilenceTimeout{60};

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b < 0x7F) || b == '\t')) return false;
  }
  return true;
}

// One open connection and the bytes read past its last answer.
struct Connection {
  explicit Connection(net::Stream s) : stream(std::move(s)) {}
  net::Stream stream;
  beast::flat_buffer buffer;

  PlainStream& lowest() {
    if (auto* tls = std::get_if<TlsStream>(&stream)) return tls->next_layer();
    return std::get<PlainStream>(stream);
  }
};

// A failed exchange, and whether it failed before the server answered
// anything: a kept-alive connection the server closed meanwhile fails that way.
struct ExchangeError {
  std::string message;
  bool nothing_received = false;
};

// Kept-alive connections of one execution context. As a service of the
// context, it is torn down with the context, before its reactor.
class ConnectionPool : public asio::execution_context::service {
 public:
  using key_type = ConnectionPool;
  static inline asio::execution_context::id id;

  explicit ConnectionPool(asio::execution_context& context) : service(context) {}

  std::unique_ptr<Connection> take(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    std::unique_ptr<Connection> connection = std::move(it->second);
    idle_.erase(it);
    return connection;
  }

  void put(const std::string& key, std::unique_ptr<Connection> connection) {
    idle_.emplace(key, std::move(connection));
  }

  net::TlsSessions& sessions() { return sessions_; }

 private:
  void shutdown() override { idle_.clear(); }

  std::multimap<std::string, std::unique_ptr<Connection>> idle_;
  net::TlsSessions sessions_;
};

std::string describe(const net::ConnectError& f) {
  switch (f.step) {
    case net::Step::kResolve:
      return "Could not resolve host: " + f.host;
    case net::Step::kResolveProxy:
      return "Could not resolve proxy: " + f.host;
    case net::Step::kConnect:
      return "Failed to connect to " + f.host + " port " + std::to_string(f.port) + ": " +
             f.message;
    case net::Step::kProxy:
      return "Proxy CONNECT aborted: " + f.message;
    case net::Step::kProxyRefused:
      return "CONNECT tunnel failed, response " + std::to_string(f.status);
    case net::Step::kTlsSetup:
      return "TLS setup failed: " + f.message;
    case net::Step::kTlsVerify:
      return "SSL certificate problem: " + f.message;
    case net::Step::kTls:
      return "TLS connect error: " + f.message;
    case net::Step::kTimeout:
      return "Connection to " + f.host + " port " + std::to_string(f.port) + " timed out after " +
             std::to_string(net::kConnectTimeout.count()) + " s";
  }
  return f.message;
}

// Lets the next step on `stream` wait kSilenceTimeout, but not past `deadline`.
void expire(PlainStream& stream, std::chrono::steady_clock::time_point deadline) {
  stream.expires_at(std::min(std::chrono::steady_clock::now() + kSilenceTimeout, deadline));
}

bool past(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() >= deadline;
}

ExchangeError exchange_too_long(std::chrono::milliseconds limit) {
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit);
  std::string text = minutes == limit ? std::to_string(minutes.count()) + " min"
                                      : std::to_string(limit.count()) + " ms";
  return ExchangeError{"timed out: no whole answer from the server within " + text};
}

// Sends one request on an open connection and reads the answer to it.
// Every read may wait kSilenceTimeout for the server's next bytes, and
// none goes on past `deadline`.
template <class AsyncStream>
asio::awaitable<base::Expected<HttpAnswer, ExchangeError>> exchange_on(
    AsyncStream& stream, Connection& connection, const std::string& head,
    const std::optional<std::string>& body, std::chrono::milliseconds limit,
    std::chrono::steady_clock::time_point deadline, bool& keep_alive) {
  PlainStream& lowest = connection.lowest();
  std::string_view payload = body ? std::string_view(*body) : std::string_view();
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(payload)};
  expire(lowest, deadline);
  auto [write_error, written] = co_await asio::async_write(stream, out, kUseTuple);
  if (write_error == beast::error::timeout) {
    if (past(deadline)) co_return exchange_too_long(limit);
    co_return ExchangeError{"Send failure: timed out"};
  }
  if (write_error) co_return ExchangeError{"Send failure: " + write_error.message(), true};

  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterimAnswers) {
      co_return ExchangeError{"too many interim answers: more than " +
                              std::to_string(kMaxInterimAnswers) +
                              " 1xx answers before the final one"};
    }
    http::response_parser<http::string_body> parser;
    parser.header_limit(net::kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    error_code ec;
    while (!parser.is_done()) {
      expire(lowest, deadline);
      auto [read_error, read] =
          co_await http::async_read_some(stream, connection.buffer, parser, kUseTuple);
      ec = read_error;
      if (ec) break;
    }
    lowest.expires_never();
    if (ec == beast::error::timeout) {
      if (past(deadline)) co_return exchange_too_long(limit);
      co_return ExchangeError{"timed out: no data from the server for " +
                              std::to_string(kSilenceTimeout.count()) + " s"};
    }
    bool closed = ec == http::error::end_of_stream || ec == asio::error::eof ||
                  ec == ssl::error::stream_truncated || ec == asio::error::connection_reset;
    if (ec && !parser.got_some()) {
      co_return ExchangeError{closed ? "Empty reply from server" : "Recv failure: " + ec.message(),
                              true};
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == http::error::end_of_stream) {
      // Closed without TLS's close_notify: an answer that ends with the
      // connection is still whole; any other is cut short.
      error_code eof;
      parser.put_eof(eof);
      ec = !eof && parser.is_done() ? error_code{} : http::error::partial_message;
    }
    if (ec == http::error::body_limit) co_return ExchangeError{"response body too large"};
    if (ec == http::error::header_limit) co_return ExchangeError{"response headers too large"};
    if (ec == http::error::partial_message) {
      co_return ExchangeError{"transfer closed with outstanding read data remaining"};
    }
    if (ec && ec.category() == error_code(http::error::bad_version).category()) {
      co_return ExchangeError{"invalid HTTP response: " + ec.message()};
    }
    if (ec) co_return ExchangeError{"Recv failure: " + ec.message()};

    auto& message = parser.get();
    unsigned status = message.result_int();
    // Interim answers (103 Early Hints and the like) precede the real one;
    // a few at most.
    if (status >= 100 && status < 200 && status != 101) continue;

    keep_alive = message.keep_alive();
    HttpAnswer answer;
    answer.response.status = static_cast<std::uint16_t>(status);
    answer.response.content_type = "application/octet-stream";
    if (auto type = message.find(http::field::content_type);
        type != message.end() && visible_ascii(type->value())) {
      answer.response.content_type = type->value();
    }
    if (auto location = message.find(http::field::location); location != message.end()) {
      answer.location = location->value();
    }
    answer.response.body = std::move(message.body());
    co_return answer;
  }
}

// The request line and headers.
std::string request_head(const HttpRequest& request, const net::Route& route) {
  bool via_proxy = route.proxy && !route.tunnelled();
  std::string target = via_proxy ? route.url.absolute() : route.url.target;
  std::string head = request.method + " " + target + " HTTP/1.1\r\n";
  head += "Host: " + route.url.host_header() + "\r\n";
  if (!route.url.userinfo.empty()) {
    head += "Authorization: " + basic_credentials(route.url.userinfo) + "\r\n";
  }
  if (via_proxy && !route.proxy->userinfo.empty()) {
    head += "Proxy-Authorization: " + basic_credentials(route.proxy->userinfo) + "\r\n";
  }
  for (const HttpHeader& h : request.headers)
    head += h.name + ": " + h.value + "\r\n";
  head += "Accept: */*\r\n";
  if (request.body) head += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  head += "\r\n";
  return head;
}

// One request to `url`, answered, without following redirects.
asio::awaitable<base::Expected<HttpAnswer, TransportError>> exchange_once(
    const HttpRequest& request, const Url& url, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  ConnectionPool& pool =
      asio::use_service<ConnectionPool>(asio::query(executor, asio::execution::context));
  auto routed = net::route_for(url);
  if (!routed) co_return TransportError{routed.error().message};
  const net::Route& route = *routed;
  std::string key = route.key();
  std::string head = request_head(request, route);

  // A creation or deletion must not reach the service twice: those always
  // go on a fresh connection and are never resent. A GET on a kept-alive
  // connection that the server closed meanwhile is sent again, once.
  bool may_reuse = request.method == "GET";
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> connection = may_reuse ? pool.take(key) : nullptr;
    bool reused = connection != nullptr;
    if (!connection) {
      auto opened = co_await net::open_stream(route, &pool.sessions());
      if (!opened) co_return TransportError{describe(opened.error())};
      connection = std::make_unique<Connection>(*std::move(opened));
    }
    bool keep_alive = false;
    base::Expected<HttpAnswer, ExchangeError> result;
    if (auto* tls = std::get_if<TlsStream>(&connection->stream)) {
      result =
          co_await exchange_on(*tls, *connection, head, request.body, limit, deadline, keep_alive);
    } else {
      result = co_await exchange_on(std::get<PlainStream>(connection->stream), *connection, head,
                                    request.body, limit, deadline, keep_alive);
    }
    if (!result) {
      if (reused && result.error().nothing_received && attempt == 0) continue;
      co_return TransportError{result.error().message};
    }
    // After an answer, TLS 1.3 servers have sent their session tickets.
    if (auto* tls = std::get_if<TlsStream>(&connection->stream)) {
      pool.sessions().remember(key, *tls);
    }
    if (keep_alive) pool.put(key, std::move(connection));
    co_return *std::move(result);
  }
}

class AsioExchange : public HttpExchange {
 public:
  explicit AsioExchange(std::chrono::milliseconds limit) : limit_(limit) {}
  asio::awaitable<base::Expected<HttpAnswer, TransportError>> exchange(const HttpRequest& request,
                                                                       const Url& url) override {
    co_return co_await exchange_once(request, url, limit_);
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<HttpExchange> make_http_exchange() {
  return make_asio_http_exchange(kExchangeTimeout);
}

std::shared_ptr<HttpExchange> make_asio_http_exchange(std::chrono::milliseconds limit) {
  return std::make_shared<AsioExchange>(limit);
}

}  // namespace quill::net
