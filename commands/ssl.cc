#include "commands/ssl.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <utility>
#include <variant>

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "commands/awaited.h"
#include "provisioner/api.h"
#include "state/context_files.h"
#include "term/status_line.h"

namespace quill::commands {
namespace {

namespace asio = boost::asio;

// Makes sure the wildcard record for `domain` exists; false when the
// request failed and the command must end.
asio::awaitable<bool> ensure_wildcard_record(CommandContext& context, const std::string& cluster_id,
                                             const std::string& domain) {
  base::Console& console = context.console;
  console.out("🌐 Ensuring wildcard DNS record for '" + domain + "'...");
  provisioner::models::EnsureWildcardRecordRequest request;
  request.cluster_id = cluster_id;
  request.domain = domain;
  auto result =
      co_await provisioner::routes_dns_ensure_wildcard_record(context.provisioner, request);
  if (!result.ok()) {
    console.err("❌ Failed to create wildcard DNS record: " + result.error().debug());
    console.err("👉 Make sure '" + domain +
                "' falls under a domain you've verified in DNS mappings.");
    co_return false;
  }
  console.out("✅ " + base::displayable(result.value().message));
  co_return true;
}

// Asks for the certificate and waits for its outcome on the notification
// channel; returns the status to end with.
asio::awaitable<int> request_ssl(CommandContext& context, const std::string& cluster_id,
                                 const std::string& domain, const std::string& token,
                                 const iam::models::ValidateApiTokenResponse& validation) {
  base::Console& console = context.console;
  provisioner::models::ProvisionerCreateSslParams params;
  params.create_ssl_request.domain = domain;
  params.create_ssl_request.cluster_id = cluster_id;
  auto result = co_await provisioner::provisioner_create_ssl(context.provisioner, params);
  if (!result.ok()) {
    console.out(result.error().debug());
    co_return base::kFailureStatus;
  }
  console.out(result.value().debug());
  // The listener knows the outcome by the domain; the response's identifier
  // plays no part in it.
  auto status =
      co_await term::StatusLine::start(console, "⏳ Waiting for the SSL certificate of " + domain);
  const std::optional<cli::Duration> no_timeout;
  co_return co_await wait_and_finish(context, validation, domain, token, state::kAsSent,
                                     no_timeout);
}

}  // namespace

asio::awaitable<DnsCheckOutcome> wait_for_domain_record(
    base::Console& console, std::string domain, std::string parent_ip_text, DomainResolver resolve,
    std::chrono::steady_clock::duration retry_interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    net::LookupResult addresses = co_await resolve(domain);
    if (!addresses || addresses->empty()) {
      console.out("❌ Domain '" + domain + "' does not resolve yet.");
      console.out("👉 Please add an A record for '" + domain + "' pointing to " +
                  base::displayable(parent_ip_text));
    } else {
      // Only the first address counts; the others are ignored.
      const net::IpAddress& domain_ip = addresses->front();
      console.out("✅ Domain '" + domain + "' resolves to " + domain_ip.to_string());
      std::optional<net::IpAddress> parent_ip = net::IpAddress::parse(parent_ip_text);
      if (!parent_ip) {
        // The text was fetched once for the whole run: no later pass could
        // read it differently, so waiting on would never end.
        console.out("❌ Could not parse parent IP: " + base::displayable(parent_ip_text));
        co_return DnsCheckOutcome::kUnparsableParentIp;
      }
      if (domain_ip == *parent_ip) {
        console.out("✅ Domain IP matches parent IP. Proceeding with SSL generation.");
        co_return DnsCheckOutcome::kMatched;
      }
      std::string parent_text = parent_ip->to_string();
      console.out("❌ Domain IP (" + domain_ip.to_string() + ") does not match parent IP (" +
                  parent_text + ").");
      console.out("👉 Please update the A record for '" + domain + "' to point to " + parent_text);
    }
    console.out("🔁 Retrying in 15 seconds... Press Ctrl+C to cancel.");
    timer.expires_after(retry_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<int> gen_ssl(CommandContext& context, cli::GenSSLOptions options, std::string token,
                             iam::models::ValidateApiTokenResponse validation) {
  base::Console& console = context.console;
  const net::Configuration& configuration = context.provisioner;
  const std::string& domain = options.domain;

  auto id = state::read_saved_id(context.files);
  if (!id) {
    const state::SavedIdError& error = id.error();
    if (!error.home) {
      console.err("❌ Could not determine home directory");
    } else {
      console.err("❌ Failed to read cluster ID from " +
                  state::path_text(*error.home / ".quillfen/k8") + ": " + error.message);
    }
    co_return base::kFailureStatus;
  }
  // Trimmed, and possibly empty: the service decides what an empty id means.
  const std::string cluster_id = std::move(id).value();

  auto cluster = co_await provisioner::provisioner_get_cluster_by_id(configuration, cluster_id);
  if (!cluster.ok()) {
    console.out("❌ Failed to get cluster by ID: " + cluster.error().debug());
    co_return base::kFailureStatus;
  }
  if (!cluster.value().parent_server_fqdn.has_value()) {
    // Without a server there is nothing a certificate could point at.
    console.out("ℹ️ No parent FQDN provided.");
    co_return base::kFailureStatus;
  }
  const std::string parent_fqdn = *cluster.value().parent_server_fqdn;

  auto compute_unit =
      co_await provisioner::provisioner_get_compute_unit_ip(configuration, parent_fqdn);
  if (!compute_unit.ok()) {
    console.out("❌ Failed to resolve parent FQDN '" + base::displayable(parent_fqdn) +
                "': " + compute_unit.error().display());
    co_return base::kFailureStatus;
  }
  const std::string parent_ip_text = compute_unit.value().ipv4;
  console.out("✅ Compute unit ipv4: " + base::quoted(parent_ip_text));

  if (!co_await ensure_wildcard_record(context, cluster_id, domain)) {
    co_return base::kFailureStatus;
  }

  if (options.skip_dns_check) {
    console.out(
        "⏭️ Skipping DNS check (--skip-dns-check set). Proceeding with SSL generation.");
  } else {
    // A bad server list would make every pass fail without a word; say so once.
    auto settings = net::resolver_settings_from_environment(context.environment);
    if (!settings) {
      console.err("❌ Invalid QUILLCTL_DNS_SERVERS: " + settings.error().message);
      co_return base::kFailureStatus;
    }
    DomainResolver resolve = [settings = *std::move(settings)](std::string name) {
      return resolve_domain_ip(std::move(name), settings);
    };
    term::ClearStatusOnInterrupt interrupt;
    auto status = co_await term::StatusLine::start(
        console, "⏳ Waiting for " + domain + " to point at the cluster");
    if (co_await wait_for_domain_record(console, domain, parent_ip_text, resolve,
                                        kDnsRetryInterval) ==
        DnsCheckOutcome::kUnparsableParentIp) {
      co_return base::kFailureStatus;
    }
  }

  co_return co_await request_ssl(context, cluster_id, domain, token, validation);
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::GenSSLOptions options,
                                    Session session) {
  context.console.out("🔐 Generating SSL for domain: " + options.domain);
  return gen_ssl(context, std::move(options), std::move(session.token),
                 std::move(session.validation));
}

}  // namespace quill::commands
