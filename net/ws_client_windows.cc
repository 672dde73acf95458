// The WebSocket transport on WinHTTP's WebSocket functions, with the proxy
// and trust rules of the REST calls (net/winhttp_windows.h).
// The opening handshake runs on a thread of its own; each open connection
// has a reader thread that receives one message whenever next() asks for
// one, as the Linux transport reads only on demand, and hands it to the
// connection's executor. WinHTTP answers pings itself and never shows ping
// or pong frames, so no kPing or kPong item arrives here.
#include "net/ws_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text_forms.h"
#include "net/blocking_call_windows.h"
#include "net/winhttp_windows.h"
#include "net/ws_receive_queue.h"

namespace quill::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using net::Fault;

// How long closing waits for the server's answering close frame.
constexpr std::chrono::milliseconds kCloseGrace{500};
// The largest message accepted, as on Linux.
constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

std::string describe(const net::RequestError& f) {
  std::string port = std::to_string(f.port);
  switch (f.fault) {
    case Fault::kSetup:
      return f.message;
    case Fault::kResolve:
      return "name lookup failed: " + f.host + ": " + f.message;
    case Fault::kResolveProxy:
      return "proxy name lookup failed: " + f.host + ": " + f.message;
    case Fault::kConnect:
      return "TCP connect failed: " + f.message;
    case Fault::kConnectTimeout:
      return "timed out after " + std::to_string(net::kConnectTimeoutMs / 1000) +
             " s while connecting to " + f.host + " port " + port;
    case Fault::kProxyRefused:
      return "proxy CONNECT failed: HTTP " + std::to_string(f.status);
    case Fault::kProxy:
      return "proxy CONNECT failed: " + f.message;
    case Fault::kTlsVerify:
      return "TLS handshake failed: certificate verify failed (" + f.message + ")";
    case Fault::kTls:
      return "TLS handshake failed: " + f.message;
    case Fault::kSilence:
    case Fault::kTooLong:
      return "WebSocket handshake timed out after " +
             std::to_string(net::kConnectTimeoutMs / 1000) + " s";
    case Fault::kEmptyReply:
    case Fault::kCutShort:
      return "WebSocket handshake failed: connection closed by the server";
    case Fault::kBadResponse:
      return "WebSocket handshake failed: " + f.message;
    case Fault::kHeadTooLarge:
      return "WebSocket handshake failed: response headers too large";
    case Fault::kSend:
    case Fault::kCancelled:
    case Fault::kOther:
      return "WebSocket handshake failed: " + f.message;
  }
  return f.message;
}

// The state of one connection, shared by the connection object, the
// reader thread and the completions posted to the executor.
struct State {
  State(asio::any_io_executor executor, HINTERNET socket)
      : executor(executor), received(executor), socket(socket) {}
  ~State() {
    if (socket) WinHttpCloseHandle(socket);
  }

  // Touched on the executor only.
  asio::any_io_executor executor;
  WsReceiveQueue received;

  // Shared with the reader thread, under `mutex`.
  std::mutex mutex;
  std::condition_variable asked;
  bool want_read = false;
  bool receiving = false;  // the reader is in a receive
  bool stopping = false;   // the connection was dropped: post nothing more
  bool closing = false;    // our close frame went out
  HINTERNET socket = nullptr;

  HINTERNET handle() {
    std::lock_guard lock(mutex);
    return socket;
  }
};

// Receives one whole message (fragments joined) or the end of the stream.
std::vector<WsItem> receive_message(State& state) {
  HINTERNET socket = state.handle();
  std::string data;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    DWORD read = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
    DWORD error = socket ? WinHttpWebSocketReceive(socket, buffer.data(),
                                                   static_cast<DWORD>(buffer.size()), &read, &type)
                         : ERROR_INVALID_HANDLE;
    if (error == ERROR_WINHTTP_CONNECTION_ERROR) {
      return {WsError{"connection lost without closing handshake (connection closed or reset)"}};
    }
    if (error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE) {
      return {WsError{"protocol error: invalid frame from the server"}};
    }
    if (error != NO_ERROR) return {WsError{"I/O error: WinHTTP error " + std::to_string(error)}};
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      USHORT status = 0;
      char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH];
      DWORD length = 0;
      if (WinHttpWebSocketQueryCloseStatus(socket, &status, reason, sizeof reason, &length) !=
          NO_ERROR) {
        length = 0;
        status = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
      }
      bool answer = false;
      {
        std::lock_guard lock(state.mutex);
        answer = !state.closing && !state.stopping;
        state.closing = true;
      }
      // The closing handshake: our close frame echoes the server's status.
      if (answer) WinHttpWebSocketShutdown(socket, status, nullptr, 0);
      return {WsMessage{FrameKind::kClose, std::string(reason, length)}, WsEnded{}};
    }
    if (data.size() + read > kMaxMessageBytes) {
      return {WsError{"protocol error: message too big"}};
    }
    data.append(buffer.data(), read);
    if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
      return {WsMessage{FrameKind::kText, std::move(data)}};
    }
    if (type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
      return {WsMessage{FrameKind::kBinary, std::move(data)}};
    }
  }
}

// The reader thread: one message per request from the executor.
void read_loop(std::shared_ptr<State> state) {
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      state->asked.wait(lock, [&] { return state->want_read || state->stopping; });
      if (state->stopping) return;
      state->want_read = false;
      state->receiving = true;
    }
    std::vector<WsItem> items = receive_message(*state);
    bool last = !std::holds_alternative<WsMessage>(items.back());
    {
      std::lock_guard lock(state->mutex);
      state->receiving = false;
      if (state->stopping) return;
      asio::post(state->executor, [state, items = std::move(items)]() mutable {
        for (WsItem& item : items)
          state->received.keep(std::move(item));
        state->received.read_done();
      });
    }
    if (last) return;
  }
}

