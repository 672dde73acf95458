// The web face of the emulator: REST and the WebSocket notification channel
// on one TCP port, over TLS or plain. Requests go to a Backend; events for a
// channel are published here and delivered to that channel's open
// connections. Beast and asio::ssl stay behind this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backend.h"
#include "request_log.h"

namespace boost::asio {
class io_context;
}

namespace emulator {

/// Where and how to serve.
struct WebSettings {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 0;             ///< 0: any free port
  bool tls = true;                    ///< false: http and ws
  std::string certificate_chain_pem;  ///< server certificate, then the CA
  std::string private_key_pem;
  /// Non-empty: TLS asks clients for a certificate and verifies one that
  /// comes against this CA (a client without one is still served).
  std::string client_ca_pem;
  std::size_t max_body = 1024 * 1024;  ///< larger request bodies get 413
};

/// The listening web server. Runs on the given io_context's thread.
class WebServer {
 public:
  /// Binds and starts accepting; throws std::exception when it cannot.
  WebServer(boost::asio::io_context& io, const WebSettings& settings, Backend& backend,
            RequestLog& log);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// The bound port.
  std::uint16_t port() const;
  /// Sends `text` as a text frame to every open connection on `channel`;
  /// kept for the channel's next connection when none is open.
  void publish(const std::string& channel, std::string text);
  /// Stops accepting new connections.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace emulator
