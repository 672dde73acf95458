/*
 * Takes URLs apart and puts them together again, resolves redirect targets, and decides whether a
 * connection goes through a proxy. parse_url gives a Url whose scheme and host are lower case,
 * whose port is filled in and whose target starts with "/"; the Url methods and resolve_location
 * build on that. proxy_for first asks no_proxy_matches, which compares names or, through ip_bytes,
 * addresses, and then reads the proxy setting with parse_url as well. Nothing is kept between
 * calls, but several helpers return views into the text they were given, so that text must outlive
 * the result.
 */
#include "net/url.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text_forms.h"

namespace quill::net {
namespace {

// Used by proxy_for in place of the scheme's port 80 when the setting names none.
constexpr std::uint16_t kDefaultProxyPort = 1080;

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// The scheme of an absolute URL ("http" in "http://x"), or empty.
std::string_view scheme_of(std::string_view text) {
  // Only the shape is checked, so "proxy:8080" gives "proxy"; callers that need "://" look for it
  // themselves.
  std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || !is_alpha(text[0])) return {};
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return text.substr(0, colon);
}

bool valid_host_name(std::string_view host) {
  for (char c : host) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return !host.empty();
}

bool valid_ipv6(std::string_view host) {
  for (char c : host) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  return host.find(':') != std::string_view::npos;
}

// Path and query as sent: blanks and bytes beyond ASCII percent-encoded,
// as browsers and curl send them. Control characters have no place there.
std::optional<std::string> encode_target(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
  }
  // A request target starts with "/", so "?q=1" becomes "/?q=1". "%" is kept by the encoder, so
  // escapes already present are not encoded twice: "/a b%20c" gives "/a%20b%20c".
  std::string out = text.empty() || text[0] == '?' ? "/" : "";
  return out + percent_encode(text, [](unsigned char b) { return b != ' ' && b < 0x80; });
}

// An IPv4 address in dotted-quad form.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text[0] != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned octet = 0;
    // from_chars takes no sign or blank for an unsigned value and reports overflow, so " 1", "+1"
    // and an overlong number all fail here.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), octet);
    if (ec != std::errc{} || end == text.data() || octet > 255) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    value = (value << 8) | octet;
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

// An IPv6 address in any of its text forms ("::1", "fd00::a:b",
// "::ffff:1.2.3.4"), without brackets or zone.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t gap = std::string_view::npos;  // where "::" stands, in bytes
  std::size_t filled = 0;
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  }
  // Each round takes one group and the colon after it. With "fd00::a:b", fd00 fills bytes 0 and 1,
  // the second colon sets gap to 2, and a and b fill bytes 2 to 5.
  while (!text.empty()) {
    std::size_t end = text.find(':');
    std::string_view group = text.substr(0, end);
    if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(group);
      if (!v4 || filled + 4 > 16) return std::nullopt;
      for (int shift = 24; shift >= 0; shift -= 8)
        bytes[filled++] = static_cast<std::uint8_t>(*v4 >> shift);
      text = {};
      break;
    }
    unsigned value = 0;
    auto [stop, ec] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
    if (ec != std::errc{} || stop != group.data() + group.size() || group.size() > 4 ||
        filled + 2 > 16) {
      return std::nullopt;
    }
    bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(value);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    if (text.starts_with(":")) {
      if (gap != std::string_view::npos) return std::nullopt;
      gap = filled;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  if (gap == std::string_view::npos) return filled == 16 ? std::optional(bytes) : std::nullopt;
  if (filled == 16) return std::nullopt;  // "::" must stand for one group at least
  // The groups after the gap move to the end and zeros take their place. For "fd00::a:b", gap is 2
  // and filled is 6, so bytes 2 to 5 go to 12 to 15 and bytes 2 to 11 are cleared. Source and
  // target may overlap, hence the copy from the back.
  std::size_t moved = filled - gap;
  std::copy_backward(bytes.begin() + static_cast<std::ptrdiff_t>(gap),
                     bytes.begin() + static_cast<std::ptrdiff_t>(filled), bytes.end());
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(gap),
            bytes.end() - static_cast<std::ptrdiff_t>(moved), 0);
  return bytes;
}

// An IP address as its bytes in network order (4 for IPv4, 16 for IPv6);
// empty for anything else, host names included.
std::string ip_bytes(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
      out += static_cast<char>(*v4 >> shift);
    return out;
  }
  if (auto v6 = parse_ipv6(text)) return std::string(v6->begin(), v6->end());
  return {};
}

// Whether the first `bits` bits of two addresses of one family agree.
bool same_prefix(const std::string& a, const std::string& b, unsigned bits) {
  // Differing sizes mean differing families, or a host that is no address. The second test turns
  // down a prefix longer than the address, such as /33 for IPv4.
  if (a.size() != b.size() || bits > a.size() * 8) return false;
  for (std::size_t i = 0; bits > 0; ++i) {
    unsigned take = std::min(bits, 8u);
    // For 12 bits the first round compares a whole byte; the second takes 4 bits with the mask
    // 0xFF << 4, cut to 0xF0.
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if (((static_cast<std::uint8_t>(a[i]) ^ static_cast<std::uint8_t>(b[i])) & mask) != 0) {
      return false;
    }
    bits -= take;
  }
  return true;
}

