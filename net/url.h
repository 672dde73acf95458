// URLs as the HTTP transport needs them: split into their parts, joined
// with a redirect's Location, and routed through the proxy the environment
// names. Pure functions; the wire code lives in transport.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace quill::net {

/// An absolute http or https URL.
struct Url {
  std::string scheme;    ///< "http" or "https", lower case.
  std::string userinfo;  ///< "user:password" as written (percent-encoded), or empty.
  std::string host;      ///< Lower case; an IPv6 address without its brackets.
  std::uint16_t port = 0;
  bool port_given = false;  ///< Written in the URL rather than the scheme's default.
  std::string target;       ///< Path and query, at least "/"; never a fragment.

  bool tls() const { return scheme == "https"; }
  bool ipv6() const { return host.find(':') != std::string::npos; }
  /// host[:port] as the Host header and a CONNECT line write it: the port
  /// only when it is not the scheme's default, brackets around IPv6.
  std::string host_header() const;
  /// host:port, always with the port.
  std::string authority() const;
  /// scheme://host:port: two URLs of one origin give the same text.
  std::string origin() const;
  /// The URL without its user information, as a proxy expects the target.
  std::string absolute() const;
};

/// Why a text is not a URL this program can use. The message names the
/// fault, never the URL, which may hold a password.
struct UrlError {
  std::string message;
  bool unsupported_scheme = false;  ///< The URL is absolute, its scheme neither http nor https.
};

/// Parses an absolute URL. Bytes outside visible ASCII in the path and query
/// are percent-encoded; control characters, a missing host, a bad port and
/// schemes other than http and https are errors.
base::Expected<Url, UrlError> parse_url(std::string_view text);

/// The absolute URL a Location header names, relative to `base`.
std::string resolve_location(const Url& base, std::string_view location);

/// Whether `host` on `port` is excluded from proxying by a NO_PROXY list of
/// entries separated by commas or blanks: "*"; a host name, which matches
/// itself and its subdomains (a leading "." or "*." optional); an IPv4 or
/// IPv6 address ("[::1]" or "::1"), which matches that address only; an
/// address range ("10.0.0.0/8", "fd00::/8"). A name or an address may carry
/// a port ("127.0.0.1:8443", "[::1]:8443", "api.test:443"): it then matches
/// on that port only. Matching ignores case and a trailing dot.
bool no_proxy_matches(std::string_view list, std::string_view host, std::uint16_t port);

/// Reads one environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

/// Why the environment's proxy setting cannot be used.
struct ProxyError {
  std::string message;
};

/// The proxy for `url`, from http_proxy / https_proxy / all_proxy (either
/// case, lower case first) unless no_proxy excludes the host; nothing for a
/// direct connection. An empty variable counts as unset. The proxy must be
/// an http:// proxy (a URL without a scheme is one); anything else is an
/// error.
base::Expected<std::optional<Url>, ProxyError> proxy_for(const Url& url, const EnvLookup& env);

/// The head of a CONNECT request asking `proxy` for a tunnel to `target`,
/// with basic proxy authentication when the proxy URL carries user
/// information.
std::string connect_head(const Url& target, const Url& proxy);

/// "Basic ..." credentials from URL user information ("user:password",
/// percent-encoded).
std::string basic_credentials(std::string_view userinfo);

/// Tells whether a byte may stand for itself in an encoded text.
using KeepsByte = bool (*)(unsigned char byte);

/// Writes every byte of `text` that `keep` refuses as %XX (upper-case hex);
/// the one percent-encoder of the program's URL pieces.
std::string percent_encode(std::string_view text, KeepsByte keep);

/// Percent-decodes user information (for basic authentication).
std::string percent_decode(std::string_view text);

/// Standard base64 with padding (the system's encoder: OpenSSL, or crypt32 on
/// Windows).
std::string base64(std::string_view bytes);

}  // namespace quill::net
