#include "net/channel_address.h"

#include <charconv>

#include "base/env.h"
#include "base/text_forms.h"
#include "net/url.h"

namespace quill::net {
namespace {

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

// Characters a host may hold: a DNS name, an IPv4 address, or (inside
// brackets) an IPv6 address. Anything else would smuggle URL structure in.
bool is_host_char(char c, bool bracketed) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '-' || c == '.' || c == '_') return true;
  return bracketed && (c == ':' || c == '%');
}

// Bytes that keep a path segment's meaning: visible ASCII but the
// separators and the escape character.
bool keeps_segment(unsigned char b) {
  return b > 0x20 && b < 0x7F && b != '/' && b != '?' && b != '#' && b != '%';
}

}  // namespace

std::string ChannelAddress::host_header() const {
  std::string host =
      origin.host.find(':') != std::string::npos ? "[" + origin.host + "]" : origin.host;
  const char* default_port = origin.tls ? "443" : "80";
  return origin.port == default_port ? host : host + ":" + origin.port;
}

std::optional<Origin> parse_origin(std::string_view text) {
  Origin origin;
  std::string lowered = base::ascii_lowercase(text.substr(0, 6));
  if (lowered.starts_with("wss://")) {
    text.remove_prefix(6);
  } else if (lowered.starts_with("ws://")) {
    origin.tls = false;
    text.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  origin.port = origin.tls ? "443" : "80";
  if (text.ends_with('/')) text.remove_suffix(1);

  std::string_view host;
  std::string_view rest;
  bool bracketed = text.starts_with('[');
  if (bracketed) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (!is_host_char(c, bracketed)) return std::nullopt;
  }
  if (bracketed && host.find(':') == std::string_view::npos) return std::nullopt;
  if (!rest.empty()) {
    if (rest[0] != ':' || !is_port(rest.substr(1))) return std::nullopt;
    origin.port = std::string(rest.substr(1));
  }
  origin.host = std::string(host);
  return origin;
}

base::Expected<Origin, OriginError> notification_origin() {
  auto configured = base::env_text("NotificationService_URL");
  if (!configured) return Origin{true, std::string(kDefaultNotificationHost), "443"};
  auto origin = parse_origin(*configured);
  if (!origin) {
    return OriginError{"Invalid NotificationService_URL " + base::quoted(*configured) +
                       " (expected wss://HOST[:PORT] or ws://HOST[:PORT])"};
  }
  return *origin;
}

std::string encode_path_segment(std::string_view text) {
  return net::percent_encode(text, keeps_segment);
}

std::string encode_query_value(std::string_view text) {
  return net::percent_encode(
      text, [](unsigned char b) { return keeps_segment(b) && b != '&' && b != '+' && b != '='; });
}

ChannelAddress channel_address(Origin origin, std::string_view sub, std::string_view token) {
  return ChannelAddress{std::move(origin), "/notification/ws/quillfen_infra_" +
                                               encode_path_segment(sub) +
                                               "?token=" + encode_query_value(token)};
}

}  // namespace quill::net
