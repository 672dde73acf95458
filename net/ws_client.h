// The WebSocket transport of the notification listener, as a small interface
// of our own: connect, wait for the next item, send a close frame. Each
// platform has its implementation in a file of its own (ws_client_posix.cc:
// Beast over the connection path of the REST calls); the listener and its
// tests see this header alone (tests use an in-memory fake).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

#include "base/expected.h"
#include "net/channel_address.h"

namespace quill::net {

/// The kinds of frame a message can arrive in.
enum class FrameKind { kText, kBinary, kPing, kPong, kClose };

/// One received message of any kind.
struct WsMessage {
  FrameKind kind = FrameKind::kText;
  /// The text or payload; for a close frame its reason (empty without one).
  std::string data;
};

/// The server ended the stream after the closing handshake.
struct WsEnded {};

/// A connection attempt or the stream failed; `message` names the failing layer
/// and its cause.
struct WsError {
  std::string message;
};

/// What the next wait on a connection yields.
using WsItem = std::variant<WsMessage, WsEnded, WsError>;

/// An open connection. Used from one executor only.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  /// Waits for the next item. Cancelling the wait (per-operation
  /// cancellation) loses nothing: an item that arrives later is kept for the
  /// next call.
  virtual boost::asio::awaitable<WsItem> next() = 0;
  /// Returns true iff next() would yield at once.
  virtual bool ready() const = 0;
  /// Sends a close frame without status code or reason and waits until it is
  /// written; failures are ignored. Does not wait for the server's answer
  /// beyond a short grace.
  virtual boost::asio::awaitable<void> close() = 0;
};

/// The result of a connection attempt: the connection or why there is none.
using ConnectResult = base::Expected<std::unique_ptr<WsConnection>, WsError>;

/// Opens connections. Abstract so the listener can be tested with a fake.
class WsConnector {
 public:
  virtual ~WsConnector() = default;
  /// Resolves, connects (TLS verified for wss), and performs the opening
  /// handshake. Failure texts never contain the address's target.
  virtual boost::asio::awaitable<ConnectResult> connect(const ChannelAddress& address) = 0;
};

/// Returns the connector over TCP, TLS (wss) and WebSocket.
std::unique_ptr<WsConnector> make_ws_connector();

}  // namespace quill::net