// One NO_PROXY entry taken apart: "host", "host:port", "[v6]", "[v6]:port",
// a bare IPv6 address, or an address range "addr/bits".
struct NoProxyEntry {
  std::string_view host;
  std::optional<std::uint16_t> port;
  std::optional<unsigned> prefix_bits;
  // False when the entry is malformed; no_proxy_matches then skips it instead of failing.
  bool usable = true;
};

NoProxyEntry split_entry(std::string_view entry) {
  NoProxyEntry out;
  // Reads the digits of a port or a prefix length; anything but a whole number from low to high,
  // an empty text included, marks the entry unusable.
  auto number = [&out](std::string_view digits, unsigned low, unsigned high) -> unsigned {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value < low || value > high) {
      out.usable = false;
    }
    return value;
  };
  std::string_view rest;
  if (entry.starts_with("[")) {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return NoProxyEntry{{}, {}, {}, false};
    out.host = entry.substr(1, close - 1);
    rest = entry.substr(close + 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    std::size_t colon = entry.find(':');
    out.host = entry.substr(0, colon);
    rest = entry.substr(colon);
  } else {
    out.host = entry;  // a name, an IPv4 address, or an IPv6 address without brackets
  }
  if (std::size_t slash = out.host.find('/'); slash != std::string_view::npos) {
    if (!rest.empty()) out.usable = false;  // a range with a port
    rest = out.host.substr(slash);
    out.host = out.host.substr(0, slash);
  }
  if (rest.starts_with(":")) {
    out.port = static_cast<std::uint16_t>(number(rest.substr(1), 1, 65535));
  } else if (rest.starts_with("/")) {
    out.prefix_bits = number(rest.substr(1), 0, 128);
  } else if (!rest.empty()) {
    out.usable = false;
  }
  return out;
}

std::string_view trim_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.')
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::string Url::host_header() const {
  std::string out = ipv6() ? "[" + host + "]" : host;
  if (port != default_port(scheme)) out += ":" + std::to_string(port);
  return out;
}

std::string Url::authority() const {
  return (ipv6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Url::origin() const {
  return scheme + "://" + authority();
}

std::string Url::absolute() const {
  return scheme + "://" + host_header() + target;
}

base::Expected<Url, UrlError> parse_url(std::string_view text) {
  std::string_view scheme = scheme_of(text);
  if (scheme.empty() || text.substr(scheme.size(), 3) != "://") {
    return UrlError{"URL rejected: not an absolute URL"};
  }
  Url url;
  url.scheme = base::ascii_lowercase(scheme);
  if (url.scheme != "http" && url.scheme != "https") {
    return UrlError{"unsupported URL scheme `" + url.scheme + "`", true};
  }
  text.remove_prefix(scheme.size() + 3);
  // The fragment goes first, so that a "/", "?" or "@" in it cannot shift the parts found below.
  text = text.substr(0, text.find('#'));

  std::size_t authority_end = text.find_first_of("/?");
  std::string_view authority = text.substr(0, authority_end);
  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view{} : text.substr(authority_end);
  // The last "@" counts: "u:p@ss@host" gives the user info "u:p@ss". Its escapes stay undecoded
  // here.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }

  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !valid_ipv6(authority.substr(1, close - 1))) {
      return UrlError{"URL rejected: bad IPv6 address"};
    }
    url.host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority[0] != ':') {
      return UrlError{"URL rejected: bad IPv6 address"};
    }
    if (!authority.empty()) port = authority.substr(1);
  } else {
    std::size_t colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (url.host.empty()) return UrlError{"URL rejected: no host part in the URL"};
    if (!valid_host_name(url.host)) return UrlError{"URL rejected: bad host name"};
  }
  url.host = base::ascii_lowercase(url.host);

  url.port = default_port(url.scheme);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return UrlError{"URL rejected: port number was not a decimal number between 1 and 65535"};
    }
    url.port = static_cast<std::uint16_t>(value);
    url.port_given = true;
  }

  std::optional<std::string> target = encode_target(rest);
  if (!target) return UrlError{"URL rejected: malformed input"};
  url.target = std::move(*target);
  return url;
}

