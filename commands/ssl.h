// gen-ssl: provisions an SSL certificate for a domain that points at the
// server of the saved cluster. It makes sure the wildcard DNS record exists,
// waits (checking every 15 seconds) until the domain's address record points
// at that server, asks the provisioning service for the certificate and
// waits for the outcome on the notification channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/session.h"
#include "iam/models.h"
#include "net/dns_resolver.h"

namespace quill::commands {

/// Runs the command and returns the status to end with: 1 after a failed
/// step, else the outcome awaited on the notification channel.
boost::asio::awaitable<int> gen_ssl(CommandContext& context, cli::GenSSLOptions options,
                                    std::string token,
                                    iam::models::ValidateApiTokenResponse validation);

/// How the readiness check ended.
enum class DnsCheckOutcome {
  kMatched,             ///< The domain's first address is the parent IP.
  kUnparsableParentIp,  ///< The domain resolved but the parent IP is no address.
};

/// One lookup of a domain, as resolve_domain_ip() does it.
using DomainResolver = std::function<boost::asio::awaitable<net::LookupResult>(std::string)>;

/// Time between two passes of the readiness check.
inline constexpr std::chrono::seconds kDnsRetryInterval{15};

/// Resolves `domain` pass after pass, `retry_interval` apart, until its first
/// address equals `parent_ip_text` read as an address, printing each pass's
/// lines on the standard output of `console`. Without a limit: only a match
/// or a parent IP text that is no address ends it.
boost::asio::awaitable<DnsCheckOutcome> wait_for_domain_record(
    base::Console& console, std::string domain, std::string parent_ip_text, DomainResolver resolve,
    std::chrono::steady_clock::duration retry_interval);

/// The entry's way in: Says for which domain, then gen_ssl().
boost::asio::awaitable<int> execute(CommandContext& context, cli::GenSSLOptions options,
                                    Session session);

}  // namespace quill::commands
