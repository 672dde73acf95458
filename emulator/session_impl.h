// Internal to the web server: one connection's HTTP/1.1 and WebSocket
// handling, generic over the stream (plain TCP or TLS). Included only by
// session_plain.cc and session_tls.cc.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sessions.h"

namespace emulator::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Awaited operations hand back their error code in a tuple instead of throwing, so a failure goes
// unnoticed unless the caller looks at it.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kMaxHeader = 16 * 1024;
// Bounds single reads and writes, not a whole request.
inline constexpr auto kReadTimeout = 30s;
// Applies while no byte of the next request has arrived.
inline constexpr auto kIdleTimeout = 120s;
inline constexpr const char* kServerName = "quillfen-emulator";

// Ends the connection politely: TLS sends its close_notify (waiting briefly
// for the peer's), plain TCP half-closes.
inline asio::awaitable<void> finish(beast::tcp_stream& stream) {
  beast::error_code ec;
  // The error is ignored, since the peer may already be gone.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // Makes this a coroutine, so callers can await it just as they do the template below.
  co_return;
}

template <class Stream>
asio::awaitable<void> finish(Stream& stream) {
  // Without this limit, a peer that never answers the close_notify would hold the coroutine.
  beast::get_lowest_layer(stream).expires_after(2s);
  co_await stream.async_shutdown(use_tuple);
}

// Drops the connection without an answer.
template <class Stream>
void drop(Stream& stream) {
  beast::error_code ec;
  // Closing the socket beneath any TLS layer means that no close_notify is sent.
  beast::get_lowest_layer(stream).socket().close(ec);
}

// Holds `stream` by reference, so the caller must await it and keep the stream alive until it
// ends. With `close` set, the connection is finished even when the write failed.
template <class Stream>
asio::awaitable<void> send_status(Stream& stream, unsigned status, unsigned version,
                                  std::string body, bool close) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(!close);
  // Sets Content-Length from the body, so it must come after the body is in place.
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(kReadTimeout);
  co_await http::async_write(stream, res, use_tuple);
  if (close) co_await finish(stream);
}

// Refuses a request that could not be read and ends the connection.
template <class Stream>
asio::awaitable<void> refuse(const SessionShared& shared, Stream& stream, unsigned status,
                             std::string reason) {
  shared.log->http_error(static_cast<int>(status), reason);
  // 11 is Beast's notation for HTTP/1.1; it is fixed because the request's own version may not
  // have been parsed.
  co_await send_status(stream, status, 11, reason + "\n", true);
}

