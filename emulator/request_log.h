// The request log: one JSON object per line for every request, connection,
// frame and DNS query the emulator sees, so end-to-end tests can assert on
// exactly what a client sent, and at the end the scripted answers nobody
// used. Each line is flushed as it is written. Used from
// the emulator's I/O thread; the mutex only guards against future callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend.h"

namespace emulator {

/// Appends events to a file; without a file every call does nothing.
class RequestLog {
 public:
  /// No log.
  RequestLog() = default;
  /// Writes to the new file `path` (see create_private_file); throws
  /// std::runtime_error when it cannot be made.
  explicit RequestLog(const std::string& path);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  /// An HTTP request and the status it was answered with; an Authorization
  /// header's credentials are replaced by "[redacted]".
  void http(const HttpRequest& request, const HttpReply& reply);
  /// A request that could not be read (malformed, too large).
  void http_error(int status, std::string_view reason);
  /// A WebSocket opening handshake.
  void ws_connect(std::string_view path, std::string_view query, bool accepted, bool unexpected);
  /// A frame the client sent. For close frames `close_code` absent means a
  /// frame without code (and so without reason); `data` is the reason.
  void ws_frame(FrameType type, std::string_view data, std::optional<std::uint16_t> close_code);
  /// A frame the emulator sent.
  void ws_send(const WsFrame& frame);
  /// A DNS question and the answer's response code.
  void dns(std::string_view name, std::string_view type, std::string_view transport,
           std::string_view rcode);
  /// A scripted answer that no request used: `what` is "http" (`name` the
  /// route, `index` its answer), "websocket" (`index` the attempt) or "dns"
  /// (`name` the name).
  void unused(std::string_view what, std::string_view name, std::optional<std::size_t> index);
  /// The emulator is stopping; the unused answers are all reported before it.
  void stop();

 private:
  void write(const std::string& line);

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace emulator
