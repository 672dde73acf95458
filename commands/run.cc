#include "commands/run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/env.h"
#include "base/exit.h"
#include "base/files.h"
#include "base/text_forms.h"
#include "commands/awaited.h"
#include "commands/create.h"
#include "commands/guardian.h"
#include "commands/run_supervision.h"
#include "notify/listener.h"
#include "platform/child_process.h"
#include "platform/interruptions.h"
#include "platform/runtime.h"
#include "provisioner/api.h"

namespace quill {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;

// Fetches the cluster's kubeconfig into `file` (replaced atomically,
// owner-only) and returns its expires_at.
asio::awaitable<Expected<std::string, FetchError>> fetch_kubeconfig(
    const clients::Configuration& configuration, Files& files, const std::string& cluster_id,
    const fs::path& file) {
  auto fetched =
      co_await provisioner::temp_kubeconfig_handler_get_temp_kubeconfig(configuration, cluster_id);
  if (!fetched) co_return FetchError{fetched.error().display()};
  if (auto written = files.replace(file, fetched->kubeconfig); !written) {
    co_return FetchError{file.string() + ": " + failure_text(written.error())};
  }
  co_return std::move(fetched->expires_at);
}

// `id` as a shell reads it back: as it is when it holds nothing a shell
// would take apart, else between single quotes; shown safely either way.
std::string shell_word(std::string_view id) {
  const bool plain = !id.empty() && id.find_first_not_of(
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-_.:/@%+=,") == std::string_view::npos;
  if (plain) return std::string(id);
  std::string out = "'";
  for (char c : id) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return displayable(out + "'");
}

// The command's argv as run's line shows it: each word as it is when that is
// plain, else in its quoted form, so nothing in it can act on the terminal.
std::string shown_command(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& word : argv) {
    if (!out.empty()) out += ' ';
    const bool plain = !word.empty() && displayable(word) == word &&
                       word.find_first_of(" \t\"'\\") == std::string::npos;
    out += plain ? word : quill::quoted(word);
  }
  return out;
}

// Everything that must go once the command is done, in the order it goes.
struct Teardown {
  Console& console;
  Files& files;
  const clients::Configuration& configuration;
  std::string cluster_id;
  bool keep = false;
  std::optional<fs::path> directory;
  RunGuardian* guardian = nullptr;

  // Deletes the cluster (unless kept) and the private directory; returns
  // `status`, or 125 when the deletion failed after a command that succeeded.
  asio::awaitable<int> run(int status) {
    if (directory) files.remove_all(*directory);
    const bool done = keep ? say_kept() : co_await delete_cluster();
    co_return done || status != kSuccessStatus ? status : kRunFailureStatus;
  }

  bool say_kept() {
    console.out("📌 Cluster " + displayable(cluster_id) + " is kept (--keep)");
    if (guardian) guardian->kept();
    return true;
  }

