// HTTP/1.1 over asio (and OpenSSL for https); Beast parses the answers.
// Requests are written by hand: header values go out exactly as given,
// leading blanks included (Beast would trim them), and nothing else is
// added but Host, Accept, Content-Length and proxy authentication.
#include "common/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "common/url.h"
#include "term/text_forms.h"

namespace clients {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr int kMaxRedirects = 10;
// Servers may send long cookies and the like; curl allows as much.
constexpr std::uint32_t kMaxHeaderBytes = 100 * 1024;

// Header values travel on one line: control characters other than tab
// would split or corrupt the request.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b < 0x7F) || b == '\t')) return false;
  }
  return true;
}

// One open connection: a socket, and TLS over it for https (for https
// through a proxy, TLS runs inside the CONNECT tunnel).
struct Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}

  tcp::socket socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  boost::beast::flat_buffer buffer;  ///< Bytes read past the last answer.
};

// A failure, and whether it came before the server answered anything: a
// kept-alive connection the server closed meanwhile fails that way.
struct Failure {
  std::string text;
  bool nothing_received = false;
};

// An answer, and where it redirects to.
struct Answer {
  HttpResponse response;
  std::optional<std::string> location;
};

// Sends one request on an open connection and reads the answer to it.
template <class Stream>
std::variant<Answer, Failure> exchange_on(Stream& stream, boost::beast::flat_buffer& buffer,
                                          const std::string& head,
                                          const std::optional<std::string>& body,
                                          bool& keep_alive) {
  error_code ec;
  std::string_view payload = body ? std::string_view(*body) : std::string_view();
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(payload)};
  asio::write(stream, out, ec);
  if (ec) return Failure{"Send failure: " + ec.message(), true};

  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    http::read(stream, buffer, parser, ec);
    bool closed = ec == http::error::end_of_stream || ec == asio::error::eof ||
                  ec == ssl::error::stream_truncated || ec == asio::error::connection_reset;
    if (ec && !parser.got_some()) {
      return Failure{closed ? "Empty reply from server" : "Recv failure: " + ec.message(), true};
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      // Closed without TLS's close_notify: an answer that ends with the
      // connection is still whole; any other is cut short.
      error_code eof;
      parser.put_eof(eof);
      ec = !eof && parser.is_done() ? error_code{} : http::error::partial_message;
    }
    if (ec == http::error::body_limit) return Failure{"response body too large"};
    if (ec == http::error::header_limit) return Failure{"response headers too large"};
    if (ec == http::error::partial_message) {
      return Failure{"transfer closed with outstanding read data remaining"};
    }
    if (ec && ec.category() == error_code(http::error::bad_version).category()) {
      return Failure{"invalid HTTP response: " + ec.message()};
    }
    if (ec) return Failure{"Recv failure: " + ec.message()};

    auto& message = parser.get();
    unsigned status = message.result_int();
    // Interim answers (103 Early Hints and the like) precede the real one.
    if (status >= 100 && status < 200 && status != 101) continue;

    keep_alive = message.keep_alive();
    Answer answer;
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
    return answer;
  }
}

}  // namespace

class ConnectionPool {
 public:
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  std::mutex mutex;
  std::multimap<std::string, std::unique_ptr<Connection>> idle;
  std::map<std::string, SSL_SESSION*> sessions;  ///< Owned references.

  ConnectionPool() {
    // The system's roots, or SSL_CERT_FILE / SSL_CERT_DIR when set.
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  }

  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    std::unique_ptr<Connection> connection = std::move(it->second);
    idle.erase(it);
    return connection;
  }

  void put(const std::string& key, std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex);
    idle.emplace(key, std::move(connection));
  }

  // TLS sessions to resume, so that a fresh connection to a server of the
  // run skips the full handshake. recall() returns a reference the caller
  // frees; null when there is none.
  SSL_SESSION* recall(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(key);
    if (it == sessions.end() || SSL_SESSION_up_ref(it->second) != 1) return nullptr;
    return it->second;
  }

  void remember(const std::string& key, SSL* tls_connection) {
    SSL_SESSION* session = SSL_get1_session(tls_connection);
    if (session == nullptr) return;
    std::lock_guard lock(mutex);
    auto [it, added] = sessions.try_emplace(key, session);
    if (!added) {
      SSL_SESSION_free(it->second);
      it->second = session;
    }
  }

  // One pool for the whole process: the identity and provisioning clients
  // of a run then share a connection when the services share a host. Never
  // destroyed, so no request can outlive it during exit.
  static ConnectionPool& process() {
    static auto* pool = new ConnectionPool();
    return *pool;
  }
};

