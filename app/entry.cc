#include "app/entry.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/console.h"
#include "base/env.h"
#include "base/exit.h"
#include "cli/completions.h"
#include "cli/grammar.h"
#include "commands/create.h"
#include "commands/delete.h"
#include "commands/kube_credential.h"
#include "commands/ps.h"
#include "commands/refresh.h"
#include "commands/run.h"
#include "commands/ssl.h"
#include "commands/switch.h"
#include "commands/token_login.h"
#include "commands/wait.h"
#include "iam/api.h"
#include "state/credentials.h"

namespace quill {
namespace {

// The session token of the run: the environment variable exactly as set
// (empty included), else the stored token.
Expected<std::string, CredentialsError> select_session_token() {
  if (std::optional<std::string> token = env_text("QUILLCTL_SESSION_TOKEN")) return *token;
  console().out(
      "Environment variable QUILLCTL_SESSION_TOKEN not found, falling back to stored token.");
  return get_token_from_file_storage();
}

using Validation = iam::models::ValidateApiTokenResponse;

// Runs a validated command: prints its entry line, then hands it the token
// and the validation.
struct Session {
  std::string token;
  Validation validation;

  boost::asio::awaitable<int> operator()(CreateOptions& options) {
    console().out("Creating cluster with name: " + options.name);
    return create(std::move(options), std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(DeleteOptions& options) {
    console().out("Deleting cluster...");
    return delete_command(std::move(options), std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(GenSSLOptions& options) {
    console().out("🔐 Generating SSL for domain: " + options.domain);
    return gen_ssl(std::move(options), std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(PsCommand& options) {
    console().out("Listing running Kubernetes clusters...");
    return ps(options, std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(SwitchOptions& options) {
    return switch_command(std::move(options), std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(RefreshTokenCommand& options) {
    return refresh_token(options, std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(RunOptions& options) {
    console().out("Creating cluster with name: " + options.create.name);
    return run_command(std::move(options), std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(WaitCommand& command) {
    return wait_command(std::move(command), std::move(token), std::move(validation));
  }
  // Runs before any token is selected (see main_task); never reached here.
  boost::asio::awaitable<int> operator()(TokenLoginCommand& login) {
    return token_login(std::move(login.token_value));
  }
  // Runs before any token is selected (see main_task); never reached here.
  boost::asio::awaitable<int> operator()(KubeCredentialCommand& command) {
    return kube_credential(std::move(command));
  }
  // Runs before any token is selected (see main_task); never reached here.
  boost::asio::awaitable<int> operator()(CompletionCommand& completion) {
    console().write_out(completion_script(completion.shell));
    co_return kSuccessStatus;
  }
};

}  // namespace

boost::asio::awaitable<int> main_task(std::vector<std::string> args) {
  auto parsed = parse_command_line(args);
  if (!parsed) co_return parsed.error().status;
  Commands& command = parsed->command;
  if (auto* ps_options = std::get_if<PsCommand>(&command);
      ps_options != nullptr && ps_options->output == OutputFormat::kJson) {
    console().keep_lines_off_stdout();
  }
  // run's standard output belongs to its command.
  if (std::holds_alternative<RunOptions>(command)) console().keep_lines_off_stdout();

  // The completion script comes from the grammar alone: no token, no network.
  if (auto* completion = std::get_if<CompletionCommand>(&command)) {
    console().write_out(completion_script(completion->shell));
    co_return kSuccessStatus;
  }

  // kubectl's credential plugin: quiet on standard output but for its
  // answer, and usually answered from its cache without a token.
  if (auto* credential = std::get_if<KubeCredentialCommand>(&command)) {
    console().keep_lines_off_stdout();
    co_return co_await kube_credential(std::move(*credential));
  }

  // token-login obtains a token, so it runs before any token is looked at.
  if (auto* login = std::get_if<TokenLoginCommand>(&command)) {
    co_return co_await token_login(std::move(login->token_value));
  }

  auto selected = select_session_token();
  if (!selected) {
    console().out(selected.error().message);
    co_return kFailureStatus;
  }
  std::string token = std::move(selected).value();
  std::optional<iam::models::ValidateApiTokenResponse> validation;
  {
    clients::Configuration configuration = iam::get_configuration(token);
    auto result = co_await iam::identity_validate_api_token(configuration);
    if (!result.ok()) {
      console().out(result.error().debug());
      co_return kFailureStatus;
    }
    validation = std::move(result.value());
  }

  // One handler per alternative: std::visit does not compile while one is
  // missing. The entry line is printed only after a successful validation.
  Session session{std::move(token), std::move(*validation)};
  co_return co_await std::visit(session, command);
}

}  // namespace quill
