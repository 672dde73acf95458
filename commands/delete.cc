#include "commands/delete.h"

#include <optional>
#include <utility>

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "commands/context_messages.h"
#include "provisioner/api.h"
#include "state/context_files.h"
#include "state/kubeconfig_write.h"
#include "term/prompt.h"

namespace quill::commands {
namespace {

// True iff `error` is the service's 404: it does not know the cluster.
template <class E>
bool not_found(const net::ServiceError<E>& error) {
  return error.is_response() && error.response().status == 404;
}

// With --ignore-not-found, a cluster the service does not know ends the run
// well; `what` names it as the user did.
int nothing_to_delete(base::Console& console, const std::string& what) {
  console.err("✅ No cluster " + what + " is known to the service; nothing to delete");
  return base::kSuccessStatus;
}

// Finds the identifier of the cluster to delete; on failure prints why on
// standard error.
boost::asio::awaitable<base::Expected<std::string, base::ReportedError>> resolve_target(
    CommandContext& context, const cli::DeleteOptions& options) {
  base::Console& console = context.console;
  if (options.uuid) co_return *options.uuid;
  if (options.name) {
    auto found =
        co_await provisioner::provisioner_get_cluster_by_name(context.provisioner, *options.name);
    if (found.ok()) co_return found.value().identifier;
    if (options.ignore_not_found && not_found(found.error())) {
      co_return base::ReportedError{
          nothing_to_delete(console, "named " + base::quoted(*options.name))};
    }
    console.err("❌ No running/init cluster named '" + *options.name +
                "' found: " + found.error().debug());
    co_return base::ReportedError{};
  }
  if (options.i_understand) {
    auto read = state::read_saved_id(context.files);
    if (read) co_return std::move(read).value();
    const state::SavedIdError& error = read.error();
    if (!error.home) {
      console.err("❌ Could not find home directory");
    } else {
      console.err("❌ Failed to read saved cluster id from " +
                  state::path_text(*error.home / ".quillfen/k8") + ": " + error.message);
    }
    co_return base::ReportedError{};
  }
  console.err(
      "❌ Specify which cluster to delete: pass --uuid <UUID>, --name <NAME>, or --i-understand "
      "to delete the cluster saved in ~/.quillfen/k8");
  co_return base::ReportedError{};
}

}  // namespace

boost::asio::awaitable<int> delete_command(CommandContext& context, cli::DeleteOptions options,
                                           std::string, iam::models::ValidateApiTokenResponse) {
  base::Console& console = context.console;
  const net::Configuration& configuration = context.provisioner;

  auto target = co_await resolve_target(context, options);
  if (!target) co_return target.error().status;
  const std::string& id = *target;
  const std::string shown_id = base::displayable(id);  // May come from the service or a file.

  if (!options.i_understand) {
    auto cluster = co_await provisioner::provisioner_get_cluster_by_id(configuration, id);
    if (!cluster.ok() && options.ignore_not_found && not_found(cluster.error())) {
      co_return nothing_to_delete(console, base::quoted(id));
    }
    if (!cluster.ok()) {
      console.err("❌ Could not fetch cluster '" + shown_id +
                  "' to check its delete-protection status: " + cluster.error().debug());
      co_return base::kFailureStatus;
    }
    if (cluster.value().do_not_delete) {
      console.out("⚠️  Cluster '" + shown_id + "' is marked as `do_not_delete`.");
      auto answer = context.prompter.confirm(
          "Are you sure you want to delete cluster '" + shown_id + "'?", false);
      if (!answer || !*answer) {
        console.out("❌ Deletion cancelled.");
        // The user's own "no" is an answer; a cancelled prompt is not.
        co_return !answer ? base::kFailureStatus : base::kSuccessStatus;
      }
    }
  }

  auto deleted = co_await provisioner::provisioner_delete_cluster_by_identifier(configuration, id);
  // Gone between the lookup and the deletion (another clean-up), or never
  // looked up (--i-understand).
  if (!deleted.ok() && options.ignore_not_found && not_found(deleted.error())) {
    co_return nothing_to_delete(console, base::quoted(id));
  }
  if (!deleted.ok()) {
    console.out("❌ Error deleting cluster: " + deleted.error().debug());
    co_return base::kFailureStatus;
  }
  console.out("✅ Cluster with UUID '" + shown_id + "' has been deleted successfully. " +
              base::quoted(deleted.value()));
  if (auto forgotten = state::forget_cluster_kubeconfig(context, id); !forgotten) {
    co_return report_context_error(console, forgotten.error(), kSwitchMessages);
  }
  co_return base::kSuccessStatus;
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::DeleteOptions options,
                                    Session session) {
  context.console.out("Deleting cluster...");
  return delete_command(context, std::move(options), std::move(session.token),
                        std::move(session.validation));
}

}  // namespace quill::commands
