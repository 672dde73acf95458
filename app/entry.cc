#include "app/entry.h"

#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/console.h"
#include "base/env.h"
#include "base/files.h"
#include "cli/grammar.h"
#include "commands/completion.h"
#include "commands/context.h"
#include "commands/create.h"
#include "commands/delete.h"
#include "commands/guardian.h"
#include "commands/kube_credential.h"
#include "commands/prune.h"
#include "commands/ps.h"
#include "commands/refresh.h"
#include "commands/run.h"
#include "commands/session.h"
#include "commands/ssl.h"
#include "commands/switch.h"
#include "commands/token_login.h"
#include "commands/wait.h"
#include "iam/api.h"
#include "notify/listener.h"
#include "platform/child_process.h"
#include "platform/stdin_line.h"
#include "provisioner/api.h"
#include "term/prompt.h"

namespace quill::app {
namespace {

// True iff the command was asked to answer with JSON (-o json).
bool json_output(const cli::Commands& command) {
  return std::visit(
      [](const auto& options) {
        if constexpr (requires { options.output; }) {
          return options.output == cli::OutputFormat::kJson;
        } else {
          return false;
        }
      },
      command);
}

// True iff standard output carries the command's answer alone, so that its
// lines go to standard error.
bool answer_alone(const cli::CLI& cli) {
  switch (cli.row->standard_output) {
    case cli::StandardOutput::kLines:
      return false;
    case cli::StandardOutput::kJsonWhenAsked:
      return json_output(cli.command);
    case cli::StandardOutput::kAnswer:
      return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<int> main_task(std::vector<std::string> args) {
  // run's guardian: an internal mode, not a command of the grammar.
  if (args.size() >= 2 && args[1] == platform::kGuardianMode)
    co_return co_await commands::guardian_main(args);
  auto parsed = cli::parse_command_line(args);
  if (!parsed) co_return parsed.error().status;
  cli::Commands& command = parsed->command;
  const cli::CommandRow& row = *parsed->row;

  // The one context of the run, made of the process's own seams: its
  // console, the terminal's prompts, the services as the environment
  // configures them, the user's files, the system's clock, the process's
  // environment and standard input, the notification channel and real
  // child processes.
  commands::CommandContext context{
      {base::console(), base::system_files(), base::system_clock(), base::process_environment()},
      term::prompter(),
      provisioner::get_configuration_without_auth(base::process_environment()),
      iam::get_configuration_without_auth(base::process_environment()),
      platform::standard_input(),
      notify::notification_listener(),
      platform::child_process_launcher()};
  if (answer_alone(*parsed)) context.console.keep_lines_off_stdout();

  // What a command checks before anything is asked of the services.
  const int prepared =
      std::visit([&](const auto& options) { return prepare(context, options); }, command);
  if (prepared != base::kSuccessStatus) co_return prepared;

  commands::Session session;
  if (row.session == cli::SessionUse::kValidated) {
    auto opened = co_await open_session(context);
    if (!opened) co_return row.session_failure_status;
    session = std::move(opened).value();
  }

  // One execute() per alternative: std::visit does not compile while one is
  // missing.
  co_return co_await std::visit(
      [&](auto& options) { return execute(context, std::move(options), std::move(session)); },
      command);
}

}  // namespace quill::app
