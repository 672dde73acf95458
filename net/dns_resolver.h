// The DNS stub resolver of the gen-ssl readiness check, over Asio UDP and
// TCP sockets on the caller's executor (a lookup holds no thread). Every
// lookup starts afresh with fixed settings: explicit name servers, each over
// UDP and TCP; no cache, no search domains, no hosts file and nothing read
// from the system's resolver configuration. It asks for IPv4 addresses and,
// only when none come back, for IPv6 ones. Each request has a random id and
// a socket of its own on a port the system picks, and only a reply from the
// server asked, to the question asked, is taken.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/expected.h"
#include "net/ip_address.h"

namespace quill::net {

/// One name server, asked over UDP and over TCP on the same port.
struct NameServer {
  IpAddress address;
  std::uint16_t port = 53;

  friend bool operator==(const NameServer&, const NameServer&) = default;
};

/// How a lookup talks to the name servers.
struct ResolverSettings {
  std::vector<NameServer> servers;          ///< Asked in this order.
  std::chrono::milliseconds timeout{5000};  ///< Per request to one server.
  int tries = 2;                            ///< Tries of one query, per transport.
};

/// Returns the settings with the public name servers (Google Public DNS:
/// 8.8.8.8, 8.8.4.4, 2001:4860:4860::8888, 2001:4860:4860::8844, port 53).
ResolverSettings default_resolver_settings();

/// Why a name server list cannot be used; `message` says what is wrong.
struct NameServerError {
  std::string message;
};

/// Parses a name server list: comma-separated entries `IPv4`, `IPv4:PORT`,
/// `IPv6`, `[IPv6]` or `[IPv6]:PORT`, blanks around entries allowed.
base::Expected<std::vector<NameServer>, NameServerError> parse_name_servers(std::string_view text);

/// Returns the default settings, with the servers of QUILLCTL_DNS_SERVERS in
/// `environment` when that variable is set and not blank; the error of
/// parse_name_servers() when it is set but invalid.
base::Expected<ResolverSettings, NameServerError> resolver_settings_from_environment(
    const base::Environment& environment);

/// The addresses a domain resolves to, in answer order; nullopt when the
/// lookup failed (no such name, no answer in time, no usable server).
using LookupResult = std::optional<std::vector<IpAddress>>;

/// Looks `domain` up with the settings of the process's environment
/// (resolver_settings_from_environment()); an invalid
/// setting counts as a failed lookup.
boost::asio::awaitable<LookupResult> resolve_domain_ip(std::string domain);

/// Looks `domain` up with `settings`. A literal IPv4 or IPv6 address is
/// answered with itself and sends no query. Otherwise asks for A records,
/// then for AAAA records when the A query brought no address; aliases are
/// followed. Each query gets `tries` tries over UDP; a try asks two servers
/// at a time, each for at most `timeout`, and a server that fails at once
/// (refused, error reply) gives its place to the next one. When a UDP
/// answer was truncated or a server failed, the query gets `tries` tries
/// over TCP as well.
boost::asio::awaitable<LookupResult> resolve_domain_ip(std::string domain,
                                                       ResolverSettings settings);

}  // namespace quill::net
