// What a WebSocket connection has received and not handed out yet, and the
// wait for it: the part of WsConnection::next() and ready() that the
// connections of both platforms share (ws_client_posix.cc,
// ws_client_windows.cc). Each reads only on demand: the queue asks its
// connection to start a read when a wait finds nothing kept, and the
// connection hands in what the read brought. Used from the connection's
// executor only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <utility>
#include <variant>

#include "net/ws_client.h"

namespace quill::net {

/// The received items of one connection, in order.
class WsReceiveQueue {
 public:
  explicit WsReceiveQueue(boost::asio::any_io_executor executor) : wake_(executor, 1) {}

  /// Waits for the next item. While none is kept, calls `start_read()`
  /// unless a read is in flight or the stream has ended. Cancelling the wait
  /// loses nothing: the read goes on and its items are kept for the next call.
  template <class StartRead>
  boost::asio::awaitable<WsItem> next(StartRead start_read) {
    while (items_.empty()) {
      if (!reading_ && !finished_) {
        reading_ = true;
        start_read();
      }
      // Throws when the wait is cancelled.
      co_await wake_.async_receive(boost::asio::use_awaitable);
    }
    WsItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

  /// Returns true iff next() would yield at once.
  bool ready() const { return !items_.empty(); }
  /// Returns the number of items kept.
  std::size_t size() const { return items_.size(); }
  /// Returns true iff a read is in flight.
  bool reading() const { return reading_; }
  /// Returns true iff the stream ended or failed: nothing more is read.
  bool finished() const { return finished_; }

  /// Keeps `item`: one a read brought, or a control frame that arrived
  /// outside a read. An item other than a message ends the stream.
  void keep(WsItem item) {
    if (!std::holds_alternative<WsMessage>(item)) finished_ = true;
    items_.push_back(std::move(item));
  }
  /// Ends the read in flight (its items kept first) and wakes the waiter.
  void read_done() {
    reading_ = false;
    wake_.try_send(boost::system::error_code{});
  }
  /// Starts a read for a wait of the connection's own (the closing
  /// handshake's), unless one is in flight or the stream has ended.
  template <class StartRead>
  void read_more(StartRead start_read) {
    if (reading_ || finished_) return;
    reading_ = true;
    start_read();
  }
  /// The channel read_done() wakes, for waits of the connection's own.
  boost::asio::experimental::channel<void(boost::system::error_code)>& wake() { return wake_; }

 private:
  std::deque<WsItem> items_;
  bool reading_ = false;
  bool finished_ = false;
  boost::asio::experimental::channel<void(boost::system::error_code)> wake_;
};

}  // namespace quill::net
