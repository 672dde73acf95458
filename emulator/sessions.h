// Internal to the web server: the per-connection protocol code. The session
// template is instantiated once for TLS and once for plain TCP, each in its own
// translation unit, because those instantiations dominate the build time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"
#include "request_log.h"

namespace boost::asio::ssl {
class context;
}

namespace emulator {

/// A connection that listens on a notification channel.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  /// Queues `text` for sending as a text frame.
  virtual void deliver(std::string text) = 0;
};

/// The open connections per channel, and the events that found none.
class ChannelHub {
 public:
  /// Adds `sink` to `channel` and hands it the events kept for the channel.
  void subscribe(const std::string& channel, const std::shared_ptr<ChannelSink>& sink);
  /// Removes `sink` (and any sink that is gone) from `channel`.
  void unsubscribe(const std::string& channel, const ChannelSink* sink);
  /// Delivers `text` to the channel's sinks, or keeps it for the next one.
  void publish(const std::string& channel, std::string text);

 private:
  std::map<std::string, std::vector<std::weak_ptr<ChannelSink>>> sinks_;
  std::map<std::string, std::deque<std::string>> backlog_;
};

/// What every connection needs; owned by the server, shared with sessions
/// that may outlive it until the io_context is destroyed.
struct SessionShared {
  Backend* backend = nullptr;
  RequestLog* log = nullptr;
  std::size_t max_body = 0;
  ChannelHub hub;
  std::shared_ptr<boost::asio::ssl::context> tls;  ///< null when serving plain
};

/// Splits a raw header block into headers with lower-cased names and values
/// as sent (the request line is skipped).
std::vector<Header> raw_headers(std::string_view head);

/// Serves one accepted connection over plain TCP.
boost::asio::awaitable<void> serve_plain(std::shared_ptr<SessionShared> shared,
                                         boost::asio::ip::tcp::socket socket);
/// Serves one accepted connection over TLS.
boost::asio::awaitable<void> serve_tls(std::shared_ptr<SessionShared> shared,
                                       boost::asio::ip::tcp::socket socket);

}  // namespace emulator