// Nothing is checked here; HttpClient::send passes the result to parse_url. Against a base with
// the target "/a/b?x=1", "c" gives "/a/c", "?y" gives "/a/b?y", "/d" gives "/d", and an empty
// location gives the base again. User info is carried along in these cases, but not to a "//host"
// location.
std::string resolve_location(const Url& base, std::string_view location) {
  location = location.substr(0, location.find('#'));
  if (!scheme_of(location).empty()) return std::string(location);
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  std::string prefix = base.scheme + "://";
  if (!base.userinfo.empty()) prefix += base.userinfo + "@";
  prefix += base.host_header();
  std::string_view path = base.target;
  path = path.substr(0, path.find('?'));
  if (location.starts_with("/")) return prefix + std::string(location);
  if (location.empty()) return prefix + base.target;
  if (location.starts_with("?")) return prefix + std::string(path) + std::string(location);
  path = path.substr(0, path.rfind('/') + 1);
  return prefix + std::string(path) + std::string(location);
}

bool no_proxy_matches(std::string_view list, std::string_view host_text, std::uint16_t port) {
  std::string host = base::ascii_lowercase(trim_dots(host_text));
  const std::string host_ip = ip_bytes(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = list.size();
    std::string text = base::ascii_lowercase(list.substr(start, end - start));
    // Set before the first `continue`, so each of them moves on; after the last entry it passes
    // list.size() and ends the loop.
    start = end + 1;
    if (text.empty()) continue;
    if (text == "*") return true;
    NoProxyEntry entry = split_entry(text);
    if (!entry.usable || (entry.port && *entry.port != port)) continue;
    if (entry.prefix_bits) {
      std::string network = ip_bytes(entry.host);
      // A range whose address cannot be read matches nothing; /0 matches every address of its
      // family.
      if (!network.empty() && same_prefix(network, host_ip, *entry.prefix_bits)) return true;
      continue;
    }
    // Addresses match addresses, exactly: never as a suffix of another.
    std::string entry_ip = ip_bytes(entry.host);
    if (!entry_ip.empty() || !host_ip.empty()) {
      if (entry_ip == host_ip) return true;
      continue;
    }
    std::string_view name = trim_dots(entry.host);
    // Leading "*." and "." add nothing: "*.example.com", ".example.com" and "example.com" all
    // match the domain and its subdomains.
    while (name.starts_with("*."))
      name.remove_prefix(2);
    while (name.starts_with("."))
      name.remove_prefix(1);
    if (name.empty()) continue;
    if (host == name) return true;
    // The character before the suffix must be a dot: "example.com" matches "api.example.com" but
    // not "myexample.com".
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

base::Expected<std::optional<Url>, ProxyError> proxy_for(const Url& url, const EnvLookup& env) {
  // Returns the first variable that is set and not empty, so an empty lower-case one falls through
  // to the upper-case one.
  auto read = [&env](std::initializer_list<const char*> names) -> std::string_view {
    for (const char* name : names) {
      const char* value = env(name);
      if (value != nullptr && *value != '\0') return value;
    }
    return {};
  };
  if (no_proxy_matches(read({"no_proxy", "NO_PROXY"}), url.host, url.port)) return std::nullopt;
  // The scheme of the target picks the variable; an https URL does not fall back to http_proxy,
  // only to all_proxy.
  std::string_view value =
      url.tls() ? read({"https_proxy", "HTTPS_PROXY"}) : read({"http_proxy", "HTTP_PROXY"});
  if (value.empty()) value = read({"all_proxy", "ALL_PROXY"});
  if (value.empty()) return std::nullopt;

  std::string text(value);
  std::string scheme = base::ascii_lowercase(scheme_of(text));
  // "proxy:8080" has the shape of a scheme but no "://", so it is taken as host and port and read
  // as an http proxy.
  if (scheme.empty() || text.compare(scheme.size(), 3, "://") != 0) {
    text = "http://" + text;
  } else if (scheme != "http") {
    return ProxyError{"unsupported proxy scheme `" + scheme +
                      "` (only http:// proxies are supported)"};
  }
  auto parsed = parse_url(text);
  if (!parsed) return ProxyError{"invalid proxy: " + parsed.error().message};
  Url proxy = *std::move(parsed);
  if (!proxy.port_given) proxy.port = kDefaultProxyPort;
  return proxy;
}

// CONNECT takes host and port, so authority() is used, which names the port even when it is the
// default. The final empty line ends the head.
std::string connect_head(const Url& target, const Url& proxy) {
  std::string head =
      "CONNECT " + target.authority() + " HTTP/1.1\r\nHost: " + target.authority() + "\r\n";
  if (!proxy.userinfo.empty()) {
    head += "Proxy-Authorization: " + basic_credentials(proxy.userinfo) + "\r\n";
  }
  return head + "\r\n";
}

// Decoding comes first: the header carries the plain "user:password", so "u:p%40ss" is sent as the
// base64 of "u:p@ss".
std::string basic_credentials(std::string_view userinfo) {
  return "Basic " + base64(percent_decode(userinfo));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is kept as it stands: "%41" gives "A", while "100%" stays
    // "100%".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      unsigned value = 0;
      std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// `keep` is asked byte by byte, so a character of several UTF-8 bytes gives one escape for each
// byte refused.
std::string percent_encode(std::string_view text, KeepsByte keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (keep(b)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace quill::net
