// The WebSocket transport over TCP and TLS. This is the only translation unit
// that includes Beast and asio::ssl: their composed operations are costly to
// compile, so everything else reaches them through ws_client.h.
#include "notify/ws_client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>

#include "common/url.h"
#include "term/text_forms.h"

namespace quill::notify {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// How long a closing handshake may wait for the server's answering close
// frame: our frame is written first, and a silent server must not hold up
// the shutdown the user asked for.
constexpr std::chrono::milliseconds kCloseGrace{500};

std::string describe(std::string_view layer, const error_code& ec) {
  return std::string(layer) + ": " + ec.message();
}

// A stream error as users read it: a connection that simply vanished is
// told apart from protocol and I/O failures.
std::string describe_stream_error(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
      ec == asio::error::connection_reset) {
    return "connection lost without closing handshake (" + ec.message() + ")";
  }
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
      ec == websocket::condition::protocol_violation) {
    return describe("protocol error", ec);
  }
  return describe("I/O error", ec);
}

// The state of one connection. Completion handlers hold it alive, so the
// connection object can be dropped while a read is still in flight.
template <class Ws>
struct State {
  template <class... Args>
  explicit State(asio::any_io_executor executor, Args&&... args)
      : ws(std::forward<Args>(args)...), wake(executor, 1) {}

  Ws ws;
  beast::flat_buffer buffer;
  std::deque<WsItem> inbox;
  bool reading = false;
  bool finished = false;  // the stream ended or failed: read no more
  asio::experimental::channel<void(error_code)> wake;
};

template <class Ws>
class BeastConnection : public WsConnection {
 public:
  explicit BeastConnection(std::shared_ptr<State<Ws>> state) : state_(std::move(state)) {
    // Control frames complete no read: they surface through this callback
    // (after Beast has answered a ping) and are queued ahead of the message
    // whose read they arrived in.
    State<Ws>* raw = state_.get();
    state_->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
      FrameKind frame = kind == websocket::frame_type::ping   ? FrameKind::kPing
                        : kind == websocket::frame_type::pong ? FrameKind::kPong
                                                              : FrameKind::kClose;
      raw->inbox.push_back(WsMessage{frame, std::string(payload)});
    });
  }

  ~BeastConnection() override {
    // Released without a closing handshake; a read still in flight ends
    // with operation_aborted and its handler frees the state.
    error_code ignored;
    beast::get_lowest_layer(state_->ws).close(ignored);
  }

  asio::awaitable<WsItem> next() override {
    while (state_->inbox.empty()) {
      if (!state_->reading && !state_->finished) start_read(state_);
      // Throws when the wait is cancelled; the read goes on regardless.
      co_await state_->wake.async_receive(asio::use_awaitable);
    }
    WsItem item = std::move(state_->inbox.front());
    state_->inbox.pop_front();
    co_return item;
  }

  bool ready() const override { return !state_->inbox.empty(); }

  asio::awaitable<void> close() override {
    state_->ws.set_option(
        websocket::stream_base::timeout{kCloseGrace, websocket::stream_base::none(), false});
    co_await state_->ws.async_close(websocket::close_code::none, kUseTuple);
  }

 private:
  static void start_read(std::shared_ptr<State<Ws>> state) {
    state->reading = true;
    State<Ws>& s = *state;
    s.ws.async_read(s.buffer, [state = std::move(state)](error_code ec, std::size_t) {
      state->reading = false;
      if (!ec) {
        FrameKind kind = state->ws.got_text() ? FrameKind::kText : FrameKind::kBinary;
        state->inbox.push_back(WsMessage{kind, beast::buffers_to_string(state->buffer.data())});
        state->buffer.consume(state->buffer.size());
      } else if (ec == websocket::error::closed) {
        state->finished = true;
        state->inbox.push_back(WsEnded{});
      } else {
        state->finished = true;
        state->inbox.push_back(WsFailure{describe_stream_error(ec)});
      }
      state->wake.try_send(error_code{});
    });
  }

  std::shared_ptr<State<Ws>> state_;
};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string describe_tls_failure(ssl::stream<tcp::socket>& stream, const error_code& ec) {
  std::string text = describe("TLS handshake failed", ec);
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
  return text;
}

class BeastConnector : public WsConnector {
 public:
  BeastConnector() : tls_(ssl::context::tls_client) {
    // The system's roots, or SSL_CERT_FILE / SSL_CERT_DIR when set.
    tls_.set_default_verify_paths();
  }

