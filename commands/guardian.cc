/*
 * Carries both ends of the link between run and its guardian, and the cleanup that follows when
 * run dies. On run's side, RunGuardian starts the helper and sends length-prefixed records as
 * facts become known. On the helper's side, guardian_main() reads the channel to its end, turns
 * the bytes into GuardianInstructions and hands them to guard(). That function decides the steps
 * and reaches the world only through GuardianEffects, which SystemEffects implements here. A
 * channel that ends without a final word is the signal to clean up, so the final record has to be
 * written before the channel is closed.
 */
#include "commands/guardian.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <exception>

#include "base/clock.h"
#include "base/env.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "state/credential_cache.h"

namespace quill::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;
using DeletionResult = base::Expected<std::string, net::ServiceError<provisioner::OperationError>>;

constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLongestRetry{20};
// More than run ever sends; a channel that says more is not run's.
constexpr std::size_t kChannelLimit = 64 * 1024;

// Accepts the text only if all of it is one number that fits: "", "12x" and an out-of-range value
// give nothing. "-1" does parse, so callers that need a size check the sign themselves.
std::optional<std::int64_t> parse_number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The guardian's effects on the real world: the process group through the
// platform, the deletion through the provisioning service, the log and the
// directory through the user's files.
class SystemEffects : public GuardianEffects {
 public:
  SystemEffects(asio::any_io_executor executor, net::Configuration configuration,
                std::string cluster)
      : executor_(std::move(executor)),
        configuration_(std::make_shared<net::Configuration>(std::move(configuration))),
        cluster_(std::move(cluster)) {}

  std::string end_group(std::int64_t group) override {
    return platform::end_process_group(group, kGuardianGrace);
  }

