#include "commands/delete.h"

#include <optional>

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "provisioner/api.h"
#include "state/context_files.h"
#include "state/kubeconfig_write.h"
#include "term/prompt.h"

namespace quill {
namespace {

// Finds the identifier of the cluster to delete; on failure prints why on
// standard error and returns nothing.
boost::asio::awaitable<std::optional<std::string>> resolve_target(
    const DeleteOptions& options, const clients::Configuration& configuration) {
  if (options.uuid) co_return *options.uuid;
  if (options.name) {
    auto found =
        co_await provisioner::provisioner_get_cluster_by_name(configuration, *options.name);
    if (found.ok()) co_return found.value().identifier;
    console().err("❌ No running/init cluster named '" + *options.name +
                  "' found: " + found.error().debug());
    co_return std::nullopt;
  }
  if (options.i_understand) {
    auto path = saved_id_path_one_piece();
    if (!path) {
      console().err("❌ Could not find home directory");
      co_return std::nullopt;
    }
    auto read = read_id_file(*path);
    if (auto* id = std::get_if<std::string>(&read)) co_return std::move(*id);
    console().err("❌ Failed to read saved cluster id from " + path_text(*path) + ": " +
                  std::get<ReadIdError>(read).message);
    co_return std::nullopt;
  }
  console().err(
      "❌ Specify which cluster to delete: pass --uuid <UUID>, --name <NAME>, or --i-understand "
      "to delete the cluster saved in ~/.quillfen/k8");
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> delete_command(DeleteOptions options, std::string token,
                                            iam::models::ValidateApiTokenResponse) {
  clients::Configuration configuration = provisioner::get_configuration(token);

  std::optional<std::string> target = co_await resolve_target(options, configuration);
  if (!target) exit_process(1);
  const std::string& id = *target;
  const std::string shown_id = displayable(id);  // May come from the service or a file.

  if (!options.i_understand) {
    auto cluster = co_await provisioner::provisioner_get_cluster_by_id(configuration, id);
    if (!cluster.ok()) {
      console().err("❌ Could not fetch cluster '" + shown_id +
                    "' to check its delete-protection status: " + cluster.error().debug());
      exit_process(1);
    }
    if (cluster.value().do_not_delete) {
      console().out("⚠️  Cluster '" + shown_id + "' is marked as `do_not_delete`.");
      auto answer =
          prompter().confirm("Are you sure you want to delete cluster '" + shown_id + "'?", false);
      const bool* yes = std::get_if<bool>(&answer);
      if (yes == nullptr || !*yes) {
        console().out("❌ Deletion cancelled.");
        // The user's own "no" is an answer; a cancelled prompt is not.
        exit_process(yes == nullptr ? 1 : 0);
      }
    }
  }

  auto deleted = co_await provisioner::provisioner_delete_cluster_by_identifier(configuration, id);
  if (!deleted.ok()) {
    console().out("❌ Error deleting cluster: " + deleted.error().debug());
    exit_process(1);
  }
  console().out("✅ Cluster with UUID '" + shown_id + "' has been deleted successfully. " +
                quill::quoted(deleted.value()));
  forget_cluster_kubeconfig(id);
  exit_process(0);
}

}  // namespace quill