namespace {

// Where a request goes: straight to its server, or through a proxy.
struct Route {
  Url url;
  std::optional<Url> proxy;

  std::string pool_key() const {
    if (!proxy) return url.origin();
    // Plain requests share the proxy's connection; a tunnel leads to one origin.
    return url.tls() ? "tunnel " + proxy->origin() + " " + url.origin()
                     : "proxy " + proxy->origin();
  }
};

std::variant<std::unique_ptr<Connection>, Failure> open_connection(ConnectionPool& pool,
                                                                   const Route& route) {
  asio::io_context& io = pool.io;
  const Url& hop = route.proxy ? *route.proxy : route.url;
  auto connection = std::make_unique<Connection>(io);
  error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(hop.host, std::to_string(hop.port), ec);
  if (ec) {
    return Failure{(route.proxy ? "Could not resolve proxy: " : "Could not resolve host: ") +
                   hop.host};
  }
  asio::connect(connection->socket, endpoints, ec);
  if (ec) {
    return Failure{"Failed to connect to " + hop.host + " port " + std::to_string(hop.port) + ": " +
                   ec.message()};
  }
  connection->socket.set_option(tcp::no_delay(true), ec);

  if (route.proxy && route.url.tls()) {
    std::string head = connect_head(route.url, *route.proxy);
    asio::write(connection->socket, asio::buffer(head), ec);
    if (ec) return Failure{"Send failure: " + ec.message()};
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // The answer to CONNECT has no body.
    parser.header_limit(kMaxHeaderBytes);
    http::read(connection->socket, connection->buffer, parser, ec);
    if (ec) return Failure{"Proxy CONNECT aborted: " + ec.message()};
    if (parser.get().result_int() != 200) {
      return Failure{"CONNECT tunnel failed, response " +
                     std::to_string(parser.get().result_int())};
    }
    // The server speaks first through a tunnel only after the handshake.
    if (connection->buffer.size() != 0) {
      return Failure{"CONNECT tunnel failed: the proxy sent data after its answer"};
    }
  }

  if (route.url.tls()) {
    connection->tls = std::make_unique<ssl::stream<tcp::socket&>>(connection->socket, pool.tls);
    SSL* handle = connection->tls->native_handle();
    if (SSL_SESSION* session = pool.recall(route.pool_key())) {
      SSL_set_session(handle, session);
      SSL_SESSION_free(session);
    }
    // The certificate must name the host: an address literal as an IP
    // entry, anything else as a DNS name (SNI carries names only).
    const std::string& host = route.url.host;
    bool identity_set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
    if (!identity_set) {
      identity_set = SSL_set_tlsext_host_name(handle, host.c_str()) == 1 &&
                     SSL_set1_host(handle, host.c_str()) == 1;
    }
    if (!identity_set) return Failure{"TLS setup failed: cannot set the expected host name"};
    connection->tls->handshake(ssl::stream_base::client, ec);
    if (ec) {
      long verify = SSL_get_verify_result(handle);
      if (verify != X509_V_OK) {
        return Failure{"SSL certificate problem: " +
                       std::string(X509_verify_cert_error_string(verify))};
      }
      return Failure{"TLS connect error: " + ec.message()};
    }
  }
  return connection;
}

// The request line and headers.
std::string request_head(const HttpRequest& request, const Route& route) {
  std::string target = route.proxy && !route.url.tls() ? route.url.absolute() : route.url.target;
  std::string head = request.method + " " + target + " HTTP/1.1\r\n";
  head += "Host: " + route.url.host_header() + "\r\n";
  if (!route.url.userinfo.empty()) {
    head += "Authorization: " + basic_credentials(route.url.userinfo) + "\r\n";
  }
  if (route.proxy && !route.url.tls() && !route.proxy->userinfo.empty()) {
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
std::variant<Answer, TransportError> exchange(ConnectionPool& pool, const HttpRequest& request,
                                              const Url& url) {
  auto proxy = proxy_for(url, [](const char* name) { return std::getenv(name); });
  if (auto* error = std::get_if<std::string>(&proxy)) return TransportError{*error};
  Route route{url, std::nullopt};
  if (auto* via = std::get_if<Url>(&proxy)) route.proxy = *via;
  std::string key = route.pool_key();
  std::string head = request_head(request, route);

  // A creation or deletion must not reach the service twice: those always
  // go on a fresh connection and are never resent. A GET on a kept-alive
  // connection that the server closed meanwhile is sent again, once.
  bool may_reuse = request.method == "GET";
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> connection = may_reuse ? pool.take(key) : nullptr;
    bool reused = connection != nullptr;
    if (!connection) {
      auto opened = open_connection(pool, route);
      if (auto* failure = std::get_if<Failure>(&opened)) return TransportError{failure->text};
      connection = std::get<std::unique_ptr<Connection>>(std::move(opened));
    }
    bool keep_alive = false;
    auto result =
        connection->tls
            ? exchange_on(*connection->tls, connection->buffer, head, request.body, keep_alive)
            : exchange_on(connection->socket, connection->buffer, head, request.body, keep_alive);
    if (auto* failure = std::get_if<Failure>(&result)) {
      if (reused && failure->nothing_received && attempt == 0) continue;
      return TransportError{failure->text};
    }
    // After an answer, TLS 1.3 servers have sent their session tickets.
    if (connection->tls) pool.remember(key, connection->tls->native_handle());
    if (keep_alive) pool.put(key, std::move(connection));
    return std::get<Answer>(std::move(result));
  }
}

}  // namespace

HttpClient::HttpClient() : pool_(&ConnectionPool::process()) {}

HttpClient::~HttpClient() = default;

std::variant<HttpResponse, TransportError> HttpClient::send(const HttpRequest& original) {
  for (const HttpHeader& h : original.headers) {
    // The value may be the token: the message never shows it.
    if (!valid_header_value(h.value)) {
      return TransportError{"builder error: invalid value for header `" + h.name + "`"};
    }
  }

  HttpRequest request = original;
  auto parsed = parse_url(request.url);
  if (auto* error = std::get_if<std::string>(&parsed)) return TransportError{*error};
  Url url = std::get<Url>(std::move(parsed));
  const std::string first_origin = url.origin();

  for (int redirects = 0;; ++redirects) {
    auto exchanged = exchange(*pool_, request, url);
    if (auto* error = std::get_if<TransportError>(&exchanged)) return *error;
    Answer& answer = std::get<Answer>(exchanged);
    HttpResponse& response = answer.response;

    std::uint16_t status = response.status;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && answer.location) {
      if (redirects >= kMaxRedirects) return TransportError{"too many redirects"};
      auto next = parse_url(resolve_location(url, *answer.location));
      if (auto* error = std::get_if<std::string>(&next)) {
        if (error->starts_with("unsupported URL scheme")) {
          return TransportError{"redirect to a URL that is neither http nor https"};
        }
        return TransportError{"redirect: " + *error};
      }
      url = std::get<Url>(std::move(next));
      if (url.origin() != first_origin) {
        std::erase_if(request.headers, [](const HttpHeader& h) { return h.sensitive; });
      }
      // As browsers do: 301/302/303 turn a request with a body into a GET.
      if (status <= 303 && request.method != "GET") {
        request.method = "GET";
        request.body.reset();
        std::erase_if(request.headers,
                      [](const HttpHeader& h) { return h.name == "Content-Type"; });
      }
      continue;
    }

    if (!quill::is_valid_utf8(response.body)) {
      return TransportError{"error decoding response body: invalid UTF-8"};
    }
    return std::move(response);
  }
}

}  // namespace clients