  asio::awaitable<std::pair<DeletionOutcome, std::string>> delete_cluster(
      std::chrono::seconds limit) override {
    // Set by the first attempt only, so elapsed() measures the whole retry window rather than the
    // latest attempt. The steady clock keeps that window unaffected by changes to the system time.
    if (!started_) started_ = std::chrono::steady_clock::now();
    // The exchange has limits of its own, longer than what is left of the
    // window: past `limit` it is left to finish on its own.
    using Channel = asio::experimental::channel<void(error_code, DeletionResult)>;
    // Room for one result lets the send finish even when nobody is receiving any more, as happens
    // when the answer comes after the timer. The completion handler shares ownership, so the
    // channel outlives this coroutine if it must.
    auto answered = std::make_shared<Channel>(executor_, 1);
    // Spawned separately rather than awaited here, so that running out of time ends the wait and
    // not the exchange. The handler's copy of the configuration pointer keeps the object the
    // request was given alive until the exchange is over. An exception becomes a transport error,
    // which classify_deletion() treats as worth a retry.
    asio::co_spawn(executor_,
                   provisioner::provisioner_delete_cluster_by_identifier(*configuration_, cluster_),
                   [answered, configuration = configuration_](std::exception_ptr error,
                                                              DeletionResult result) {
                     if (error)
                       result = net::ServiceError<provisioner::OperationError>{
                           net::TransportError{"internal error"}};
                     answered->async_send(error_code{}, std::move(result), [](error_code) {});
                   });
    asio::steady_timer timer(executor_, limit);
    // Whichever finishes first cancels the other. If the timer wins, the receive completes with an
    // error, and that error is what marks the attempt as unanswered.
    auto [order, answer_error, result, timer_error] =
        co_await asio::experimental::make_parallel_group(answered->async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (answer_error) {
      co_return std::pair{DeletionOutcome::kRetry,
                          "no answer within " + std::to_string(limit.count()) + " s"};
    }
    DeletionOutcome outcome = classify_deletion(result);
    co_return std::pair{outcome, result ? std::string("accepted") : result.error().display()};
  }

  asio::awaitable<void> sleep(std::chrono::seconds delay) override {
    asio::steady_timer timer(executor_, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Zero until the first attempt starts, so that guard() gives that attempt the full window and
  // the time spent ending the process group does not count against it.
  std::chrono::seconds elapsed() override {
    if (!started_) return std::chrono::seconds(0);
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            *started_);
  }

  bool remove_directory(const fs::path& directory) override {
    base::Files& files = base::system_files();
    // Checked before removing, because the return value picks between guard()'s "removed" and "was
    // gone already" lines.
    if (!files.exists(directory)) return false;
    files.remove_all(directory);
    return true;
  }

  void log(const std::string& line) override {
    append_guardian_log(base::system_files(),
                        state::format_utc_time(base::system_clock().seconds_since_epoch()) +
                            " guardian " + std::to_string(platform::own_process_id()) + ": " +
                            line);
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<net::Configuration> configuration_;
  std::string cluster_;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

}  // namespace

// The length counts the value's bytes, so a value may hold spaces and newlines without escaping:
// ("end", "kept") becomes "end 4\nkept\n". The key is not escaped and must contain neither.
std::string guardian_record(std::string_view key, std::string_view value) {
  std::string record(key);
  record += ' ';
  record += std::to_string(value.size());
  record += '\n';
  record += value;
  record += '\n';
  return record;
}

// Peels one record at a time off the front and stops at the first that does not parse, keeping
// what was read before it. There is no resynchronising: after a bad length the start of the next
// record is unknown. When a key comes twice, the later value wins.
GuardianInstructions read_guardian_instructions(std::string_view received) {
  GuardianInstructions out;
  while (!received.empty()) {
    auto space = received.find(' ');
    auto newline = received.find('\n');
    if (space == std::string_view::npos || newline == std::string_view::npos || newline < space) {
      break;
    }
    std::string_view key = received.substr(0, space);
    auto length = parse_number(received.substr(space + 1, newline - space - 1));
    if (!length || *length < 0) break;
    const auto size = static_cast<std::size_t>(*length);
    std::string_view rest = received.substr(newline + 1);
    // The closing newline is required, not just the value's bytes. For "end 4\nkept" the rest has
    // 4 bytes where 5 are needed, so the record counts as cut short and the cluster is not taken
    // as kept.
    if (rest.size() < size + 1 || rest[size] != '\n') break;
    std::string value(rest.substr(0, size));
    received = rest.substr(size + 1);
    if (key == "service") {
      out.service = std::move(value);
    } else if (key == "token") {
      out.token = std::move(value);
    } else if (key == "cluster") {
      out.cluster = std::move(value);
    } else if (key == "directory") {
      out.directory = fs::path(value);
    } else if (key == "group") {
      // Only these two words count as final. Any other value is skipped, which leaves final_word
      // empty and the cleanup due.
      if (auto group = parse_number(value)) out.group = *group;
    } else if (key == "end" && (value == "deleted" || value == "kept")) {
      out.final_word = std::move(value);
    }
  }
  return out;
}

DeletionOutcome classify_deletion(const DeletionResult& result) {
  if (result) return DeletionOutcome::kDeleted;
  // A result without a response, such as a failed connection, has no status to read, so it has to
  // be sorted out before response() is called.
  if (!result.error().is_response()) return DeletionOutcome::kRetry;
  const std::uint16_t status = result.error().response().status;
  if (status == 404 || status == 410) return DeletionOutcome::kGone;
  if (status >= 500 || status == 408 || status == 429) return DeletionOutcome::kRetry;
  return DeletionOutcome::kRefused;
}

// Doubles from 1 s once per earlier failure and then caps: the 5th failure gives 16 s, the 6th 32
// s cut to 20 s. The loop stops at the cap, so a large count cannot overflow the delay. The
// window's end is exclusive: with 99 s elapsed a 20 s delay is granted (119), with 100 s it is not
// (120).
std::optional<std::chrono::seconds> next_retry(int failures, std::chrono::seconds elapsed) {
  std::chrono::seconds delay = kFirstRetry;
  for (int i = 1; i < failures && delay < kLongestRetry; ++i)
    delay *= 2;
  delay = std::min(delay, kLongestRetry);
  if (elapsed + delay >= kGuardianRetryWindow) return std::nullopt;
  return delay;
}

// The order is group, cluster, directory. The group is ended first so that the command is stopped
// before its cluster is deleted, and the directory is removed whatever became of the cluster. Both
// arguments are references held across suspensions, so the caller must keep them alive until the
// coroutine finishes. The result speaks of the cluster alone; a directory that was missing does
// not change it.
asio::awaitable<bool> guard(const GuardianInstructions& instructions, GuardianEffects& effects) {
  if (instructions.final_word || instructions.cluster.empty()) co_return true;
  // The identifier and the service's texts come from outside, so they go through displayable()
  // before they reach a log line.
  const std::string cluster = "cluster " + base::displayable(instructions.cluster);
  effects.log("run ended without deleting " + cluster);
  if (instructions.group) {
    std::string done = effects.end_group(*instructions.group);
    effects.log("command's process group " + std::to_string(*instructions.group) + ": " + done);
  }
  bool cleared = false;
  for (int failures = 0;;) {
    // The attempt gets what remains of the window, for example 117 s once 3 s have passed. The
    // floor of 1 s keeps the limit positive if a sleep overruns the window's end.
    const std::chrono::seconds left =
        std::max(std::chrono::seconds(1), kGuardianRetryWindow - effects.elapsed());
    auto [outcome, text] = co_await effects.delete_cluster(left);
    text = base::displayable(text);
    if (outcome == DeletionOutcome::kDeleted) {
      effects.log(cluster + " deleted");
      cleared = true;
      break;
    }
    if (outcome == DeletionOutcome::kGone) {
      effects.log(cluster + " was gone already (" + text + ")");
      cleared = true;
      break;
    }
    if (outcome == DeletionOutcome::kRefused) {
      effects.log("deleting " + cluster + " was refused: " + text);
      break;
    }
    // Counted before the call, since next_retry() expects 1 for the first failure. The time is
    // read afresh because the attempt itself may have used up much of the window.
    std::optional<std::chrono::seconds> delay = next_retry(++failures, effects.elapsed());
    if (!delay) {
      effects.log("gave up deleting " + cluster + ": " + text);
      break;
    }
    effects.log("deleting " + cluster + " failed: " + text + "; trying again in " +
                std::to_string(delay->count()) + " s");
    co_await effects.sleep(*delay);
  }
  if (instructions.directory) {
    const std::string shown = base::displayable(instructions.directory->string());
    effects.log(effects.remove_directory(*instructions.directory) ? "removed " + shown
                                                                  : shown + " was gone already");
  }
  co_return cleared;
}

void append_guardian_log(base::Files& files, std::string_view line) {
  std::optional<fs::path> home = files.home();
  if (!home) return;
  const fs::path dir = *home / ".quillfen";
  if (!files.make_directories(dir)) return;
  const fs::path path = dir / "guardian.log";
  // Guardians of runs killed together write at once: each reads and rewrites
  // the whole log, so one at a time. A lock that cannot be had costs at most
  // a line, and the line is still written.
  auto lock = files.lock(dir / "guardian.log.lock", [] {});
  // Read only after the lock was asked for, otherwise a line another guardian added in the
  // meantime would be overwritten. A log that cannot be read counts as empty.
  std::string content;
  if (auto read = files.read_bytes(path)) content = std::move(*read);
  content.append(line);
  content += '\n';
  if (content.size() >= kGuardianLogLimit) {
    // Down to half the limit, from a line's start.
    std::size_t cut = content.size() - kGuardianLogLimit / 2;
    // Searching from the cut for the next newline drops the line that straddles it, so what stays
    // begins with a whole line and is smaller than half the limit. Halving instead of trimming to
    // the limit means the next lines do not each force another cut. Without a newline after the
    // cut, everything goes.
    std::size_t start = content.find('\n', cut);
    content.erase(0, start == std::string::npos ? content.size() : start + 1);
  }
  (void)files.replace(path, content);
}

// The relay form is recognised first, as it has one argument more than the guardian itself.
// Cleanup starts only after the channel has been read to its end; a read that fails gives the
// usage status and touches nothing.
asio::awaitable<int> guardian_main(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[2] == platform::kGuardianRelay) {
    auto relayed = platform::relay_guardian_process();
    if (relayed) co_return base::kSuccessStatus;
    append_guardian_log(base::system_files(),
                        state::format_utc_time(base::system_clock().seconds_since_epoch()) +
                            " guardian " + std::to_string(platform::own_process_id()) +
                            ": could not start (" + relayed.error().step + ": " +
                            base::os_error_text(relayed.error().number) + ")");
    co_return base::kFailureStatus;
  }
  if (args.size() != 2) co_return base::kUsageStatus;
  std::string received;
  // Nothing else runs yet: reading on this thread holds nothing up.
  if (!platform::read_guardian_channel(received, kChannelLimit)) co_return base::kUsageStatus;
  GuardianInstructions instructions = read_guardian_instructions(received);
  if (instructions.final_word || instructions.cluster.empty()) co_return base::kSuccessStatus;
  net::Configuration configuration =
      provisioner::get_configuration_without_auth(base::process_environment());
  // The service's address comes from run's record and replaces whatever the guardian's own
  // environment led to, so the deletion goes where run's requests went.
  configuration.base_path = instructions.service;
  if (!instructions.token.empty()) {
    configuration = net::with_token(std::move(configuration), instructions.token);
  }
  SystemEffects effects(co_await asio::this_coro::executor, std::move(configuration),
                        instructions.cluster);
  bool cleared = co_await guard(instructions, effects);
  co_return cleared ? base::kSuccessStatus : base::kFailureStatus;
}

std::vector<std::pair<std::string, std::string>> guardian_environment(
    const std::function<const char*(const char*)>& lookup) {
  std::vector<std::string_view> names{"HOME",       "USERPROFILE", "https_proxy",   "HTTPS_PROXY",
                                      "http_proxy", "HTTP_PROXY",  "all_proxy",     "ALL_PROXY",
                                      "no_proxy",   "NO_PROXY",    "SSL_CERT_FILE", "SSL_CERT_DIR"};
  for (std::string_view name : platform::platform_variables())
    names.push_back(name);
  std::vector<std::pair<std::string, std::string>> out;
  // Variables that are not set are left out, while one set to an empty value is passed on. The
  // copy into a string gives lookup() the terminated name it needs, which a string_view does not
  // promise.
  for (std::string_view name : names) {
    const std::string text(name);
    if (const char* value = lookup(text.c_str())) out.emplace_back(text, value);
  }
  return out;
}

RunGuardian RunGuardian::start(base::Console& console, const net::Configuration& provisioner,
                               const std::string& token, const std::string& cluster,
                               const Starter& starter) {
  // Service, token and cluster travel together as the starter's first bytes, so the guardian can
  // delete the cluster even if run dies right after this call.
  auto started = starter(guardian_environment([](const char* name) { return std::getenv(name); }),
                         guardian_record("service", provisioner.base_path) +
                             guardian_record("token", token) + guardian_record("cluster", cluster));
  RunGuardian guardian;
  if (started) {
    guardian.channel_ = std::move(*started);
  } else {
    std::string cause = started.error().step + ": " + base::os_error_text(started.error().number);
    console.err("⚠️ No guardian for cluster " + base::displayable(cluster) + " (" + cause +
                "): if quillctl is killed, the cluster is left to its TTL");
  }
  return guardian;
}

void RunGuardian::directory(const fs::path& directory) {
  // The guardian works in another folder than ours.
  std::error_code error;
  // Resolved here, where the relative path still means what run meant. If that fails nothing is
  // sent, and the guardian leaves the directory alone.
  fs::path absolute = fs::absolute(directory, error);
  if (!error) send("directory", absolute.string());
}

void RunGuardian::command_group(std::int64_t group) {
  send("group", std::to_string(group));
}

// The record must go out before the reset: closing first would look like a crashed run and have
// the cluster deleted.
void RunGuardian::final_word(std::string_view word) {
  send("end", word);
  // Closed at once: the guardian has heard all it needs.
  channel_.reset();
}

void RunGuardian::send(std::string_view key, std::string_view value) {
  // One failed send drops the channel for good, which turns every later call into a no-op. A link
  // whose guardian never started takes the same path.
  if (channel_ && !channel_->send(guardian_record(key, value))) channel_.reset();
}

}  // namespace quill::commands