// A WebSocket connection: frames planned for it, then events of its channel.
// The reader runs beside it and logs what the client sends.
template <class Stream>
class WsSession : public ChannelSink, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // The timers take their executor from `ws_`, which works because `ws_` is declared, and so
  // constructed, before them.
  WsSession(Stream stream, std::shared_ptr<SessionShared> shared)
      : ws_(std::move(stream)),
        shared_(std::move(shared)),
        wake_(ws_.get_executor()),
        delay_(ws_.get_executor()) {}

  ~WsSession() override {
    // `channel_` is filled just before subscribing, so a session that ended during its planned
    // frames has nothing to undo.
    if (!channel_.empty()) shared_->hub.unsubscribe(channel_, this);
  }

  // Only queues the text; the loop in `run` does the writing, so two writes never overlap. There
  // is no lock, so this must be called on the thread that runs the session.
  void deliver(std::string text) override {
    queue_.push_back(WsFrame{FrameType::text, std::move(text), {}, {}});
    wake_.cancel();
  }

  asio::awaitable<void> run(http::request<http::string_body> upgrade, WsPlan plan) {
    // Turns off the deadline left over from the HTTP phase, which would otherwise end a quiet
    // WebSocket connection. The timeouts set below take its place.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = 10s;
    timeouts.idle_timeout = websocket::stream_base::none();
    // No pings of our own: a client sees exactly the frames that were planned.
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    // A larger message makes the read fail, which ends `read_loop` and with it the session.
    ws_.read_message_max(shared_->max_body);
    // Beast calls this from inside read operations, so control frames are noticed only because
    // `read_loop` keeps reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      on_control(kind, payload);
    });
    auto [ec] = co_await ws_.async_accept(upgrade, use_tuple);
    if (ec) co_return;

    // The reader holds its own reference, so the session outlives whichever of the two coroutines
    // ends first.
    auto self = this->shared_from_this();
    asio::co_spawn(
        ws_.get_executor(), [self]() { return self->read_loop(); }, asio::detached);

    for (const WsFrame& frame : plan.frames) {
      if (frame.delay > 0ms) {
        delay_.expires_after(frame.delay);
        // `read_loop` cancels this wait when the client leaves. The result is not looked at
        // because `done_` is tested next.
        co_await delay_.async_wait(use_tuple);
      }
      // `done_` comes first so that nothing is logged or sent after the client has gone. A planned
      // close frame ends the session here, before `close_after` or the channel is considered.
      if (done_ || !co_await send(frame) || frame.type == FrameType::close) co_return;
    }
    // Takes precedence over the channel: a plan with both set closes without subscribing.
    if (plan.close_after) {
      // Named, not a temporary: g++ 12 destroys a temporary bound to a
      // coroutine's reference parameter twice.
      WsFrame close{FrameType::close, "", websocket::close_code::normal, {}};
      co_await send(close);
      co_return;
    }
    // Subscribing after the planned frames keeps events from mixing with them. With no channel the
    // loop below still holds the connection open until the client leaves.
    if (!plan.channel.empty()) {
      channel_ = plan.channel;
      shared_->hub.subscribe(channel_, self);
    }
    while (!done_) {
      if (queue_.empty()) {
        // A deadline at the maximum means that only a cancel ends the wait, from `deliver` or
        // `read_loop`. Nothing suspends between the checks and the wait, so on one thread no
        // wake-up is lost.
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
        // The wake-up does not say its cause, so both conditions are tested again.
        continue;
      }
      // Moved into a local because `send` keeps a reference across its suspension, while `deliver`
      // may be adding to the queue.
      WsFrame frame = std::move(queue_.front());
      queue_.pop_front();
      if (!co_await send(frame)) break;
    }
  }

 private:
  // Runs until a read fails, be it by a close, a lost connection or an oversized message. Client
  // messages are logged and get no answer.
  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) break;
      shared_->log->ws_frame(ws_.got_text() ? FrameType::text : FrameType::binary,
                             beast::buffers_to_string(buffer.data()), {});
      // Emptied after each message; otherwise the next log entry would begin with this one's data.
      buffer.consume(buffer.size());
    }
    // Set before the cancels, so that `run` finds it true when it resumes.
    done_ = true;
    wake_.cancel();
    delay_.cancel();
  }

  void on_control(websocket::frame_type kind, beast::string_view payload) {
    // Copied because the view is valid only during the callback. Nothing is sent from here, as
    // Beast answers pings itself.
    std::string data(payload.data(), payload.size());
    switch (kind) {
      case websocket::frame_type::ping:
        shared_->log->ws_frame(FrameType::ping, data, {});
        break;
      case websocket::frame_type::pong:
        shared_->log->ws_frame(FrameType::pong, data, {});
        break;
      case websocket::frame_type::close:
        log_peer_close();
        break;
    }
  }

  void log_peer_close() {
    // Tells `send` that the peer's close frame is already in the log, so that it is not recorded
    // twice.
    peer_closed_ = true;
    const auto& reason = ws_.reason();
    std::optional<std::uint16_t> code;
    // A close frame without a code is logged with none, not with Beast's placeholder value.
    if (reason.code != websocket::close_code::none) code = reason.code;
    shared_->log->ws_frame(FrameType::close,
                           std::string(reason.reason.data(), reason.reason.size()), code);
  }

  // Sends one frame; false when the connection is over.
  asio::awaitable<bool> send(const WsFrame& frame) {
    // Logged before the write, so a frame whose write then fails is in the log too.
    shared_->log->ws_send(frame);
    beast::error_code ec;
    switch (frame.type) {
      case FrameType::text:
      case FrameType::binary: {
        // The setting persists on the stream, so it is made anew for each message.
        ws_.text(frame.type == FrameType::text);
        auto [write_ec, size] = co_await ws_.async_write(asio::buffer(frame.data), use_tuple);
        ec = write_ec;
        break;
      }
      case FrameType::ping:
      case FrameType::pong: {
        websocket::ping_data payload;
        // Control frames hold at most 125 bytes, so a 200-byte payload is cut to its first 125.
        payload.assign(frame.data.data(), std::min(frame.data.size(), payload.max_size()));
        auto [ping_ec] = frame.type == FrameType::ping
                             ? co_await ws_.async_ping(payload, use_tuple)
                             : co_await ws_.async_pong(payload, use_tuple);
        ec = ping_ec;
        break;
      }
      case FrameType::close: {
        websocket::close_reason reason;
        // The protocol allows a reason only after a code, so without a code the frame goes out
        // empty and `frame.data` is not sent. With one, the reason is cut to 123 bytes, as the
        // code takes two of the 125.
        if (frame.code) {
          reason.code = *frame.code;
          reason.reason.assign(frame.data.data(),
                               std::min(frame.data.size(), reason.reason.max_size()));
        }
        auto [close_ec] = co_await ws_.async_close(reason, use_tuple);
        // The peer's answering close frame is read by the close operation,
        // which does not pass it to the control callback. It arrived when
        // the closing handshake succeeded, or when it carried a code and only
        // the transport's teardown failed afterwards.
        if (!peer_closed_ && (!close_ec || ws_.reason().code != websocket::close_code::none))
          log_peer_close();
        // False even after a clean close, since no frame may follow it.
        co_return false;
      }
    }
    co_return !ec;
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<SessionShared> shared_;
  asio::steady_timer wake_;   // wakes the writer when an event is queued
  asio::steady_timer delay_;  // the pause before a planned frame
  std::deque<WsFrame> queue_;
  std::string channel_;
  bool done_ = false;
  bool peer_closed_ = false;
};

