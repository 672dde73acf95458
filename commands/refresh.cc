#include "commands/refresh.h"

#include <utility>

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "commands/context_messages.h"
#include "provisioner/api.h"
#include "state/context_files.h"
#include "state/kubeconfig_write.h"

namespace quill::commands {

boost::asio::awaitable<int> refresh_token(CommandContext& context, cli::RefreshTokenCommand options,
                                          std::string, iam::models::ValidateApiTokenResponse) {
  base::Console& console = context.console;
  const net::Configuration& configuration = context.provisioner;

  auto saved = state::read_saved_id(context.files);
  if (!saved) {
    const state::SavedIdError& error = saved.error();
    if (!error.home) {
      console.err("❌ Could not find home directory");
    } else {
      console.err("❌ Failed to read " + state::path_text(*error.home / ".quillfen" / "k8") + ": " +
                  error.message);
    }
    console.err("   No cluster found to refresh. Run `quillctl create` first.");
    co_return base::kFailureStatus;
  }
  const std::string& id = *saved;
  console.out("🔄 Refreshing kubeconfig for cluster: " + base::displayable(id));

  auto fetched =
      co_await provisioner::temp_kubeconfig_handler_get_temp_kubeconfig(configuration, id);
  if (!fetched.ok()) {
    console.err("❌ Could not refresh kubeconfig: " + fetched.error().debug());
    co_return base::kFailureStatus;
  }

  state::KubeconfigOptions kubeconfig =
      state::kubeconfig_options(context.environment, options.merge, options.exec_credential);
  if (kubeconfig.merge) {
    // The merged context is named after the cluster; without an answer, the
    // writer keeps the name the file gives it.
    auto found = co_await provisioner::provisioner_get_cluster_by_id(configuration, id);
    if (found.ok()) kubeconfig.cluster_name = found.value().name;
  }

  state::ContextLock lock = state::lock_context(context);
  auto path = state::resolve_kubeconfig_path(context.environment, context.files);
  if (!path) co_return report_context_error(console, path.error(), kRefreshMessages);
  if (auto written = save_cluster_kubeconfig(context, fetched->kubeconfig, id, *path, kubeconfig);
      !written) {
    co_return report_context_error(console, written.error(), kRefreshMessages);
  }
  console.out("✅ Kubeconfig refreshed at " + state::path_text(*path));
  console.out(
      "⏳ New token expires in 1 hour. Run `quillctl refresh-token` again before it expires.");
  co_return base::kSuccessStatus;
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::RefreshTokenCommand options,
                                    Session session) {
  return refresh_token(context, options, std::move(session.token), std::move(session.validation));
}

}  // namespace quill::commands
