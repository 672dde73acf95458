#include "commands/switch.h"

#include <utility>
#include <vector>

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "commands/context_messages.h"
#include "provisioner/api.h"
#include "state/context_files.h"
#include "term/prompt.h"

namespace quill::commands {
namespace {

// Says why the switch failed; returns the status to end with.
int fail(base::Console& console, std::string_view line) {
  console.out(line);
  return base::kFailureStatus;
}

// Lets the user pick one of the live clusters; returns its identifier.
boost::asio::awaitable<base::Expected<std::string, base::ReportedError>> pick_cluster(
    CommandContext& context) {
  base::Console& console = context.console;
  // The same listing as ps shows.
  provisioner::models::ProvisionerGetClustersApiLandParams params;
  params.offset = 0;
  params.limit = 20;
  params.state_filter = "running,init,deleting";
  auto listing =
      co_await provisioner::provisioner_get_clusters_api_land(context.provisioner, params);
  if (!listing.ok()) {
    co_return base::ReportedError{
        fail(console, "❌ Failed to fetch clusters: " + listing.error().debug())};
  }
  const auto& clusters = listing.value();
  if (clusters.empty())
    co_return base::ReportedError{fail(console, "❌ No running clusters found.")};

  // Marks the current cluster; one that cannot be read marks none.
  auto saved = state::read_saved_id(context.files);
  std::optional<std::string> current;
  if (saved) current = std::move(saved).value();
  term::SelectPrompt prompt;
  prompt.question = "Select a cluster to switch to:";
  bool start_found = false;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    prompt.labels.push_back(cluster_label(clusters[i], current));
    if (!start_found && current && clusters[i].identifier == *current) {
      prompt.start = i;
      start_found = true;
    }
  }
  auto answer = context.prompter.select(prompt);
  if (!answer) co_return base::ReportedError{fail(console, "❌ Selection cancelled.")};
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (prompt.labels[i] == *answer) co_return clusters[i].identifier;
  }
  // The prompt only answers with offered labels.
  co_return base::ReportedError{
      fatal_stop(console, "selected label must match one of the offered clusters")};
}

// The cluster's name for a merged context: as given, else as the service
// knows it; empty when it cannot say (the context is then named otherwise).
boost::asio::awaitable<std::string> cluster_name(const net::Configuration& configuration,
                                                 const std::string& id,
                                                 const cli::SwitchOptions& options) {
  if (options.name) co_return *options.name;
  auto found = co_await provisioner::provisioner_get_cluster_by_id(configuration, id);
  co_return found.ok() ? found.value().name : std::string();
}

}  // namespace

std::string cluster_label(const provisioner::models::ClusterResponse& cluster,
                          const std::optional<std::string>& current) {
  std::string marker = current && cluster.identifier == *current ? "★ " : "  ";
  return marker + base::displayable(cluster.name) + " (" + base::displayable(cluster.identifier) +
         ") [" + base::displayable(cluster.state.value_or("-")) + "]";
}

boost::asio::awaitable<int> switch_command(CommandContext& context, cli::SwitchOptions options,
                                           std::string, iam::models::ValidateApiTokenResponse) {
  base::Console& console = context.console;
  const net::Configuration& configuration = context.provisioner;

  std::string id;
  if (options.name) {
    auto found =
        co_await provisioner::provisioner_get_cluster_by_name(configuration, *options.name);
    if (!found.ok()) {
      co_return fail(console, "❌ No running/init cluster named '" + *options.name +
                                  "' found: " + found.error().debug());
    }
    id = found.value().identifier;
  } else if (options.id) {
    id = *options.id;
  } else {
    auto picked = co_await pick_cluster(context);
    if (!picked) co_return picked.error().status;
    id = std::move(picked).value();
  }

  auto fetched =
      co_await provisioner::temp_kubeconfig_handler_get_temp_kubeconfig(configuration, id);
  if (!fetched.ok()) {
    co_return fail(console, "❌ Error fetching kubeconfig: " + fetched.error().debug());
  }
  console.out("📦 Received kubeconfig");

  state::KubeconfigOptions kubeconfig =
      state::kubeconfig_options(context.environment, options.merge, options.exec_credential);
  if (kubeconfig.merge) kubeconfig.cluster_name = co_await cluster_name(configuration, id, options);
  auto saved = save_current_cluster(context, fetched.value().kubeconfig, id, kubeconfig);
  if (!saved) co_return report_context_error(console, saved.error(), kSwitchMessages);
  co_return base::kSuccessStatus;
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::SwitchOptions options,
                                    Session session) {
  return switch_command(context, std::move(options), std::move(session.token),
                        std::move(session.validation));
}

}  // namespace quill::commands