// The plan is made before the handshake, so a rejection can still be an ordinary HTTP answer; a
// `reject_status` of 0 means accept. `request` is a reference into the caller's coroutine, which
// awaits this one.
template <class Stream>
asio::awaitable<void> serve_websocket(std::shared_ptr<SessionShared> shared, Stream stream,
                                      http::request<http::string_body> upgrade,
                                      const HttpRequest& request) {
  WsPlan plan = shared->backend->handle_websocket(request.path, request.query);
  shared->log->ws_connect(request.path, request.query, plan.reject_status == 0, plan.unexpected);
  if (plan.reject_status != 0) {
    co_await send_status(stream, static_cast<unsigned>(plan.reject_status), upgrade.version(),
                         plan.reject_body, true);
    co_return;
  }
  // Must be owned by a shared_ptr, because `run` calls `shared_from_this`.
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), shared);
  co_await session->run(std::move(upgrade), std::move(plan));
}

// Separates bytes that break HTTP, which get a 400, from a peer that stopped sending, which gets
// no answer. Socket errors and timeouts belong to other categories. `body_limit` would count as a
// parse error here, so callers test for it first.
inline bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The path and query of the target. A server must accept the absolute form
// too (`http://host/path`), which some clients send inside a proxy's tunnel.
inline void split_target(HttpRequest& request) {
  std::string_view target = request.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !beast::iequals(target.substr(0, scheme.size()), scheme)) {
      continue;
    }
    auto path = target.find_first_of("/?", scheme.size());
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    break;
  }
  // Only the first question mark divides: /a?b?c gives the path /a and the query b?c.
  auto mark = target.find('?');
  request.path = std::string(target.substr(0, mark));
  if (mark != std::string_view::npos) request.query = std::string(target.substr(mark + 1));
}

// Why a request that could not be read is refused.
struct HttpRefusal {
  unsigned status;
  const char* reason;
};

