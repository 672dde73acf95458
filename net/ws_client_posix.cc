// The WebSocket transport, on the connection path the REST calls use too
// (net/connect.h). Beast's WebSocket operations are costly to compile, so
// everything else of the listener reaches them through ws_client.h.
#include "net/ws_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/text_forms.h"
#include "net/connect.h"
#include "net/keepalive.h"
#include "net/url.h"
#include "net/ws_receive_queue.h"

namespace quill::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// How long a closing handshake may wait for the server's answering close
// frame: our frame is written first, and a silent server must not hold up
// the shutdown the user asked for.
constexpr std::chrono::milliseconds kCloseGrace{500};

// Control frames kept while nothing reads; the rest are dropped.
constexpr std::size_t kMaxQueuedControlFrames = 32;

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
      : ws(std::forward<Args>(args)...), received(executor) {}

  Ws ws;
  beast::flat_buffer buffer;
  WsReceiveQueue received;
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
      // A server may ping faster than the handler reads: beyond a few, queued
      // pings and pongs are dropped (Beast has answered the pings already).
      if (frame != FrameKind::kClose && raw->received.size() >= kMaxQueuedControlFrames) return;
      raw->received.keep(WsMessage{frame, std::string(payload)});
    });
  }

  ~BeastConnection() override {
    // Released without a closing handshake; a read still in flight ends
    // with operation_aborted and its handler frees the state.
    error_code ignored;
    beast::get_lowest_layer(state_->ws).socket().close(ignored);
  }

  asio::awaitable<WsItem> next() override {
    return state_->received.next([state = state_] { start_read(state); });
  }

  bool ready() const override { return state_->received.ready(); }

  asio::awaitable<void> close() override {
    state_->ws.set_option(
        websocket::stream_base::timeout{kCloseGrace, websocket::stream_base::none(), false});
    co_await state_->ws.async_close(websocket::close_code::none, kUseTuple);
  }

 private:
  static void start_read(std::shared_ptr<State<Ws>> state) {
    State<Ws>& s = *state;
    s.ws.async_read(s.buffer, [state = std::move(state)](error_code ec, std::size_t) {
      if (!ec) {
        FrameKind kind = state->ws.got_text() ? FrameKind::kText : FrameKind::kBinary;
        state->received.keep(WsMessage{kind, beast::buffers_to_string(state->buffer.data())});
        state->buffer.consume(state->buffer.size());
      } else if (ec == websocket::error::closed) {
        state->received.keep(WsEnded{});
      } else {
        state->received.keep(WsError{describe_stream_error(ec)});
      }
      state->received.read_done();
    });
  }

  std::shared_ptr<State<Ws>> state_;
};

using PlainWs = websocket::stream<net::PlainStream>;
using TlsWs = websocket::stream<net::TlsStream>;

// A failed connection attempt as the listener reports it.
std::string describe(const net::ConnectError& f) {
  switch (f.step) {
    case net::Step::kResolve:
      return "name lookup failed: " + f.message;
    case net::Step::kResolveProxy:
      return "proxy name lookup failed: " + f.message;
    case net::Step::kConnect:
      return "TCP connect failed: " + f.message;
    case net::Step::kProxy:
      return "proxy CONNECT failed: " + f.message;
    case net::Step::kProxyRefused:
      return "proxy CONNECT failed: HTTP " + std::to_string(f.status) + " " + f.status_reason;
    case net::Step::kTlsSetup:
      return "TLS setup failed: " + f.message;
    case net::Step::kTlsVerify:
      return "TLS handshake failed: certificate verify failed (" + f.message + ")";
    case net::Step::kTls:
      return "TLS handshake failed: " + f.message;
    case net::Step::kTimeout:
      return "timed out after " + std::to_string(net::kConnectTimeout.count()) +
             " s while connecting to " + f.host + " port " + std::to_string(f.port);
  }
  return f.message;
}

class BeastConnector : public WsConnector {
 public:
  asio::awaitable<ConnectResult> connect(const ChannelAddress& address) override {
    auto executor = co_await asio::this_coro::executor;
    auto routed = net::route_for(as_url(address.origin));
    if (!routed) co_return WsError{routed.error().message};
    // ws:// through a proxy goes through a tunnel as wss:// does: the
    // handshake's request line carries the token.
    net::Route& route = *routed;
    route.tunnel_plain = true;
    auto opened = co_await net::open_stream(route, nullptr);
    if (!opened) co_return WsError{describe(opened.error())};
    net::Stream& stream = *opened;
    if (auto* tls = std::get_if<net::TlsStream>(&stream)) {
      auto state = std::make_shared<State<TlsWs>>(executor, std::move(*tls));
      net::enable_keepalive(beast::get_lowest_layer(state->ws).socket());
      if (auto shaken = co_await handshake(state->ws, address); !shaken) {
        co_return std::move(shaken).error();
      }
      co_return std::make_unique<BeastConnection<TlsWs>>(std::move(state));
    }
    auto state =
        std::make_shared<State<PlainWs>>(executor, std::move(std::get<net::PlainStream>(stream)));
    net::enable_keepalive(beast::get_lowest_layer(state->ws).socket());
    if (auto shaken = co_await handshake(state->ws, address); !shaken) {
      co_return std::move(shaken).error();
    }
    co_return std::make_unique<BeastConnection<PlainWs>>(std::move(state));
  }

 private:
  static net::Url as_url(const Origin& origin) {
    net::Url url;
    url.scheme = origin.tls ? "https" : "http";
    url.host = base::ascii_lowercase(origin.host);
    std::from_chars(origin.port.data(), origin.port.data() + origin.port.size(), url.port);
    return url;
  }

  // The opening handshake, bounded like the connection before it; no idle
  // limit after it (events may be hours apart; keep-alive probes notice a
  // dead peer).
  template <class Ws>
  static asio::awaitable<base::Expected<void, WsError>> handshake(Ws& ws,
                                                                  const ChannelAddress& address) {
    ws.set_option(websocket::stream_base::timeout{net::kConnectTimeout,
                                                  websocket::stream_base::none(), false});
    websocket::response_type response;
    auto [ec] =
        co_await ws.async_handshake(response, address.host_header(), address.target, kUseTuple);
    if (ec == websocket::error::upgrade_declined) {
      co_return WsError{"WebSocket handshake rejected: HTTP " +
                        std::to_string(response.result_int()) + " " +
                        base::displayable(response.reason())};
    }
    if (ec == beast::error::timeout) {
      co_return WsError{"WebSocket handshake timed out after " +
                        std::to_string(net::kConnectTimeout.count()) + " s"};
    }
    if (ec) co_return WsError{describe("WebSocket handshake failed", ec)};
    co_return base::Expected<void, WsError>{};
  }
};

}  // namespace

std::unique_ptr<WsConnector> make_ws_connector() {
  return std::make_unique<BeastConnector>();
}

}  // namespace quill::net