class WinHttpConnection : public WsConnection {
 public:
  WinHttpConnection(std::shared_ptr<State> state, std::thread reader)
      : state_(std::move(state)), reader_(std::move(reader)) {}

  ~WinHttpConnection() override {
    // Released without a closing handshake: closing the handle ends a
    // receive in progress, and the reader posts nothing more.
    bool receiving = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      if (state_->socket) WinHttpCloseHandle(state_->socket);
      state_->socket = nullptr;
      state_->asked.notify_all();
      receiving = state_->receiving;
    }
    // A reader between receives ends at once: joined, it is not left ending
    // when the program ends. One in a receive is not waited for (not every
    // implementation ends a receive when its handle is closed).
    if (receiving) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }

  asio::awaitable<WsItem> next() override {
    return state_->received.next([this] { ask_for_read(); });
  }

  bool ready() const override { return state_->received.ready(); }

  asio::awaitable<void> close() override {
    using namespace asio::experimental::awaitable_operators;
    std::shared_ptr<State> state = state_;
    std::function<int()> shutdown = [state] {
      HINTERNET socket = nullptr;
      {
        std::lock_guard lock(state->mutex);
        if (state->closing || state->stopping) return 0;
        state->closing = true;
        socket = state->socket;
      }
      // A close frame without status code or reason.
      if (socket)
        WinHttpWebSocketShutdown(socket, WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS, nullptr, 0);
      return 0;
    };
    co_await net::run_blocking(std::move(shutdown));
    // A short grace for the server's answering close frame.
    asio::steady_timer grace(state->executor, kCloseGrace);
    while (!state->received.finished()) {
      state->received.read_more([this] { ask_for_read(); });
      auto woken =
          co_await (grace.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    state->received.wake().async_receive(asio::as_tuple(asio::use_awaitable)));
      if (woken.index() == 0) break;
    }
  }

 private:
  // Asks the reader thread for one message (the queue marks the read as
  // in flight).
  void ask_for_read() {
    std::lock_guard lock(state_->mutex);
    state_->want_read = true;
    state_->asked.notify_all();
  }

  std::shared_ptr<State> state_;
  std::thread reader_;
};

using Handshake = base::Expected<HINTERNET, WsError>;

// The opening handshake, bounded like the connection before it; no idle
// limit after it (events may be hours apart).
Handshake handshake(net::Request& request) {
  if (auto sent = net::send(request, {}, {}); !sent) return WsError{describe(sent.error())};
  HINTERNET h = request.handle();
  DWORD status = h ? net::status_code(h) : 0;
  if (status != 101) {
    std::string reason = h ? net::query_header(h, WINHTTP_QUERY_STATUS_TEXT).value_or("") : "";
    return WsError{"WebSocket handshake rejected: HTTP " + std::to_string(status) + " " +
                   base::displayable(reason)};
  }
  DWORD unlimited = 0;
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &unlimited, sizeof unlimited);
  HINTERNET socket = WinHttpWebSocketCompleteUpgrade(h, 0);
  if (socket == nullptr) {
    return WsError{"WebSocket handshake failed: WinHTTP error " + std::to_string(GetLastError())};
  }
  WinHttpSetOption(socket, WINHTTP_OPTION_RECEIVE_TIMEOUT, &unlimited, sizeof unlimited);
  return socket;
}

class WinHttpConnector : public WsConnector {
 public:
  asio::awaitable<ConnectResult> connect(const ChannelAddress& address) override {
    auto executor = co_await asio::this_coro::executor;
    net::Url url;
    // WinHTTP knows the WebSocket address by its http or https form.
    url.scheme = address.origin.tls ? "https" : "http";
    url.host = base::ascii_lowercase(address.origin.host);
    const std::string& port = address.origin.port;
    std::from_chars(port.data(), port.data() + port.size(), url.port);
    url.target = address.target;
    auto opened = net::open_request(L"GET", url, true);
    if (!opened) co_return WsError{describe(opened.error())};
    std::shared_ptr<net::Request> request = *std::move(opened);
    if (request->proxy && !url.tls()) {
      // WinHTTP sends a plain request to the proxy whole, never through a
      // tunnel: the request line, and the token in it, would reach the
      // proxy. Nothing is sent.
      co_return WsError{
          "ws:// through a proxy is not supported on Windows (the proxy would see the "
          "channel's address): use wss://, or name the host in no_proxy"};
    }
    std::function<void(std::shared_ptr<net::Delivery<Handshake>>)> start =
        [request](std::shared_ptr<net::Delivery<Handshake>> delivery) {
          net::Request::watch(request, net::kConnectTimeoutMs, [request, delivery] {
            WsError late{describe(net::failure_of(*request, ERROR_WINHTTP_TIMEOUT))};
            delivery->adopt_thread(request->take_watch_thread());
            delivery->deliver(std::move(late));
          });
          delivery->start_thread([request, delivery] {
            Handshake done = handshake(*request);
            request->finish();
            HINTERNET late = done.value_or(nullptr);
            // A handshake that finished after its time limit is not used.
            if (!delivery->deliver(std::move(done)) && late) WinHttpCloseHandle(late);
          });
        };
    std::function<void()> cancel = [request] { request->abort(); };
    Handshake done = co_await net::run_blocking(std::move(start), std::move(cancel));
    if (!done) co_return std::move(done).error();
    auto state = std::make_shared<State>(executor, *done);
    std::thread reader(read_loop, state);
    co_return std::make_unique<WinHttpConnection>(std::move(state), std::move(reader));
  }
};

}  // namespace

std::unique_ptr<WsConnector> make_ws_connector() {
  return std::make_unique<WinHttpConnector>();
}

}  // namespace quill::net
