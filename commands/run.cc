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

namespace quill::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;

// Fetches the cluster's kubeconfig into `file` (replaced atomically,
// owner-only) and returns its expires_at.
asio::awaitable<base::Expected<std::string, FetchError>> fetch_kubeconfig(
    const net::Configuration& configuration, base::Files& files, const std::string& cluster_id,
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
  return base::displayable(out + "'");
}

// The command's argv as run's line shows it: each word as it is when that is
// plain, else in its quoted form, so nothing in it can act on the terminal.
std::string shown_command(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& word : argv) {
    if (!out.empty()) out += ' ';
    const bool plain = !word.empty() && base::displayable(word) == word &&
                       word.find_first_of(" \t\"'\\") == std::string::npos;
    out += plain ? word : base::quoted(word);
  }
  return out;
}

// Everything that must go once the command is done, in the order it goes.
struct Teardown {
  base::Console& console;
  base::Files& files;
  const net::Configuration& configuration;
  std::string cluster_id;
  bool keep = false;
  std::optional<fs::path> directory;
  RunGuardian* guardian = nullptr;

  // Deletes the cluster (unless kept) and the private directory; returns
  // `status`, or 125 when the deletion failed after a command that succeeded.
  asio::awaitable<int> run(int status) {
    if (directory) files.remove_all(*directory);
    const bool done = keep ? say_kept() : co_await delete_cluster();
    co_return done || status != base::kSuccessStatus ? status : base::kRunFailureStatus;
  }

  bool say_kept() {
    console.out("📌 Cluster " + base::displayable(cluster_id) + " is kept (--keep)");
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
    console.out("🗑️ Cluster " + base::displayable(cluster_id) + " deleted");
    if (guardian) guardian->deleted();
    co_return true;
  }
};

// Receives the next interruption, or nothing when cancelled.
asio::awaitable<std::optional<platform::Interruption>> next_interruption(
    platform::InterruptionChannel& channel) {
  auto [error, kind] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return kind;
}

