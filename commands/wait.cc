#include "commands/wait.h"

#include <utility>

#include "base/text_forms.h"
#include "commands/awaited.h"
#include "notify/listener.h"
#include "provisioner/api.h"
#include "term/status_line.h"

namespace quill::commands {

std::optional<notify::WaitOutcome> lookup_verdict(const provisioner::models::Cluster& cluster) {
  const std::string state = cluster.state.value_or("");
  notify::WatchContent event;
  event.resource_id = cluster.identifier;
  event.cluster_id = cluster.identifier;
  if (state == "running") {
    event.event = "cluster_created";
    return notify::WaitOutcome(notify::AwaitedEvent{notify::EventKind::kClusterCreated, event});
  }
  if (state == "failed") {
    event.event = "cluster_creation_failed";
    return notify::WaitOutcome(
        notify::AwaitedEvent{notify::EventKind::kClusterCreationFailed, event});
  }
  if (state == "deleting" || state == "deleted") {
    return notify::WaitOutcome(notify::WaitError{
        notify::WaitError::kLookupFailed, "❌ Cluster " + base::displayable(cluster.identifier) +
                                              " is " + state + "; it will not become ready"});
  }
  return std::nullopt;
}

notify::ConnectedHook cluster_lookup(const net::Configuration& configuration,
                                     std::string cluster_id, std::string* name) {
  return [configuration, cluster_id = std::move(cluster_id),
          name]() -> boost::asio::awaitable<std::optional<notify::WaitOutcome>> {
    auto found = co_await provisioner::provisioner_get_cluster_by_id(configuration, cluster_id);
    if (!found.ok()) {
      co_return notify::WaitOutcome(
          notify::WaitError{notify::WaitError::kLookupFailed, "❌ Cannot look up cluster " +
                                                                  base::displayable(cluster_id) +
                                                                  ": " + found.error().debug()});
    }
    if (name != nullptr) *name = found.value().name;
    co_return lookup_verdict(found.value());
  };
}

boost::asio::awaitable<int> wait_command(CommandContext& context, cli::WaitCommand command,
                                         std::string token,
                                         iam::models::ValidateApiTokenResponse validation) {
  state::KubeconfigOptions kubeconfig =
      state::kubeconfig_options(context.environment, false, false);
  notify::ListenOptions options;
  options.on_connected = cluster_lookup(context.provisioner, command.id, &kubeconfig.cluster_name);
  if (command.timeout) options.timeout = std::chrono::seconds(command.timeout->seconds);
  auto status =
      co_await term::StatusLine::start(context.console, "⏳ Waiting for the cluster to be ready");
  notify::WaitOutcome outcome = co_await context.waiter.wait(context.console, validation,
                                                             command.id, token, std::move(options));
  if (!outcome && outcome.error().kind == notify::WaitError::kTimedOut && command.timeout) {
    outcome.error().message = not_ready_line(command.id, *command.timeout);
  }
  const KubeconfigFetch fetch = service_kubeconfig_fetch(context.provisioner);
  co_return co_await finish_wait(context, std::move(outcome), fetch, kubeconfig, command.output);
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::WaitCommand options,
                                    Session session) {
  return wait_command(context, std::move(options), std::move(session.token),
                      std::move(session.validation));
}

}  // namespace quill::commands
