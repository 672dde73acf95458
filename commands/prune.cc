#include "commands/prune.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "commands/context_messages.h"
#include "commands/ps.h"
#include "provisioner/api.h"
#include "state/credential_cache.h"
#include "state/kubeconfig_write.h"
#include "term/prompt.h"
#include "term/table.h"

namespace quill::commands {
namespace {

using provisioner::models::ClusterResponse;

// Live clusters: those being deleted already are not ours to delete again.
constexpr std::string_view kLiveStates = "running,init";

// The characters of a text as UTF-8 pieces, so that `?` takes one character
// and never half of one. A byte that starts no valid sequence is a piece of
// its own.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    base::decode_utf8(text, pos);
    out.push_back(text.substr(start, pos - start));
  }
  return out;
}

// "'name' (identifier)", both from the service.
std::string shown(const ClusterResponse& cluster) {
  return "'" + base::displayable(cluster.name) + "' (" + base::displayable(cluster.identifier) +
         ")";
}

struct Listing {
  std::vector<ClusterResponse> clusters;
  nlohmann::ordered_json json = nlohmann::ordered_json::array();  ///< as the service sent them
};

// Reads the listing page by page until a page is not full, at most
// kPruneMaxPages of them; a cluster met twice (the list moved while it was
// read) counts once.
boost::asio::awaitable<std::optional<Listing>> read_listing(CommandContext& context) {
  Listing listing;
  std::set<std::string> seen;
  for (int page = 0; page < kPruneMaxPages; ++page) {
    provisioner::models::ProvisionerGetClustersApiLandParams params;
    params.offset = static_cast<std::int64_t>(page) * kListingLimit;
    params.limit = kListingLimit;
    params.state_filter = std::string(kLiveStates);
    auto result =
        co_await provisioner::provisioner_get_clusters_api_land_raw(context.provisioner, params);
    if (!result.ok()) {
      context.console.err("❌ Failed to fetch clusters: " + result.error().debug());
      co_return std::nullopt;
    }
    auto json = nlohmann::ordered_json::parse(result.value().body, nullptr, false);
    const auto& clusters = result.value().clusters;
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      if (!seen.insert(clusters[i].identifier).second) continue;
      listing.clusters.push_back(clusters[i]);
      listing.json.push_back(json.is_array() && i < json.size() ? json[i] : nullptr);
    }
    if (clusters.size() < static_cast<std::size_t>(kListingLimit)) co_return listing;
  }
  context.console.err("⚠️  Read the first " + std::to_string(kPruneMaxPages * kListingLimit) +
                      " clusters only; run prune again for the rest");
  co_return listing;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  const std::vector<std::string_view> p = characters(pattern);
  const std::vector<std::string_view> t = characters(text);
  // The classic single-backtrack match: a later `*` makes earlier choices final.
  std::size_t pi = 0, ti = 0;
  std::optional<std::size_t> star_p, star_t;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == "*") {
      star_p = pi++;
      star_t = ti;
    } else if (pi < p.size() && (p[pi] == "?" || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star_p) {
      pi = *star_p + 1;
      ti = ++*star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == "*")
    ++pi;
  return pi == p.size();
}

PruneVerdict prune_verdict(const ClusterResponse& cluster, const cli::PruneOptions& options,
                           std::int64_t now) {
  if (options.name && !glob_match(*options.name, cluster.name)) return PruneVerdict::kNoMatch;
  if (options.older_than) {
    std::optional<std::int64_t> created;
    if (cluster.created_at.has_value()) created = state::parse_utc_time(*cluster.created_at);
    if (!created) return PruneVerdict::kAgeUnknown;
    if (now - *created <= options.older_than->seconds) return PruneVerdict::kNoMatch;
  }
  if (cluster.do_not_delete) return PruneVerdict::kProtected;
  return PruneVerdict::kDelete;
}

boost::asio::awaitable<int> prune(CommandContext& context, cli::PruneOptions options, std::string,
                                  iam::models::ValidateApiTokenResponse) {
  base::Console& console = context.console;
  std::optional<Listing> listing = co_await read_listing(context);
  if (!listing) co_return base::kFailureStatus;

  const std::int64_t now = context.clock.seconds_since_epoch();
  std::vector<ClusterResponse> doomed;
  nlohmann::ordered_json doomed_json = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < listing->clusters.size(); ++i) {
    const ClusterResponse& cluster = listing->clusters[i];
    switch (prune_verdict(cluster, options, now)) {
      case PruneVerdict::kNoMatch:
        break;
      case PruneVerdict::kProtected:
        console.out("🔒 Cluster " + shown(cluster) + " is marked as `do_not_delete`; left alone");
        break;
      case PruneVerdict::kAgeUnknown:
        console.out("⚠️  Cluster " + shown(cluster) +
                    " has no creation time that can be read; left alone");
        break;
      case PruneVerdict::kDelete:
        doomed.push_back(cluster);
        doomed_json.push_back(listing->json[i]);
        break;
    }
  }

  const std::string count = std::to_string(doomed.size());
  console.out(std::string(options.dry_run ? "Would delete " : "Found ") + count +
              (doomed.size() == 1 ? " cluster" : " clusters") +
              (options.dry_run ? "" : " to delete"));
  if (options.output == cli::OutputFormat::kJson) {
    console.write_out(
        doomed_json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  } else if (!doomed.empty()) {
    term::write_table(cluster_rows(doomed, doomed.size()),
                      [&console](std::string_view piece) { console.write_out(piece); });
  }
  if (doomed.empty() || options.dry_run) co_return base::kSuccessStatus;

  if (!options.yes) {
    auto answer = context.prompter.confirm(
        doomed.size() == 1 ? "Delete this cluster?" : "Delete these " + count + " clusters?",
        false);
    if (!answer && answer.error().message == term::kPromptNotATty) {
      console.err(
          "❌ Standard input is not a terminal to ask at: pass --yes to delete without "
          "asking");
      co_return base::kUsageStatus;
    }
    if (!answer || !*answer) {
      console.out("❌ Deletion cancelled.");
      // The user's own "no" is an answer; a cancelled prompt is not.
      co_return !answer ? base::kFailureStatus : base::kSuccessStatus;
    }
  }

  int status = base::kSuccessStatus;
  for (const ClusterResponse& cluster : doomed) {
    auto deleted = co_await provisioner::provisioner_delete_cluster_by_identifier(
        context.provisioner, cluster.identifier);
    // A 404: it went in the meantime (its TTL, another janitor).
    const bool gone =
        !deleted.ok() && deleted.error().is_response() && deleted.error().response().status == 404;
    if (!deleted.ok() && !gone) {
      console.err("❌ Could not delete cluster " + shown(cluster) + ": " + deleted.error().debug());
      status = base::kFailureStatus;
      continue;
    }
    console.out("✅ Deleted cluster " + shown(cluster) +
                (deleted.ok() ? "" : " (it was gone already)"));
    if (auto forgotten = state::forget_cluster_kubeconfig(context, cluster.identifier);
        !forgotten) {
      status = std::max(status, report_context_error(console, forgotten.error(), kSwitchMessages));
    }
  }
  co_return status;
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::PruneOptions options,
                                    Session session) {
  return prune(context, std::move(options), std::move(session.token),
               std::move(session.validation));
}

}  // namespace quill::commands
