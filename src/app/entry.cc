#include "app/entry.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/console.h"
#include "base/env.h"
#include "base/exit.h"
#include "cli/grammar.h"
#include "commands/create.h"
#include "commands/delete.h"
#include "commands/ps.h"
#include "commands/refresh.h"
#include "commands/ssl.h"
#include "commands/switch.h"
#include "commands/token_login.h"
#include "iam/api.h"
#include "state/credentials.h"

namespace quill {
namespace {

// The session token of the run: the environment variable exactly as set
// (empty included), else the stored token.
std::string select_session_token() {
  if (std::optional<std::string> token = env_text("QUILLCTL_SESSION_TOKEN")) return *token;
  console().out(
      "Environment variable QUILLCTL_SESSION_TOKEN not found, falling back to stored token.");
  return get_token_from_file_storage();
}

}  // namespace

boost::asio::awaitable<void> main_task(std::vector<std::string> args) {
  CLI cli = parse_command_line(args);
  Commands& command = cli.command;
  if (auto* ps_options = std::get_if<PsCommand>(&command);
      ps_options != nullptr && ps_options->output == OutputFormat::kJson) {
    console().keep_lines_off_stdout();
  }

  // token-login obtains a token, so it runs before any token is looked at.
  if (auto* login = std::get_if<TokenLoginCommand>(&command)) {
    co_await token_login(std::move(login->token_value));
    co_return;
  }

  std::string token = select_session_token();
  std::optional<iam::models::ValidateApiTokenResponse> validation;
  {
    clients::Configuration configuration = iam::get_configuration(token);
    auto result = co_await iam::identity_validate_api_token(configuration);
    if (!result.ok()) {
      console().out(result.error().debug());
      exit_process(1);
    }
    validation = std::move(result.value());
  }

  if (auto* options = std::get_if<CreateOptions>(&command)) {
    console().out("Creating cluster with name: " + options->name);
    co_await create(std::move(*options), std::move(token), std::move(*validation));
  } else if (auto* ps_options = std::get_if<PsCommand>(&command)) {
    console().out("Listing running Kubernetes clusters...");
    co_await ps(*ps_options, std::move(token), std::move(*validation));
  } else if (auto* options = std::get_if<DeleteOptions>(&command)) {
    console().out("Deleting cluster...");
    co_await delete_command(std::move(*options), std::move(token), std::move(*validation));
  } else if (auto* options = std::get_if<SwitchOptions>(&command)) {
    co_await switch_command(std::move(*options), std::move(token), std::move(*validation));
  } else if (std::holds_alternative<RefreshTokenCommand>(command)) {
    co_await refresh_token(std::move(token), std::move(*validation));
  } else if (auto* ssl_options = std::get_if<GenSSLOptions>(&command)) {
    console().out("🔐 Generating SSL for domain: " + ssl_options->domain);
    co_await gen_ssl(std::move(*ssl_options), std::move(token), std::move(*validation));
  }
}

}  // namespace quill