// While one step lasts: the first interruption is kept in `*interrupted`
// and said on standard error with what follows; `then` runs after it.
asio::awaitable<void> note_interruption(std::shared_ptr<platform::InterruptionChannel> channel,
                                        base::Console* console, std::string what_follows,
                                        std::optional<platform::Interruption>* interrupted,
                                        std::function<void()> then) {
  std::optional<platform::Interruption> kind = co_await next_interruption(*channel);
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
std::optional<platform::Interruption> pending_interruption(platform::InterruptionChannel& channel) {
  std::optional<platform::Interruption> pending;
  channel.try_receive([&](error_code error, platform::Interruption kind) {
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
  state::KubeconfigOptions unused;
  int status = co_await finish_wait(context, std::move(outcome), no_fetch, unused);
  co_return status == base::kTimedOutStatus ? status : base::kRunFailureStatus;
}

std::string start_failure_text(const platform::ChildStartError& error) {
  switch (error.kind) {
    case platform::ChildStartError::Kind::kNotFound:
      return "command not found";
    case platform::ChildStartError::Kind::kNotExecutable:
      return "not executable: " + base::os_error_text(error.number);
    case platform::ChildStartError::Kind::kSystem:
      break;
  }
  return base::os_error_text(error.number);
}

int start_failure_status(const platform::ChildStartError& error) {
  switch (error.kind) {
    case platform::ChildStartError::Kind::kNotFound:
      return 127;
    case platform::ChildStartError::Kind::kNotExecutable:
      return 126;
    case platform::ChildStartError::Kind::kSystem:
      break;
  }
  return base::kRunFailureStatus;
}

// Says why `name` cannot run; returns the status that tells it (127, 126 or
// 125).
int start_failure(base::Console& console, const std::string& name,
                  const platform::ChildStartError& error) {
  console.out("❌ " + base::displayable(name) + ": " + start_failure_text(error));
  return start_failure_status(error);
}

// The line that says how the command ended.
std::string ending_line(int status, const std::optional<std::string>& signal) {
  if (signal)
    return "⏹️ Command ended by " + *signal + " (status " + std::to_string(status) + ")";
  return "⏹️ Command ended with status " + std::to_string(status);
}

// One run in its two phases: the wait phase (creation, the wait for ready,
// the private kubeconfig) and the run phase (COMMAND under the guardian, its
// supervision, the teardown). Interruptions arrive on `interruptions_` all
// along; the first one is kept in `interrupted_`. Once the service has
// answered the creation, every way out goes through the teardown.
class Run {
 public:
  Run(CommandContext& context, const cli::RunOptions& options, const std::string& token,
      const iam::models::ValidateApiTokenResponse& validation,
      const RunGuardian::Starter& start_guardian,
      std::shared_ptr<platform::InterruptionChannel> interruptions, asio::any_io_executor executor)
      : context_(context),
        console_(context.console),
        configuration_(context.provisioner),
        options_(options),
        token_(token),
        validation_(validation),
        start_guardian_(start_guardian),
        interruptions_(std::move(interruptions)),
        executor_(std::move(executor)) {}

  // Creates the cluster, waits until it is ready and fetches its kubeconfig.
  // Returns nothing when COMMAND may start; else the run's status, after
  // the teardown once there is a cluster.
  asio::awaitable<std::optional<int>> wait_phase() {
    if (!co_await create_cluster()) {
      co_return interrupted_ ? interrupted_status(*interrupted_) : base::kRunFailureStatus;
    }
    guard_cluster();
    // From here on the cluster is deleted whatever happens.
    if (interrupted_before_start())
      co_return co_await teardown_->run(interrupted_status(*interrupted_));
    if (std::optional<int> status = co_await wait_until_ready()) {
      co_return co_await teardown_->run(*status);
    }
    if (!co_await private_kubeconfig()) co_return co_await teardown_->run(base::kRunFailureStatus);
    // An interruption while fetching: nothing is started.
    if (interrupted_before_start())
      co_return co_await teardown_->run(interrupted_status(*interrupted_));
    co_return std::nullopt;
  }

  // After wait_phase(): starts COMMAND, supervises it until it ends and
  // tears down. Returns the run's status.
  asio::awaitable<int> run_phase() {
    auto started = start_command();
    if (!started) {
      const int status = start_failure(console_, options_.command.front(), started.error());
      co_return co_await teardown_->run(status);
    }
    platform::Program& program = **started;
    SupervisedChild child(program, executor_, platform::worker_executor());
    SteadySupervisionClock clock(executor_, context_.clock);
    const KubeconfigRenewal renew = renewal();
    int status = co_await supervise(
        console_, child, *interruptions_, clock, renew,
        renewal_delay(expires_at_, context_.clock.seconds_since_epoch()), interrupted_);
    console_.err(ending_line(status, program.ending_signal()));
    if (interrupted_) status = interrupted_status(*interrupted_);
    co_return co_await teardown_->run(status);
  }

 private:
  // Asks for the cluster. An interruption meanwhile ends nothing at once:
  // the creation is let finish, so that the cluster it answers can be
  // deleted. True once the service answered with a cluster (`cluster_id_`);
  // else its line is said.
  asio::awaitable<bool> create_cluster() {
    asio::cancellation_signal stop_noting;
    // Named: see report_outcome().
    std::string once_answered = "the cluster is deleted once its creation is answered";
    std::function<void()> nothing_more;
    asio::co_spawn(
        executor_,
        note_interruption(interruptions_, &console_, once_answered, &interrupted_, nothing_more),
        asio::bind_cancellation_slot(stop_noting.slot(), asio::detached));
    auto result = co_await provisioner::provisioner_create_cluster(
        configuration_, creation_request(options_.create));
    co_await stop_watching(stop_noting);
    if (!result.ok()) {
      console_.out(result.error().debug());
      co_return false;
    }
    cluster_id_ = result.value().identifier;
    console_.out(result.value().debug());
    co_return true;
  }

  // Starts the cluster's guardian and the teardown that deletes it.
  void guard_cluster() {
    guardian_.emplace(
        RunGuardian::start(console_, configuration_, token_, cluster_id_, start_guardian_));
    teardown_.emplace(Teardown{console_, context_.files, configuration_, cluster_id_, options_.keep,
                               std::nullopt, &*guardian_});
  }

  // True once an interruption came. One that came while no step watched is
  // said now, as the reason the command is not started.
  bool interrupted_before_start() {
    if (auto pending = pending_interruption(*interruptions_); pending && !interrupted_) {
      console_.err("⚠️ " + interruption_name(*pending) + ": the command is not started");
      interrupted_ = pending;
    }
    return interrupted_.has_value();
  }

  // Waits for ready, as create does, an interruption ending the wait too.
  // Returns nothing once the cluster is created; else the status to tear
  // down with.
  asio::awaitable<std::optional<int>> wait_until_ready() {
    auto end = std::make_shared<notify::EndChannel>(executor_, 1);
    asio::cancellation_signal stop_forwarding;
    std::string wait_given_up = "the wait for the cluster is given up";
    std::function<void()> end_the_wait = [end] {
      end->async_send(error_code{}, notify::WaitError::kInterrupted, [](error_code) {});
    };
    asio::co_spawn(
        executor_,
        note_interruption(interruptions_, &console_, wait_given_up, &interrupted_, end_the_wait),
        asio::bind_cancellation_slot(stop_forwarding.slot(), asio::detached));
    notify::ListenOptions listen_options;
    listen_options.end = end;
    listen_options.watch_ctrl_c = false;
    if (options_.create.timeout) {
      listen_options.timeout = std::chrono::seconds(options_.create.timeout->seconds);
    }
    notify::WaitOutcome outcome = co_await context_.waiter.wait(console_, validation_, cluster_id_,
                                                                token_, std::move(listen_options));
    co_await stop_watching(stop_forwarding);
    co_return co_await not_ready_status(std::move(outcome));
  }

  // The status of a wait that ended other than in a created cluster, after
  // its lines; nothing for a created cluster.
  asio::awaitable<std::optional<int>> not_ready_status(notify::WaitOutcome outcome) {
    if (outcome && outcome->kind == notify::EventKind::kClusterCreated) co_return std::nullopt;
    if (!outcome && outcome.error().kind == notify::WaitError::kTimedOut) {
      console_.out(not_ready_line(cluster_id_, *options_.create.timeout));
      co_return base::kTimedOutStatus;
    }
    if (!outcome && outcome.error().kind == notify::WaitError::kInterrupted) {
      co_return interrupted_status(interrupted_.value_or(platform::Interruption::kInterrupt));
    }
    co_return co_await report_outcome(context_, std::move(outcome));
  }

  // The private directory (told to the guardian, removed by the teardown)
  // and the kubeconfig in it. False after its line when either is not had.
  asio::awaitable<bool> private_kubeconfig() {
    auto made = context_.files.make_private_directory("quillctl-run-");
    if (!made) {
      console_.out("❌ Cannot make a private directory for the kubeconfig: " +
                   failure_text(made.error()));
      co_return false;
    }
    teardown_->directory = *made;
    guardian_->directory(*teardown_->directory);
    file_ = *teardown_->directory / "kubeconfig";
    auto fetched = co_await fetch_kubeconfig(configuration_, context_.files, cluster_id_, file_);
    if (!fetched) {
      console_.out("❌ Could not get the kubeconfig file: " +
                   base::displayable(fetched.error().message));
      co_return false;
    }
    expires_at_ = std::move(*fetched);
    co_return true;
  }

  // Starts COMMAND against the private kubeconfig.
  base::Expected<std::unique_ptr<platform::Program>, platform::ChildStartError> start_command() {
    // The command gets the cluster, not the account: no session token.
    console_.err("▶️ Running " + shown_command(options_.command));
    // The guardian knows the command's group before the command runs, so a
    // kill of ours at any moment leaves no command behind.
    return context_.launcher.start(options_.command,
                                   {{"KUBECONFIG", file_.string()},
                                    {"QUILLFEN_CLUSTER_ID", cluster_id_},
                                    {"QUILLFEN_CLUSTER_NAME", options_.create.name},
                                    {"QUILLCTL_SESSION_TOKEN", std::nullopt}},
                                   [this](std::int64_t group) { guardian_->command_group(group); });
  }

  // How the private kubeconfig is fetched again while the command runs.
  KubeconfigRenewal renewal() const {
    // Copies (the files are the program's own): a renewal under way when the
    // command ends finishes on its own, after this run is gone.
    base::Files* files = &context_.files;
    return [configuration = context_.provisioner, files, cluster_id = cluster_id_, file = file_] {
      return fetch_kubeconfig(configuration, *files, cluster_id, file);
    };
  }

  CommandContext& context_;
  base::Console& console_;
  const net::Configuration& configuration_;
  const cli::RunOptions& options_;
  const std::string& token_;
  const iam::models::ValidateApiTokenResponse& validation_;
  const RunGuardian::Starter& start_guardian_;
  const std::shared_ptr<platform::InterruptionChannel> interruptions_;
  const asio::any_io_executor executor_;
  std::optional<platform::Interruption> interrupted_;
  std::string cluster_id_;
  std::optional<RunGuardian> guardian_;
  std::optional<Teardown> teardown_;
  fs::path file_;           // the private kubeconfig
  std::string expires_at_;  // its expiry, as fetched
};

}  // namespace

int prepare(CommandContext& context, const cli::RunOptions& options) {
  platform::ignore_broken_pipes();
  auto found = context.launcher.find(options.command.front());
  if (found) return base::kSuccessStatus;
  return start_failure(context.console, options.command.front(), found.error());
}

asio::awaitable<int> run_command(CommandContext& context, cli::RunOptions options,
                                 std::string token,
                                 iam::models::ValidateApiTokenResponse validation, RunSeams seams) {
  auto executor = co_await asio::this_coro::executor;
  // Interruptions are watched from the creation request on.
  auto interruptions = std::make_shared<platform::InterruptionChannel>(executor, 4);
  if (!seams.watch_interruptions) {
    seams.watch_interruptions = [](std::shared_ptr<platform::InterruptionChannel> channel) {
      return watch_interruptions(platform::worker_executor(), std::move(channel));
    };
  }
  if (!seams.start_guardian) seams.start_guardian = platform::start_guardian_process;
  std::unique_ptr<platform::InterruptionWatcher> watcher = seams.watch_interruptions(interruptions);
  // The run, its link to the guardian among it, ends before the watcher.
  Run run(context, options, token, validation, seams.start_guardian, interruptions, executor);
  if (std::optional<int> status = co_await run.wait_phase()) co_return *status;
  co_return co_await run.run_phase();
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::RunOptions options,
                                    Session session) {
  context.console.out("Creating cluster with name: " + options.create.name);
  return run_command(context, std::move(options), std::move(session.token),
                     std::move(session.validation));
}

}  // namespace quill::commands
