#include "commands/ps.h"

#include "platform/exit.h"
#include "provisioner/api.h"
#include "term/console.h"
#include "term/table.h"
#include "term/text_forms.h"

namespace quill {

std::vector<std::vector<std::string>> cluster_rows(
    const std::vector<provisioner::models::ClusterResponse>& clusters) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(clusters.size() + 1);
  rows.push_back({"ID", "NAME", "STATE", "CPU", "RAM", "DISK", "CREATED"});
  for (const auto& c : clusters) {
    rows.push_back({c.identifier, c.name, c.state.value_or("-"), table_float(c.cpu_limit),
                    table_float(c.ram_limit), std::to_string(c.disk_space),
                    c.created_at.value_or("-")});
  }
  return rows;
}

boost::asio::awaitable<void> ps(std::string token, iam::models::ValidateApiTokenResponse) {
  clients::Configuration configuration = provisioner::get_configuration(token);
  provisioner::models::ProvisionerGetClustersApiLandParams params;
  params.offset = 0;
  params.limit = 20;
  params.state_filter = "running,init,deleting";
  auto result = co_await provisioner::provisioner_get_clusters_api_land(configuration, params);
  if (!result.ok()) {
    console().out("Error fetching clusters: " + result.error().debug());
    exit_process(1);
  }
  const auto& clusters = result.value();
  console().out("Found " + std::to_string(clusters.size()) + " clusters");
  std::string table;
  for (const std::string& line : render_table(cluster_rows(clusters)))
    table += line + "\n";
  console().write_out(table);
}

}  // namespace quill