  asio::awaitable<ConnectResult> connect(const ChannelAddress& address) override {
    auto executor = co_await asio::this_coro::executor;
    const Origin& origin = address.origin;
    // The proxy the environment names for this origin, as for the REST calls.
    clients::Url target = as_url(origin);
    auto route = clients::proxy_for(target, [](const char* name) { return std::getenv(name); });
    if (auto* error = std::get_if<std::string>(&route)) co_return WsFailure{*error};
    const clients::Url* proxy = std::get_if<clients::Url>(&route);

    tcp::resolver resolver(executor);
    // Named rather than temporaries: those do not mix well with co_await in g++ 12.
    std::string host = proxy ? proxy->host : origin.host;
    std::string port = proxy ? std::to_string(proxy->port) : origin.port;
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, kUseTuple);
    if (resolve_error) {
      co_return WsFailure{
          describe(proxy ? "proxy name lookup failed" : "name lookup failed", resolve_error)};
    }
    if (endpoints.empty()) co_return WsFailure{"could not resolve to any address"};

    if (!origin.tls) {
      auto state = std::make_shared<State<PlainWs>>(executor, executor);
      if (auto failure = co_await open_tcp(state->ws.next_layer(), endpoints)) co_return *failure;
      if (proxy) {
        if (auto failure = co_await tunnel(state->ws.next_layer(), target, *proxy)) {
          co_return *failure;
        }
      }
      if (auto failure = co_await handshake(state->ws, address)) co_return *failure;
      co_return std::make_unique<BeastConnection<PlainWs>>(std::move(state));
    }

    auto state = std::make_shared<State<TlsWs>>(executor, executor, tls_);
    auto& tls = state->ws.next_layer();
    if (auto failure = co_await open_tcp(tls.next_layer(), endpoints)) co_return *failure;
    if (proxy) {
      if (auto failure = co_await tunnel(tls.next_layer(), target, *proxy)) co_return *failure;
    }
    // SNI carries names only (never IP addresses); many hosts need it.
    if (!is_ip_literal(origin.host) &&
        !SSL_set_tlsext_host_name(tls.native_handle(), origin.host.c_str())) {
      co_return WsFailure{"TLS setup failed: cannot set the server name"};
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(origin.host));
    auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, kUseTuple);
    if (tls_error) co_return WsFailure{describe_tls_failure(tls, tls_error)};
    if (auto failure = co_await handshake(state->ws, address)) co_return *failure;
    co_return std::make_unique<BeastConnection<TlsWs>>(std::move(state));
  }

 private:
  static clients::Url as_url(const Origin& origin) {
    clients::Url url;
    url.scheme = origin.tls ? "https" : "http";
    url.host = ascii_lowercase(origin.host);
    std::from_chars(origin.port.data(), origin.port.data() + origin.port.size(), url.port);
    return url;
  }

  // Asks an HTTP proxy for a tunnel to `target` over `socket`.
  static asio::awaitable<std::optional<WsFailure>> tunnel(tcp::socket& socket,
                                                          const clients::Url& target,
                                                          const clients::Url& proxy) {
    std::string head = clients::connect_head(target, proxy);
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(head), kUseTuple);
    if (write_error) co_return WsFailure{describe("proxy CONNECT failed", write_error)};
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::empty_body> parser;
    parser.skip(true);  // The answer to CONNECT has no body.
    auto [read_error, read] = co_await beast::http::async_read(socket, buffer, parser, kUseTuple);
    if (read_error) co_return WsFailure{describe("proxy CONNECT failed", read_error)};
    if (parser.get().result_int() != 200) {
      co_return WsFailure{"proxy CONNECT failed: HTTP " +
                          std::to_string(parser.get().result_int()) + " " +
                          std::string(parser.get().reason())};
    }
    co_return std::nullopt;
  }

  static asio::awaitable<std::optional<WsFailure>> open_tcp(
      tcp::socket& socket, const tcp::resolver::results_type& endpoints) {
    auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, kUseTuple);
    if (ec) co_return WsFailure{describe("TCP connect failed", ec)};
    co_return std::nullopt;
  }

  template <class Ws>
  static asio::awaitable<std::optional<WsFailure>> handshake(Ws& ws,
                                                             const ChannelAddress& address) {
    websocket::response_type response;
    auto [ec] =
        co_await ws.async_handshake(response, address.host_header(), address.target, kUseTuple);
    if (ec == websocket::error::upgrade_declined) {
      co_return WsFailure{"WebSocket handshake rejected: HTTP " +
                          std::to_string(response.result_int()) + " " +
                          std::string(response.reason())};
    }
    if (ec) co_return WsFailure{describe("WebSocket handshake failed", ec)};
    co_return std::nullopt;
  }

  ssl::context tls_;
};

}  // namespace

std::unique_ptr<WsConnector> make_ws_connector() {
  return std::make_unique<BeastConnector>();
}

}  // namespace quill::notify
