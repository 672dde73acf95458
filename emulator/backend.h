// What the network faces of the emulator exchange with the service behind
// them. The web server and the DNS server speak the protocols; a Backend
// (scripted answers or the stateful service) decides what to answer. Plain
// data only, so the protocol-heavy translation units stay apart from the
// service logic. Everything runs on the emulator's single I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emulator {

/// One request header: the name lower-cased, the value as sent (the single
/// blank that conventionally follows the colon removed, nothing else).
struct Header {
  std::string name;
  std::string value;
};

/// An HTTP request as received.
struct HttpRequest {
  std::string method;
  std::string target;  ///< raw request target, query included
  std::string path;    ///< target up to the first '?'
  std::string query;   ///< target after the first '?' (empty when none)
  std::vector<Header> headers;
  std::string body;
  /// The common name of the client certificate TLS verified on this
  /// connection; empty without one.
  std::string client_certificate;

  /// Value of the first header called `name` (lower case), or nullptr.
  const std::string* header(std::string_view name) const;
};

/// The answer to an HTTP request.
struct HttpReply {
  int status = 200;
  std::optional<std::string> content_type;  ///< absent: no content-type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  ///< extra headers
  std::chrono::milliseconds delay{0};                        ///< wait this long before answering
  std::vector<int> interim;  ///< 1xx answers sent (in order, head only) before this one
  bool drop = false;         ///< close the connection without answering
  bool unexpected = false;   ///< nothing was scripted for this request
};

/// Kinds of WebSocket frames the emulator can send or log.
enum class FrameType { text, binary, ping, pong, close };

/// Name of a frame type as the scenario and the log write it.
std::string_view frame_type_name(FrameType type);

/// One frame to send. For close frames `code` absent means a frame with
/// neither code nor reason; `data` is then the reason.
struct WsFrame {
  FrameType type = FrameType::text;
  std::string data;
  std::optional<std::uint16_t> code;
  std::chrono::milliseconds delay{0};
};

/// How to treat one WebSocket connection attempt.
struct WsPlan {
  int reject_status = 0;  ///< non-zero: refuse the opening handshake with it
  std::string reject_body;
  std::vector<WsFrame> frames;  ///< sent in order after the handshake
  bool close_after = false;     ///< after the frames, close with 1000 and end
  std::string channel;          ///< non-empty: also deliver this channel's events
  bool unexpected = false;      ///< nothing was scripted for this attempt
};

/// The service behind the web face.
class Backend {
 public:
  virtual ~Backend() = default;
  /// Answers one HTTP request.
  virtual HttpReply handle_http(const HttpRequest& request) = 0;
  /// Decides about one WebSocket connection attempt.
  virtual WsPlan handle_websocket(std::string_view path, std::string_view query) = 0;
};

}  // namespace emulator