  // True once the service took the deletion; else says how to delete by hand.
  asio::awaitable<bool> delete_cluster() {
    auto deleted =
        co_await provisioner::provisioner_delete_cluster_by_identifier(configuration, cluster_id);
    if (!deleted.ok()) {
      console.out("❌ Error deleting cluster: " + deleted.error().debug());
      console.out("💡 Delete it by hand: quillctl delete --uuid " + shell_word(cluster_id));
      co_return false;
    }
    console.out("🗑️ Cluster " + displayable(cluster_id) + " deleted");
    if (guardian) guardian->deleted();
    co_return true;
  }
};

// Receives the next interruption, or nothing when cancelled.
asio::awaitable<std::optional<Interruption>> next_interruption(InterruptionChannel& channel) {
  auto [error, kind] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return kind;
}

// While one step lasts: the first interruption is kept in `*interrupted`
// and said on standard error with what follows; `then` runs after it.
asio::awaitable<void> note_interruption(std::shared_ptr<InterruptionChannel> channel,
                                        Console* console, std::string what_follows,
                                        std::optional<Interruption>* interrupted,
                                        std::function<void()> then) {
  std::optional<Interruption> kind = co_await next_interruption(*channel);
  if (!kind) co_return;
  *interrupted = kind;
  console->err("⚠️ " + interruption_name(*kind) + ": " + what_follows);
  if (then) then();
}

// Ends a note_interruption(): one that has received an interruption already
// has noted it once this returns; any later one stays on the channel.
asio::awaitable<void> stop_watching(asio::cancellation_signal& stop) {
  stop.emit(asio::cancellation_type::terminal);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// An interruption that came in a step nobody watched, if any.
std::optional<Interruption> pending_interruption(InterruptionChannel& channel) {
  std::optional<Interruption> pending;
  channel.try_receive([&](error_code error, Interruption kind) {
    if (!error) pending = kind;
  });
  return pending;
}

// finish_wait() for an outcome other than a created cluster: its lines and
// status (125 for what quillctl could not do, 124 for a timeout).
asio::awaitable<int> report_outcome(CommandContext& context, notify::WaitOutcome outcome) {
  // Named, not `{}`: GCC 12 mishandles a braced temporary bound to a
  // coroutine's by-value parameter (its string is later freed wrongly).
  const KubeconfigFetch no_fetch;
  KubeconfigOptions unused;
  int status = co_await finish_wait(context, std::move(outcome), no_fetch, unused);
  co_return status == kTimedOutStatus ? status : kRunFailureStatus;
}

std::string start_failure_text(const ChildStartError& error) {
  switch (error.kind) {
    case ChildStartError::Kind::kNotFound:
      return "command not found";
    case ChildStartError::Kind::kNotExecutable:
      return "not executable: " + os_error_text(error.number);
    case ChildStartError::Kind::kSystem:
      break;
  }
  return os_error_text(error.number);
}

int start_failure_status(const ChildStartError& error) {
  switch (error.kind) {
    case ChildStartError::Kind::kNotFound:
      return 127;
    case ChildStartError::Kind::kNotExecutable:
      return 126;
    case ChildStartError::Kind::kSystem:
      break;
  }
  return kRunFailureStatus;
}

// The line that says how the command ended.
std::string ending_line(int status, const std::optional<std::string>& signal) {
  if (signal)
    return "⏹️ Command ended by " + *signal + " (status " + std::to_string(status) + ")";
  return "⏹️ Command ended with status " + std::to_string(status);
}

}  // namespace

int prepare(CommandContext& context, const RunOptions& options) {
  Console& console = context.console;
  ignore_broken_pipes();
  auto found = context.launcher.find(options.command.front());
  if (found) return kSuccessStatus;
  console.out("❌ " + displayable(options.command.front()) + ": " +
              start_failure_text(found.error()));
  return start_failure_status(found.error());
}

asio::awaitable<int> run_command(CommandContext& context, RunOptions options, std::string token,
                                 iam::models::ValidateApiTokenResponse validation, RunSeams seams) {
  Console& console = context.console;
  const clients::Configuration& configuration = context.provisioner;
  auto executor = co_await asio::this_coro::executor;

  // From the creation request on, an interruption ends nothing at once: the
  // creation is let finish, so that the cluster it answers can be deleted.
  auto interruptions = std::make_shared<InterruptionChannel>(executor, 4);
  if (!seams.watch_interruptions) {
    seams.watch_interruptions = [](std::shared_ptr<InterruptionChannel> channel) {
      return watch_interruptions(worker_executor(), std::move(channel));
    };
  }
  std::unique_ptr<InterruptionWatcher> watcher = seams.watch_interruptions(interruptions);
  std::optional<Interruption> interrupted;
  asio::cancellation_signal stop_noting;
  // Named: see report_outcome().
  std::string once_answered = "the cluster is deleted once its creation is answered";
  std::function<void()> nothing_more;
  asio::co_spawn(
      executor,
      note_interruption(interruptions, &console, once_answered, &interrupted, nothing_more),
      asio::bind_cancellation_slot(stop_noting.slot(), asio::detached));
  auto result = co_await provisioner::provisioner_create_cluster(configuration,
                                                                 creation_request(options.create));
  co_await stop_watching(stop_noting);
  if (!result.ok()) {
    console.out(result.error().debug());
    co_return interrupted ? interrupted_status(*interrupted) : kRunFailureStatus;
  }
  const std::string cluster_id = result.value().identifier;
  console.out(result.value().debug());
  if (!seams.start_guardian) seams.start_guardian = start_guardian_process;
  RunGuardian guardian =
      RunGuardian::start(console, configuration, token, cluster_id, seams.start_guardian);

  // From here on the cluster is deleted whatever happens.
  Teardown teardown{console, context.files, configuration, cluster_id, options.keep, std::nullopt};
  teardown.guardian = &guardian;
  if (auto pending = pending_interruption(*interruptions); pending && !interrupted) {
    console.err("⚠️ " + interruption_name(*pending) + ": the command is not started");
    interrupted = pending;
  }
  if (interrupted) co_return co_await teardown.run(interrupted_status(*interrupted));

  // Wait for ready, as create does, an interruption ending the wait too.
  auto end = std::make_shared<notify::EndChannel>(executor, 1);
  asio::cancellation_signal stop_forwarding;
  std::string wait_given_up = "the wait for the cluster is given up";
  std::function<void()> end_the_wait = [end] {
    end->async_send(error_code{}, notify::WaitError::kInterrupted, [](error_code) {});
  };
  asio::co_spawn(
      executor,
      note_interruption(interruptions, &console, wait_given_up, &interrupted, end_the_wait),
      asio::bind_cancellation_slot(stop_forwarding.slot(), asio::detached));
  ListenOptions listen_options;
  listen_options.end = end;
  listen_options.watch_ctrl_c = false;
  if (options.create.timeout) {
    listen_options.timeout = std::chrono::seconds(options.create.timeout->seconds);
  }
  notify::WaitOutcome outcome = co_await context.waiter.wait(console, validation, cluster_id, token,
                                                             std::move(listen_options));
  co_await stop_watching(stop_forwarding);
  if (!outcome) {
    const notify::WaitError& error = outcome.error();
    int status = kRunFailureStatus;
    if (error.kind == notify::WaitError::kTimedOut) {
      console.out(not_ready_line(cluster_id, *options.create.timeout));
      status = kTimedOutStatus;
    } else if (error.kind == notify::WaitError::kInterrupted) {
      status = interrupted_status(interrupted.value_or(Interruption::kInterrupt));
    } else {
      status = co_await report_outcome(context, std::move(outcome));
    }
    co_return co_await teardown.run(status);
  }
  if (outcome->kind != notify::EventKind::kClusterCreated) {
    int status = co_await report_outcome(context, std::move(outcome));
    co_return co_await teardown.run(status);
  }

  // The private kubeconfig.
  auto made = context.files.make_private_directory("quillctl-run-");
  if (!made) {
    console.out("❌ Cannot make a private directory for the kubeconfig: " +
                failure_text(made.error()));
    co_return co_await teardown.run(kRunFailureStatus);
  }
  teardown.directory = *made;
  guardian.directory(*teardown.directory);
  const fs::path file = *teardown.directory / "kubeconfig";
  auto fetched = co_await fetch_kubeconfig(configuration, context.files, cluster_id, file);
  if (!fetched) {
    console.out("❌ Could not get the kubeconfig file: " + displayable(fetched.error().message));
    co_return co_await teardown.run(kRunFailureStatus);
  }
  // An interruption while fetching: nothing is started.
  if (auto pending = pending_interruption(*interruptions); pending && !interrupted) {
    console.err("⚠️ " + interruption_name(*pending) + ": the command is not started");
    interrupted = pending;
  }
  if (interrupted) co_return co_await teardown.run(interrupted_status(*interrupted));

  // The command gets the cluster, not the account: no session token.
  console.err("▶️ Running " + shown_command(options.command));
  // The guardian knows the command's group before the command runs, so a
  // kill of ours at any moment leaves no command behind.
  auto started =
      context.launcher.start(options.command,
                             {{"KUBECONFIG", file.string()},
                              {"QUILLFEN_CLUSTER_ID", cluster_id},
                              {"QUILLFEN_CLUSTER_NAME", options.create.name},
                              {"QUILLCTL_SESSION_TOKEN", std::nullopt}},
                             [&guardian](std::int64_t group) { guardian.command_group(group); });
  if (!started) {
    console.out("❌ " + displayable(options.command.front()) + ": " +
                start_failure_text(started.error()));
    co_return co_await teardown.run(start_failure_status(started.error()));
  }
  Program& program = **started;
  SupervisedChild child(program, executor, worker_executor());
  SteadySupervisionClock clock(executor, context.clock);
  // Copies (the files are the program's own): a renewal under way when the
  // command ends finishes on its own, after this frame is gone.
  Files* files = &context.files;
  const KubeconfigRenewal renew = [configuration = context.provisioner, files, cluster_id, file] {
    return fetch_kubeconfig(configuration, *files, cluster_id, file);
  };
  int status =
      co_await supervise(console, child, *interruptions, clock, renew,
                         renewal_delay(*fetched, context.clock.seconds_since_epoch()), interrupted);
  console.err(ending_line(status, program.ending_signal()));
  if (interrupted) status = interrupted_status(*interrupted);
  co_return co_await teardown.run(status);
}

boost::asio::awaitable<int> execute(CommandContext& context, RunOptions options, Session session) {
  context.console.out("Creating cluster with name: " + options.create.name);
  return run_command(context, std::move(options), std::move(session.token),
                     std::move(session.validation));
}

}  // namespace quill
