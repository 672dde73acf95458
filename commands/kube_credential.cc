#include "commands/kube_credential.h"

#include <string>
#include <utility>
#include <variant>

#include "base/console.h"
#include "base/env.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "base/yaml.h"
#include "provisioner/api.h"
#include "state/credential_cache.h"
#include "state/credentials.h"

namespace quill::commands {
namespace {

int fail(base::Console& console, std::string_view line) {
  console.err(line);
  return base::kFailureStatus;
}

// The one line for a fetch the service refused, worded for kubectl's user.
int fetch_failed(
    base::Console& console, const std::string& id,
    const net::ServiceError<provisioner::TempKubeconfigHandlerGetTempKubeconfigError>& failure) {
  using Response = net::ResponseContent<provisioner::TempKubeconfigHandlerGetTempKubeconfigError>;
  if (const auto* response = std::get_if<Response>(&failure.value)) {
    if (response->status == 404 || response->status == 410) {
      return fail(console, "❌ cluster " + id + " no longer exists");
    }
    if (response->status == 401 || response->status == 403) {
      return fail(console, "❌ not logged in: run quillctl token-login");
    }
    if (response->status == 409) return fail(console, "❌ cluster " + id + " is not running");
  }
  return fail(console, "❌ Could not get a credential for cluster " + id + ": " + failure.display());
}

}  // namespace

boost::asio::awaitable<int> kube_credential(CommandContext& context,
                                            cli::KubeCredentialCommand command) {
  base::Console& console = context.console;
  const std::string& id = command.id;
  // Also names the cache file: nothing may lead it out of its folder.
  if (!state::is_cluster_id(id))
    co_return fail(console, "❌ Not a cluster id: " + base::quoted(base::displayable(id)));
  auto version = state::exec_credential_version(context.environment.text("KUBERNETES_EXEC_INFO"));
  if (!version) co_return fail(console, "❌ " + version.error().message);
  const std::string& api_version = *version;

  auto cache = state::credential_cache_path(context.files, id);
  const std::int64_t now = context.clock.seconds_since_epoch();
  if (cache) {
    if (auto cached = state::read_cached_credential(context.files, *cache, now)) {
      console.write_out(exec_credential_json(*cached, api_version));
      co_return base::kSuccessStatus;
    }
  }

  auto token = state::select_session_token(context.environment, context.files);
  if (!token) co_return fail(console, "❌ not logged in: run quillctl token-login");

  const net::Configuration configuration = net::with_token(context.provisioner, token->value);
  auto fetched =
      co_await provisioner::temp_kubeconfig_handler_get_temp_kubeconfig(configuration, id);
  if (!fetched.ok()) co_return fetch_failed(console, id, fetched.error());

  auto document = base::read_yaml(fetched.value().kubeconfig);
  if (!document) {
    co_return fail(console, "❌ The kubeconfig of cluster " + id +
                                " cannot be read: " + base::displayable(document.error().message));
  }
  auto credential = state::credential_from_kubeconfig(*document);
  if (!credential) {
    co_return fail(console, "❌ The kubeconfig of cluster " + id +
                                " holds no credential: " + credential.error().message);
  }
  state::ClusterCredential& found = *credential;
  found.expires_at = state::parse_utc_time(fetched.value().expires_at);

  // Only a credential with a known end is cached: kubectl asks again after it.
  if (cache && found.expires_at && *found.expires_at - state::kCredentialMarginSeconds > now) {
    if (auto cached = write_cached_credential(context.files, *cache, found); !cached) {
      console.err("⚠️ Could not cache the credential in " + base::quoted(cache->string()) +
                  ": " + cached.error().message);
    }
  }
  console.write_out(exec_credential_json(found, api_version));
  co_return base::kSuccessStatus;
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::KubeCredentialCommand options,
                                    Session) {
  return kube_credential(context, std::move(options));
}

}  // namespace quill::commands
