// The notification listener's connection logic: numbered attempts, the
// capped exponential wait between them, the receive loop that hands every
// message to the event handler until it names the awaited event, and the
// Ctrl+C shutdown, and the end of a wait from outside (a deadline, a
// caller's own signal watcher). It knows the transport only through
// ws_client.h and gets its clock, its Ctrl+C source, its end channel and its
// coin from ListenerParts, so tests drive it with fakes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.h"
#include "net/ws_client.h"
#include "notify/events.h"

namespace quill::base {
class Console;
}  // namespace quill::base

namespace quill::notify {

/// The shutdown channel: capacity 1, items carry no data. The Ctrl+C
/// watcher sends on it from a worker thread; the listener receives.
using ShutdownChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

/// A running Ctrl+C watcher. Destroying it cancels it without waiting.
class Watcher {
 public:
  virtual ~Watcher() = default;
  /// Cancels the watcher (finished or not) and waits until it no longer
  /// intercepts Ctrl+C.
  virtual boost::asio::awaitable<void> stop() = 0;
};

/// Why a wait ended without the awaited event.
struct WaitError {
  enum Kind {
    kInterrupted,     ///< Ctrl+C while connected, after the shutdown line.
    kInvalidAddress,  ///< The notification address cannot be used; `message` says why.
    kTimedOut,        ///< The wait's deadline passed.
    kLookupFailed,    ///< The look-up run once connected failed; `message` says why.
  };
  Kind kind = kInterrupted;
  std::string message;
};

/// How a wait on the channel ended: the awaited event, or why not.
using WaitOutcome = base::Expected<AwaitedEvent, WaitError>;

/// Ends a wait from outside the notification channel: an item names why
/// (kTimedOut from a deadline, kInterrupted from a caller's own signal
/// watcher). Sent to from any thread; the listener receives.
using EndChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WaitError::Kind)>;

/// Runs once a connection is established, before its messages are read;
/// an outcome it returns ends the wait at once, nothing lets it go on.
using ConnectedHook = std::function<boost::asio::awaitable<std::optional<WaitOutcome>>()>;

/// Decides about one message: reports it and returns the event that ends
/// the wait, or nothing to wait on. The wait's stop condition.
using MessageHandler = std::function<std::optional<AwaitedEvent>(const net::WsMessage&)>;

/// What the listener needs from outside.
struct ListenerParts {
  /// Where the connection's lines go; never null.
  base::Console* console = nullptr;
  /// Opens connections.
  net::WsConnector* connector = nullptr;
  /// Handles one message; an event it returns ends the wait.
  MessageHandler handle;
  /// Sleeps on the runtime's timer.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
  /// Starts a Ctrl+C watcher that sends one item on the channel; completes
  /// once Ctrl+C is intercepted.
  std::function<boost::asio::awaitable<std::unique_ptr<Watcher>>(std::shared_ptr<ShutdownChannel>)>
      start_watcher;
  /// Returns true to look at the shutdown channel before the connection
  /// when both may be ready (a fair coin in production).
  std::function<bool()> shutdown_first;
  /// Ends the wait when an item arrives on it: looked at before each
  /// attempt, during the attempt and the pause after it, and while
  /// connected. Null: only the awaited event and Ctrl+C end the wait.
  std::shared_ptr<EndChannel> end;
  /// Runs on each established connection (see ConnectedHook); empty: none.
  ConnectedHook on_connected;
};

/// Returns the wait after `failures` consecutive failures (at least 1):
/// 2^failures seconds, at most 60.
std::chrono::seconds reconnect_delay(std::uint32_t failures);

/// Connects to `address` again and again until the handler (or the
/// connected hook) returns the awaited event (returned at once; the
/// connection is dropped without a close frame), a Ctrl+C arrives while a
/// connection is open (the connection is closed first, then kInterrupted is
/// returned), or an item arrives on the end channel (its kind is returned;
/// a connection is dropped, nothing is printed).
boost::asio::awaitable<WaitOutcome> listen(const net::ChannelAddress& address,
                                           const ListenerParts& parts);

/// The production parts: a timer sleep, the SIGINT watcher on the worker
/// pool, and a random coin. `console`, `connector` and `handle` are the
/// caller's.
ListenerParts production_parts(base::Console& console, net::WsConnector* connector,
                               MessageHandler handle);

}  // namespace quill::notify
