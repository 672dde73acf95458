#include "commands/ps.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "provisioner/api.h"
#include "term/table.h"

namespace quill::commands {

namespace {

// Cells come from the service: shown, never obeyed by the terminal, and cut
// so that one long text cannot widen its column (and every row) beyond reason.
std::string cell(std::string_view text) {
  return term::cut_to_width(base::displayable(text), kMaxCellColumns);
}

}  // namespace

std::vector<std::vector<std::string>> cluster_rows(
    const std::vector<provisioner::models::ClusterResponse>& clusters, std::size_t limit) {
  // A service that sends more than it was asked for is not shown beyond it.
  const std::size_t shown = std::min(clusters.size(), limit);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(shown + 1);
  rows.push_back({"ID", "NAME", "STATE", "CPU", "RAM", "DISK", "CREATED"});
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& c = clusters[i];
    rows.push_back({cell(c.identifier), cell(c.name), cell(c.state.value_or("-")),
                    cell(base::table_float(c.cpu_limit)), cell(base::table_float(c.ram_limit)),
                    std::to_string(c.disk_space), cell(c.created_at.value_or("-"))});
  }
  return rows;
}

std::optional<std::string> listing_json(std::string_view body) {
  // Ordered, so each cluster keeps its fields in the order the service sent.
  auto value = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  // Control characters inside strings come out escaped, never raw.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

boost::asio::awaitable<int> ps(CommandContext& context, cli::PsCommand options, std::string,
                               iam::models::ValidateApiTokenResponse) {
  base::Console& console = context.console;
  provisioner::models::ProvisionerGetClustersApiLandParams params;
  params.offset = 0;
  params.limit = kListingLimit;
  params.state_filter = "running,init,deleting";
  auto result =
      co_await provisioner::provisioner_get_clusters_api_land_raw(context.provisioner, params);
  if (!result.ok()) {
    console.out("Error fetching clusters: " + result.error().debug());
    co_return base::kFailureStatus;
  }
  const auto& clusters = result.value().clusters;
  console.out("Found " + std::to_string(clusters.size()) + " clusters");
  if (options.output == cli::OutputFormat::kJson) {
    std::optional<std::string> json = listing_json(result.value().body);
    if (!json) {
      console.err("❌ The listing could not be shown as JSON");
      co_return base::kFailureStatus;
    }
    console.write_out(*json);
    co_return base::kSuccessStatus;
  }
  term::write_table(cluster_rows(clusters),
                    [&console](std::string_view piece) { console.write_out(piece); });
  co_return base::kSuccessStatus;
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::PsCommand options,
                                    Session session) {
  context.console.out("Listing running Kubernetes clusters...");
  return ps(context, options, std::move(session.token), std::move(session.validation));
}

}  // namespace quill::commands