inline constexpr HttpRefusal kHeaderTooLarge{431, "request header too large"};
inline constexpr HttpRefusal kBodyTooLarge{413, "request body too large"};
inline constexpr HttpRefusal kMalformed{400, "malformed request"};

// The size of the header block that opens `seen`, up to and with its empty
// line; nothing while that line has not come.
inline std::optional<std::size_t> header_block_size(std::string_view seen) {
  auto crlf = seen.find("\r\n\r\n");
  auto lf = seen.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  return std::min(crlf == std::string_view::npos ? seen.size() : crlf + 4,
                  lf == std::string_view::npos ? seen.size() : lf + 2);
}

// The refusal of an unfinished header block `seen` that is too large or can
// be no request's start: garbage is refused at once instead of waiting for
// a header end.
inline std::optional<HttpRefusal> probe_head(std::string_view seen) {
  if (seen.size() > kMaxHeader) return kHeaderTooLarge;
  if (seen.empty()) return std::nullopt;
  http::request_parser<http::empty_body> probe;
  probe.header_limit(kMaxHeader + 4);
  beast::error_code ec;
  probe.put(asio::buffer(seen.data(), seen.size()), ec);
  if (ec == http::error::header_limit) return kHeaderTooLarge;
  if (ec && ec != http::error::need_more) return kMalformed;
  return std::nullopt;
}

// Reads until `buffer` opens with a whole header block and returns its
// size. The block is collected raw, so the log can show header values
// exactly as sent (the parser trims them). Nothing once the connection is
// over: closed by the peer, timed out, or refused.
template <class Stream>
asio::awaitable<std::optional<std::size_t>> read_head(const SessionShared& shared, Stream& stream,
                                                      beast::flat_buffer& buffer) {
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (std::optional<std::size_t> size = header_block_size(seen)) co_return size;
    if (std::optional<HttpRefusal> refusal = probe_head(seen)) {
      co_await refuse(shared, stream, refusal->status, refusal->reason);
      co_return std::nullopt;
    }
    beast::get_lowest_layer(stream).expires_after(seen.empty() ? kIdleTimeout : kReadTimeout);
    auto [ec, size] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return std::nullopt;
    buffer.commit(size);
  }
}

// Feeds the header block `head` to `parser`; the refusal when it is no
// request's header, or announces a body over `max_body`.
inline std::optional<HttpRefusal> parse_head(http::request_parser<http::string_body>& parser,
                                             std::string_view head, std::size_t max_body) {
  parser.header_limit(kMaxHeader + 4);
  parser.body_limit(max_body);
  beast::error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  if (!ec && !parser.is_header_done()) ec = http::error::need_more;
  if (ec == http::error::body_limit) return kBodyTooLarge;
  if (ec == http::error::header_limit) return kHeaderTooLarge;
  if (ec) return kMalformed;
  return std::nullopt;
}

// The request as the backend and the log see it, without its body: the
// parsed header, the raw header block `head` and the connection's verified
// client name.
inline HttpRequest request_head(const http::request<http::string_body>& parsed,
                                const std::string& head, const std::string& client_certificate) {
  HttpRequest request;
  request.method = std::string(parsed.method_string());
  request.target = std::string(parsed.target());
  split_target(request);
  request.headers = raw_headers(head);
  request.client_certificate = client_certificate;
  return request;
}

