#include "commands/refresh.h"

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "provisioner/api.h"
#include "state/context_files.h"
#include "state/kubeconfig_write.h"

namespace quill {

boost::asio::awaitable<void> refresh_token(RefreshTokenCommand options, std::string token,
                                           iam::models::ValidateApiTokenResponse) {
  clients::Configuration configuration = provisioner::get_configuration(token);

  auto saved = read_saved_resource_id();
  if (auto* error = std::get_if<ReadIdError>(&saved)) {
    console().err("❌ " + error->message);
    console().err("   No cluster found to refresh. Run `quillctl create` first.");
    exit_process(1);
  }
  const std::string& id = std::get<std::string>(saved);
  console().out("🔄 Refreshing kubeconfig for cluster: " + displayable(id));

  auto fetched =
      co_await provisioner::temp_kubeconfig_handler_get_temp_kubeconfig(configuration, id);
  if (!fetched.ok()) {
    console().err("❌ Could not refresh kubeconfig: " + fetched.error().debug());
    exit_process(1);
  }

  KubeconfigOptions kubeconfig = kubeconfig_options(options.merge, options.exec_credential);
  if (kubeconfig.merge) {
    // The merged context is named after the cluster; without an answer, the
    // writer keeps the name the file gives it.
    auto found = co_await provisioner::provisioner_get_cluster_by_id(configuration, id);
    if (found.ok()) kubeconfig.cluster_name = found.value().name;
  }

  ContextLock lock = lock_context();
  std::filesystem::path path = resolve_kubeconfig_path(kRefreshMessages);
  save_cluster_kubeconfig(fetched.value().kubeconfig, id, path, kubeconfig, kRefreshMessages);
  console().out("✅ Kubeconfig refreshed at " + path_text(path));
  console().out(
      "⏳ New token expires in 1 hour. Run `quillctl refresh-token` again before it expires.");
}

}  // namespace quill
