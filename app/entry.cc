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

namespace quill {
namespace {

// True iff the command was asked to answer with JSON (-o json).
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

// True iff standard output carries the command's answer alone, so that its
// lines go to standard error.
bool answer_alone(const CLI& cli) {
  switch (cli.row->standard_output) {
    case StandardOutput::kLines:
      return false;
    case StandardOutput::kJsonWhenAsked:
      return json_output(cli.command);
    case StandardOutput::kAnswer:
      return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<int> main_task(std::vector<std::string> args) {
  // run's guardian: an internal mode, not a command of the grammar.
  if (args.size() >= 2 && args[1] == kGuardianMode) co_return co_await guardian_main(args);
  auto parsed = parse_command_line(args);
  if (!parsed) co_return parsed.error().status;
  Commands& command = parsed->command;
  const CommandRow& row = *parsed->row;

  // The one context of the run, made of the process's own seams: its
  // console, the terminal's prompts, the services as the environment
  // configures them, the user's files, the system's clock, the process's
  // environment and standard input, the notification channel and real
  // child processes.
  CommandContext context{{console(), system_files(), system_clock(), process_environment()},
                         prompter(),
                         provisioner::get_configuration_without_auth(process_environment()),
                         iam::get_configuration_without_auth(process_environment()),
                         standard_input(),
                         notification_listener(),
                         child_process_launcher()};
  if (answer_alone(*parsed)) context.console.keep_lines_off_stdout();

  // What a command checks before anything is asked of the services.
  const int prepared =
      std::visit([&](const auto& options) { return prepare(context, options); }, command);
  if (prepared != kSuccessStatus) co_return prepared;

  Session session;
  if (row.session == SessionUse::kValidated) {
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

}  // namespace quill
