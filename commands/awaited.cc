#include "commands/awaited.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "commands/context_messages.h"
#include "notify/listener.h"
#include "provisioner/api.h"
#include "state/context_files.h"

namespace quill::commands {
namespace {

using notify::EventKind;

// An optional member as the event lines show it.
std::string or_unknown(const std::optional<std::string>& value) {
  return value ? base::displayable(*value) : "unknown";
}

// The awaited cluster exists: make it the current cluster.
boost::asio::awaitable<int> make_created_cluster_current(CommandContext& context,
                                                         const std::string& cluster_id,
                                                         const KubeconfigFetch& fetch,
                                                         const state::KubeconfigOptions& kubeconfig,
                                                         cli::OutputFormat output) {
  auto fetched = co_await fetch(cluster_id);
  if (!fetched) {
    context.console.out("❌ Could not get the kubeconfig file: " +
                        base::displayable(fetched.error().message));
    // The cluster exists, but what was asked for (a usable kubeconfig) is not there.
    co_return base::kFailureStatus;
  }
  auto saved = save_current_cluster(context, fetched->text, cluster_id, kubeconfig);
  if (!saved) co_return report_context_error(context.console, saved.error(), kCreateMessages);
  if (output == cli::OutputFormat::kJson) {
    context.console.write_out(
        ready_json(cluster_id, kubeconfig.cluster_name, *saved, fetched->expires_at));
  }
  co_return base::kSuccessStatus;
}

}  // namespace

KubeconfigFetch service_kubeconfig_fetch(const net::Configuration& configuration) {
  return [configuration](const std::string& cluster_id)
             -> boost::asio::awaitable<base::Expected<FetchedKubeconfig, FetchError>> {
    auto result = co_await provisioner::temp_kubeconfig_handler_get_temp_kubeconfig(configuration,
                                                                                    cluster_id);
    if (!result) co_return FetchError{result.error().display()};
    co_return FetchedKubeconfig{std::move(result->kubeconfig), std::move(result->expires_at)};
  };
}

std::string ready_json(const std::string& id, const std::string& name,
                       const state::SavedCluster& saved, const std::string& expires_at) {
  // Absolute, so a later step that runs elsewhere finds the same file.
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(saved.kubeconfig, error);
  if (error) path = saved.kubeconfig;
  nlohmann::ordered_json out;
  out["identifier"] = id;
  out["name"] = name;
  out["kubeconfig"] = path.string();
  out["context"] = saved.context ? nlohmann::ordered_json(*saved.context) : nullptr;
  out["expires_at"] = expires_at;
  // Texts from the service come out escaped, never raw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// The status after a wait that ended without the awaited event, its line
// printed.
int report_wait_error(base::Console& console, const notify::WaitError& error) {
  switch (error.kind) {
    case notify::WaitError::kInvalidAddress:
      return fatal_stop(console, error.message);
    case notify::WaitError::kTimedOut:
      if (!error.message.empty()) console.out(error.message);
      return base::kTimedOutStatus;
    case notify::WaitError::kLookupFailed:
      console.out(error.message);
      return base::kFailureStatus;
    case notify::WaitError::kInterrupted:
      break;
  }
  // The shell's status for an interrupted command.
  return base::kInterruptedStatus;
}

// The lines and status of every awaited event but a created cluster.
int report_event(base::Console& console, const notify::AwaitedEvent& awaited) {
  const notify::WatchContent& event = awaited.event;
  const std::string domain = base::displayable(event.domain.value_or(""));
  switch (awaited.kind) {
    case EventKind::kClusterCreated:
      break;
    case EventKind::kClusterCreationFailed:
      console.out("❌ Cluster creation failed for resource_id: " +
                  base::displayable(event.resource_id));
      console.out("   - Reason: " + or_unknown(event.reason));
      console.out("💡 Check your account balance/quota and try again with `quillctl create`.");
      return base::kFailureStatus;
    case EventKind::kSslCreated:
      console.out("🔒 SSL certificate created for domain: " + domain);
      console.out("✅ SSL Details:");
      console.out("   - Domain: " + domain);
      console.out("   - Cluster ID: " + or_unknown(event.cluster_id));
      console.out("   - Timestamp: " + or_unknown(event.timestamp));
      return base::kSuccessStatus;
    case EventKind::kSslCreationFailed:
      console.out("❌ SSL provisioning failed for domain: " + domain);
      console.out("   - Cluster ID: " + or_unknown(event.cluster_id));
      console.out("   - Reason: " + or_unknown(event.reason));
      console.out("   - Timestamp: " + or_unknown(event.timestamp));
      console.out("💡 Check your DNS records and try again with `quillctl gen-ssl`.");
      return base::kFailureStatus;
  }
  return base::kFailureStatus;
}

}  // namespace

boost::asio::awaitable<int> finish_wait(CommandContext& context, notify::WaitOutcome outcome,
                                        const KubeconfigFetch& fetch,
                                        const state::KubeconfigOptions& kubeconfig,
                                        cli::OutputFormat output) {
  if (!outcome) co_return report_wait_error(context.console, outcome.error());
  if (outcome->kind == EventKind::kClusterCreated) {
    co_return co_await make_created_cluster_current(context, outcome->event.resource_id, fetch,
                                                    kubeconfig, output);
  }
  co_return report_event(context.console, *outcome);
}

std::string not_ready_line(const std::string& cluster_id, const cli::Duration& timeout) {
  return "⏱ Cluster " + base::displayable(cluster_id) + " was not ready after " +
         base::displayable(timeout.text);
}

boost::asio::awaitable<int> wait_and_finish(CommandContext& context,
                                            const iam::models::ValidateApiTokenResponse& validation,
                                            const std::string& wait_for, const std::string& token,
                                            const state::KubeconfigOptions& kubeconfig,
                                            const std::optional<cli::Duration>& timeout,
                                            cli::OutputFormat output) {
  notify::ListenOptions options;
  if (timeout) options.timeout = std::chrono::seconds(timeout->seconds);
  notify::WaitOutcome outcome = co_await context.waiter.wait(context.console, validation, wait_for,
                                                             token, std::move(options));
  if (!outcome && outcome.error().kind == notify::WaitError::kTimedOut && timeout) {
    outcome.error().message = not_ready_line(wait_for, *timeout);
  }
  const KubeconfigFetch fetch = service_kubeconfig_fetch(context.provisioner);
  co_return co_await finish_wait(context, std::move(outcome), fetch, kubeconfig, output);
}

}  // namespace quill::commands
