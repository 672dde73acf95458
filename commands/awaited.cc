#include "commands/awaited.h"

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "commands/context_messages.h"
#include "notify/listener.h"
#include "provisioner/api.h"
#include "state/context_files.h"

namespace quill {
namespace {

using notify::EventKind;

// An optional member as the event lines show it.
std::string or_unknown(const std::optional<std::string>& value) {
  return value ? displayable(*value) : "unknown";
}

// The awaited cluster exists: make it the current cluster.
boost::asio::awaitable<int> make_created_cluster_current(const std::string& cluster_id,
                                                         const KubeconfigFetch& fetch,
                                                         const KubeconfigOptions& kubeconfig) {
  auto fetched = co_await fetch(cluster_id);
  if (!fetched) {
    console().out("❌ Could not get the kubeconfig file: " + displayable(fetched.error().text));
    // The cluster exists, but what was asked for (a usable kubeconfig) is not there.
    co_return kFailureStatus;
  }
  auto saved = save_current_cluster(*fetched, cluster_id, kubeconfig);
  if (!saved) co_return report_context_error(saved.error(), kCreateMessages);
  co_return kSuccessStatus;
}

}  // namespace

KubeconfigFetch service_kubeconfig_fetch(const clients::Configuration& configuration) {
  return [configuration](const std::string& cluster_id)
             -> boost::asio::awaitable<Expected<std::string, FetchError>> {
    auto result = co_await provisioner::temp_kubeconfig_handler_get_temp_kubeconfig(configuration,
                                                                                    cluster_id);
    if (!result) co_return FetchError{result.error().display()};
    co_return std::move(result->kubeconfig);
  };
}

boost::asio::awaitable<int> finish_wait(notify::WaitOutcome outcome, const KubeconfigFetch& fetch,
                                        const KubeconfigOptions& kubeconfig) {
  if (!outcome) {
    const notify::WaitError& error = outcome.error();
    if (error.kind == notify::WaitError::kInvalidAddress) co_return fatal_stop(error.message);
    // The shell's status for an interrupted command.
    co_return kInterruptedStatus;
  }
  const WatchContent& event = outcome->event;
  const std::string domain = displayable(event.domain.value_or(""));
  switch (outcome->kind) {
    case EventKind::kClusterCreated:
      co_return co_await make_created_cluster_current(event.resource_id, fetch, kubeconfig);
    case EventKind::kClusterCreationFailed:
      console().out("❌ Cluster creation failed for resource_id: " + displayable(event.resource_id));
      console().out("   - Reason: " + or_unknown(event.reason));
      console().out("💡 Check your account balance/quota and try again with `quillctl create`.");
      co_return kFailureStatus;
    case EventKind::kSslCreated:
      console().out("🔒 SSL certificate created for domain: " + domain);
      console().out("✅ SSL Details:");
      console().out("   - Domain: " + domain);
      console().out("   - Cluster ID: " + or_unknown(event.cluster_id));
      console().out("   - Timestamp: " + or_unknown(event.timestamp));
      co_return kSuccessStatus;
    case EventKind::kSslCreationFailed:
      console().out("❌ SSL provisioning failed for domain: " + domain);
      console().out("   - Cluster ID: " + or_unknown(event.cluster_id));
      console().out("   - Reason: " + or_unknown(event.reason));
      console().out("   - Timestamp: " + or_unknown(event.timestamp));
      console().out("💡 Check your DNS records and try again with `quillctl gen-ssl`.");
      co_return kFailureStatus;
  }
  co_return kFailureStatus;
}

boost::asio::awaitable<int> wait_and_finish(const iam::models::ValidateApiTokenResponse& validation,
                                            const std::string& wait_for, const std::string& token,
                                            const clients::Configuration& configuration,
                                            const KubeconfigOptions& kubeconfig) {
  notify::WaitOutcome outcome = co_await listen_till_exit_command(validation, wait_for, token);
  co_return co_await finish_wait(std::move(outcome), service_kubeconfig_fetch(configuration),
                                 kubeconfig);
}

}  // namespace quill
