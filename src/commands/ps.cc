/*
 * Fetches one page of clusters and prints how many it holds, followed by the page itself as a
 * table or as indented JSON. The two forms draw on different parts of one response: the table is
 * built from the decoded models, while the JSON comes from the raw body and so keeps fields the
 * models may not have. A failed fetch, or a body that is not an array, ends with status 1.
 */
#include "commands/ps.h"

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "provisioner/api.h"
#include "term/table.h"

namespace quill {

std::vector<std::vector<std::string>> cluster_rows(
    const std::vector<provisioner::models::ClusterResponse>& clusters) {
  std::vector<std::vector<std::string>> rows;
  // One more than the clusters, for the header row.
  rows.reserve(clusters.size() + 1);
  rows.push_back({"ID", "NAME", "STATE", "CPU", "RAM", "DISK", "CREATED"});
  for (const auto& c : clusters) {
    // Cells come from the service: shown, never obeyed by the terminal.
    rows.push_back({displayable(c.identifier), displayable(c.name),
                    displayable(c.state.value_or("-")), table_float(c.cpu_limit),
                    table_float(c.ram_limit), std::to_string(c.disk_space),
                    displayable(c.created_at.value_or("-"))});
  }
  return rows;
}

std::optional<std::string> listing_json(std::string_view body) {
  // Ordered, so each cluster keeps its fields in the order the service sent.
  auto value = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text yields a discarded value instead of a throw. An object
  // such as {"a":1} parses but is turned down here too.
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  // Control characters inside strings come out escaped, never raw.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

boost::asio::awaitable<void> ps(PsCommand options, std::string token,
                                iam::models::ValidateApiTokenResponse) {
  clients::Configuration configuration = provisioner::get_configuration(token);
  provisioner::models::ProvisionerGetClustersApiLandParams params;
  params.offset = 0;
  params.limit = 20;
  params.state_filter = "running,init,deleting";
  auto result = co_await provisioner::provisioner_get_clusters_api_land_raw(configuration, params);
  if (!result.ok()) {
    console().out("Error fetching clusters: " + result.error().debug());
    exit_process(1);
  }
  // A reference into `result`, which must therefore stay alive until the rows are built.
  const auto& clusters = result.value().clusters;
  console().out("Found " + std::to_string(clusters.size()) + " clusters");
  if (options.output == OutputFormat::kJson) {
    std::optional<std::string> json = listing_json(result.value().body);
    if (!json) {
      console().err("❌ The listing could not be shown as JSON");
      exit_process(1);
    }
    console().write_out(*json);
    co_return;
  }
  std::string table;
  for (const std::string& line : render_table(cluster_rows(clusters)))
    table += line + "\n";
  console().write_out(table);
}

}  // namespace quill
