// Where the notification channel lives: the service's origin (scheme, host,
// port) and the per-user target. The target carries the session token in its
// query, so a ChannelAddress is never printed, logged or put in an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace quill::net {

/// Scheme, host and port of the notification service.
struct Origin {
  bool tls = true;   ///< wss (true) or ws (false).
  std::string host;  ///< Name or IP address; IPv6 without brackets.
  std::string port;  ///< Decimal port, "443" for wss by default.
};

/// The address of one user's notification channel.
struct ChannelAddress {
  Origin origin;
  std::string target;  ///< Path and query; holds the token.

  /// Returns the Host header value: host, with brackets around IPv6 and
  /// ":port" unless the port is the scheme's default.
  std::string host_header() const;
};

/// Built-in host of the notification service.
inline constexpr std::string_view kDefaultNotificationHost = "notify.quillfen.com";

/// Parses "wss://HOST[:PORT]" or "ws://HOST[:PORT]" (one trailing slash
/// allowed); nullopt when the text is not such an origin.
std::optional<Origin> parse_origin(std::string_view text);

/// An unusable NotificationService_URL; `message` names it and says what is expected.
struct OriginError {
  std::string message;
};

/// Returns the origin from NotificationService_URL when set, else the
/// built-in wss host on port 443, or why the value cannot be used.
base::Expected<Origin, OriginError> notification_origin();

/// Percent-encodes the bytes that would change a path segment's meaning or
/// make it invalid: "/", "?", "#", "%", space, controls and non-ASCII.
std::string encode_path_segment(std::string_view text);

/// As encode_path_segment, plus "&", "+" and "=", for a query value.
std::string encode_query_value(std::string_view text);

/// Builds the channel address of the user `sub` authenticated by `token`.
ChannelAddress channel_address(Origin origin, std::string_view sub, std::string_view token);

}  // namespace quill::net
