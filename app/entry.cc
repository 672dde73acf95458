#include "app/entry.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/console.h"
#include "base/env.h"
#include "base/exit.h"
#include "base/files.h"
#include "cli/completions.h"
#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/create.h"
#include "commands/delete.h"
#include "commands/guardian.h"
#include "commands/kube_credential.h"
#include "commands/prune.h"
#include "commands/ps.h"
#include "commands/refresh.h"
#include "commands/run.h"
#include "commands/ssl.h"
#include "commands/switch.h"
#include "commands/token_login.h"
#include "commands/wait.h"
#include "iam/api.h"
#include "platform/stdin_line.h"
#include "provisioner/api.h"
#include "state/credentials.h"
#include "term/prompt.h"

namespace quill {
namespace {

// The session token of the run, the fallback to the stored one said.
Expected<std::string, CredentialsError> session_token(CommandContext& context) {
  auto selected = select_session_token(context.environment, context.files);
  if (!selected || !selected->from_environment) {
    context.console.out(
        "Environment variable QUILLCTL_SESSION_TOKEN not found, falling back to stored token.");
  }
  if (!selected) return std::move(selected).error();
  return std::move(selected->value);
}

using Validation = iam::models::ValidateApiTokenResponse;

// Prints the candidates for the command line the completer sends on
// standard input.
int answer_completion(CommandContext& context, const CompleteCommand&) {
  auto line = context.input.read_line(64 * 1024);
  if (!line) return kFailureStatus;
  context.console.write_out(powershell_candidates(*line));
  return kSuccessStatus;
}

// True iff the command answers with JSON (-o json).
bool json_output(const Commands& command) {
  return std::visit(
      [](const auto& options) {
        if constexpr (requires { options.output; }) {
          return options.output == OutputFormat::kJson;
        } else {
          return false;
        }
      },
      command);
}

// Runs a validated command: prints its entry line, then hands it the
// context, the token and the validation.
struct Session {
  CommandContext& context;
  std::string token;
  Validation validation;

  boost::asio::awaitable<int> operator()(CreateOptions& options) {
    context.console.out("Creating cluster with name: " + options.name);
    return create(context, std::move(options), std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(DeleteOptions& options) {
    context.console.out("Deleting cluster...");
    return delete_command(context, std::move(options), std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(GenSSLOptions& options) {
    context.console.out("🔐 Generating SSL for domain: " + options.domain);
    return gen_ssl(context, std::move(options), std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(PsCommand& options) {
    context.console.out("Listing running Kubernetes clusters...");
    return ps(context, options, std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(SwitchOptions& options) {
    return switch_command(context, std::move(options), std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(RefreshTokenCommand& options) {
    return refresh_token(context, options, std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(RunOptions& options) {
    context.console.out("Creating cluster with name: " + options.create.name);
    return run_command(context, std::move(options), std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(PruneOptions& options) {
    return prune(context, std::move(options), std::move(token), std::move(validation));
  }
  boost::asio::awaitable<int> operator()(WaitCommand& command) {
    return wait_command(context, std::move(command), std::move(token), std::move(validation));
  }
  // Runs before any token is selected (see main_task); never reached here.
  boost::asio::awaitable<int> operator()(TokenLoginCommand& login) {
    return token_login(context, std::move(login.token_value));
  }
  // Runs before any token is selected (see main_task); never reached here.
  boost::asio::awaitable<int> operator()(KubeCredentialCommand& command) {
    return kube_credential(context, std::move(command));
  }
  // Runs before any token is selected (see main_task); never reached here.
  boost::asio::awaitable<int> operator()(CompleteCommand& complete) {
    co_return answer_completion(context, complete);
  }
  // Runs before any token is selected (see main_task); never reached here.
  boost::asio::awaitable<int> operator()(CompletionCommand& completion) {
    context.console.write_out(completion_script(completion.shell));
    co_return kSuccessStatus;
  }
};

}  // namespace

boost::asio::awaitable<int> main_task(std::vector<std::string> args) {
  // run's guardian: an internal mode, not a command of the grammar.
  if (args.size() >= 2 && args[1] == kGuardianMode) co_return co_await guardian_main(args);
  auto parsed = parse_command_line(args);
  if (!parsed) co_return parsed.error().status;
  Commands& command = parsed->command;

  // The one context of the run, made of the process's own seams: its
  // console, the terminal's prompts, the services as the environment
  // configures them, the user's files and the system's clock.
  CommandContext context{{console(), system_files(), system_clock(), process_environment()},
                         prompter(),
                         provisioner::get_configuration_without_auth(),
                         iam::get_configuration_without_auth(),
                         standard_input(),
                         notification_listener(),
                         child_process_launcher()};
  // A JSON answer is alone on standard output.
  if (json_output(command)) context.console.keep_lines_off_stdout();
  // run's standard output belongs to its command.
  if (std::holds_alternative<RunOptions>(command)) context.console.keep_lines_off_stdout();

  // The completion script comes from the grammar alone: no token, no network.
  if (auto* completion = std::get_if<CompletionCommand>(&command)) {
    context.console.write_out(completion_script(completion->shell));
    co_return kSuccessStatus;
  }

  // The completer's question: the grammar answers it, with no token either.
  if (auto* complete = std::get_if<CompleteCommand>(&command)) {
    co_return answer_completion(context, *complete);
  }

  // kubectl's credential plugin: quiet on standard output but for its
  // answer, and usually answered from its cache without a token.
  if (auto* credential = std::get_if<KubeCredentialCommand>(&command)) {
    context.console.keep_lines_off_stdout();
    co_return co_await kube_credential(context, std::move(*credential));
  }

  // token-login obtains a token, so it runs before any token is looked at.
  if (auto* login = std::get_if<TokenLoginCommand>(&command)) {
    co_return co_await token_login(context, std::move(login->token_value));
  }

  // run finds its command before anything is asked of the services.
  if (auto* run = std::get_if<RunOptions>(&command)) {
    if (int status = prepare_run(context, *run); status != kSuccessStatus) co_return status;
  }

  // run's own failures are told apart from any status of its command's.
  const int failed =
      std::holds_alternative<RunOptions>(command) ? kRunFailureStatus : kFailureStatus;
  auto selected = session_token(context);
  if (!selected) {
    context.console.out(selected.error().message);
    co_return failed;
  }
  std::string token = std::move(selected).value();
  context.authenticate(token);
  std::optional<iam::models::ValidateApiTokenResponse> validation;
  {
    auto result = co_await iam::identity_validate_api_token(context.identity);
    if (!result.ok()) {
      context.console.out(result.error().debug());
      co_return failed;
    }
    validation = std::move(result.value());
  }

  // One handler per alternative: std::visit does not compile while one is
  // missing. The entry line is printed only after a successful validation.
  Session session{context, std::move(token), std::move(*validation)};
  co_return co_await std::visit(session, command);
}

}  // namespace quill