// Reads the body of the request whose header `parser` holds, after a
// "100 Continue" when the client waits for one. False once the connection
// is over: closed, timed out, or refused.
template <class Stream>
asio::awaitable<bool> read_body(const SessionShared& shared, Stream& stream,
                                beast::flat_buffer& buffer,
                                http::request_parser<http::string_body>& parser) {
  auto expect = parser.get()[http::field::expect];
  if (beast::iequals(expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [write_ec, written] =
        co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
    if (write_ec) co_return false;
  }
  beast::get_lowest_layer(stream).expires_after(kReadTimeout);
  auto [read_ec, size] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (read_ec == http::error::body_limit) {
    co_await refuse(shared, stream, kBodyTooLarge.status, kBodyTooLarge.reason);
    co_return false;
  }
  if (is_parse_error(read_ec)) {
    co_await refuse(shared, stream, kMalformed.status, kMalformed.reason);
    co_return false;
  }
  co_return !read_ec;
}

// Sends the head of each interim (1xx) answer of `statuses`, in order.
// False once the connection is over.
template <class Stream>
asio::awaitable<bool> send_interim(Stream& stream, const std::vector<int>& statuses) {
  for (int status : statuses) {
    std::string line = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) +
                       "\r\n\r\n";
    beast::get_lowest_layer(stream).expires_after(kReadTimeout);
    auto [interim_ec, sent] = co_await asio::async_write(stream, asio::buffer(line), use_tuple);
    if (interim_ec) co_return false;
  }
  co_return true;
}

// The final answer of `reply` (its body moved out) to a request of
// `method` in HTTP `version`.
inline http::response<http::string_body> final_response(HttpReply& reply, unsigned version,
                                                        bool keep_alive,
                                                        const std::string& method) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(reply.status));
  res.set(http::field::server, kServerName);
  if (reply.content_type) res.set(http::field::content_type, *reply.content_type);
  for (const auto& [name, value] : reply.headers)
    res.set(name, value);
  res.keep_alive(keep_alive);
  // Informational, 204 and 304 answers carry no body by definition.
  bool bodyless = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (!bodyless) {
    res.content_length(reply.body.size());
    if (method != "HEAD") res.body() = std::move(reply.body);
  }
  return res;
}

// Answers `message` (read as `request`) as `reply` says: after its delay,
// its interim answers, then the final one; or drops the connection. False
// once the connection is over.
template <class Stream>
asio::awaitable<bool> answer(Stream& stream, const http::request<http::string_body>& message,
                             const HttpRequest& request, HttpReply& reply) {
  if (reply.delay > 0ms) {
    asio::steady_timer timer(stream.get_executor(), reply.delay);
    co_await timer.async_wait(use_tuple);
  }
  if (reply.drop) {
    drop(stream);
    co_return false;
  }
  if (!co_await send_interim(stream, reply.interim)) co_return false;
  const bool keep_alive = message.keep_alive();
  http::response<http::string_body> res =
      final_response(reply, message.version(), keep_alive, request.method);
  beast::get_lowest_layer(stream).expires_after(kReadTimeout);
  auto [write_ec, written] = co_await http::async_write(stream, res, use_tuple);
  if (write_ec) co_return false;
  if (!keep_alive) {
    co_await finish(stream);
    co_return false;
  }
  co_return true;
}

// Serves HTTP requests on one connection until it closes, or hands it over to
// the WebSocket session when a request asks for an upgrade. Each request
// carries `client_certificate`, the connection's verified client name.
template <class Stream>
asio::awaitable<void> serve_http(std::shared_ptr<SessionShared> shared, Stream stream,
                                 std::string client_certificate = {}) {
  beast::flat_buffer buffer;
  for (;;) {
    std::optional<std::size_t> head_size = co_await read_head(*shared, stream, buffer);
    if (!head_size) co_return;
    std::string head(static_cast<const char*>(buffer.data().data()), *head_size);
    http::request_parser<http::string_body> parser;
    if (std::optional<HttpRefusal> refusal = parse_head(parser, head, shared->max_body)) {
      co_await refuse(*shared, stream, refusal->status, refusal->reason);
      co_return;
    }
    buffer.consume(*head_size);

    HttpRequest request = request_head(parser.get(), head, client_certificate);
    if (websocket::is_upgrade(parser.get())) {
      co_await serve_websocket(shared, std::move(stream), parser.release(), request);
      co_return;
    }
    if (!parser.is_done() && !co_await read_body(*shared, stream, buffer, parser)) co_return;

    auto message = parser.release();
    request.body = std::move(message.body());
    HttpReply reply = shared->backend->handle_http(request);
    shared->log->http(request, reply);
    if (!co_await answer(stream, message, request, reply)) co_return;
  }
}

}  // namespace emulator::detail
