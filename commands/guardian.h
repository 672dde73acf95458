// run's guardian: a helper process that outlives a run that was killed or
// crashed and cleans up after it. run tells it, as it goes, the cluster and
// how to delete it, the private directory and the command's process group,
// and at the end that the cluster was deleted or kept. When run's channel
// closes without that final word, the guardian ends the command's group,
// deletes the cluster (trying again for a while when the service cannot be
// reached), removes the private directory and logs each step to
// ~/.quillfen/guardian.log. The process side lives in platform/guardian_process.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/expected.h"
#include "base/files.h"
#include "net/frame.h"
#include "platform/guardian_process.h"
#include "provisioner/api.h"

namespace quill::commands {

/// How long the guardian goes on trying to delete the cluster after its
/// first attempt.
inline constexpr std::chrono::seconds kGuardianRetryWindow{120};

/// How long the command's group has to end after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kGuardianGrace{2000};

/// The guardian's log is kept under this size (its oldest lines go first).
inline constexpr std::size_t kGuardianLogLimit = std::size_t{1} << 20;

/// What run told its guardian.
struct GuardianInstructions {
  std::string service;  ///< The provisioning service's base path.
  std::string token;    ///< The session token.
  std::string cluster;  ///< The cluster's identifier; empty: run told nothing.
  std::optional<std::filesystem::path> directory;  ///< run's private directory.
  std::optional<std::int64_t> group;      ///< The command's process group (Windows: process id).
  std::optional<std::string> final_word;  ///< "deleted" or "kept".
};

/// One record of the channel as run writes it: "{key} {length}\n{value}\n".
std::string guardian_record(std::string_view key, std::string_view value);

/// Reads the records of `received`. An incomplete or malformed tail (run
/// ended while writing) is left out, and so are unknown keys.
GuardianInstructions read_guardian_instructions(std::string_view received);

/// How one deletion attempt went, as the guardian acts on it.
enum class DeletionOutcome {
  kDeleted,  ///< The service accepted the deletion.
  kGone,     ///< 404 or 410: there is nothing left to delete.
  kRetry,    ///< No answer, or a 5xx (or 408, 429): worth another try.
  kRefused,  ///< Any other answer: another try would get the same.
};

/// The outcome of a deletion attempt's result.
DeletionOutcome classify_deletion(
    const base::Expected<std::string, net::ServiceError<provisioner::OperationError>>& result);

/// How long after the first attempt's start, `elapsed` ago, the guardian
/// waits before the attempt that follows its `failures`-th failure: 1 s,
/// then twice as long each time, at most 20 s; nothing when that attempt
/// would start past kGuardianRetryWindow.
std::optional<std::chrono::seconds> next_retry(int failures, std::chrono::seconds elapsed);

/// What the guardian does to the world. Abstract so tests can fake it.
class GuardianEffects {
 public:
  virtual ~GuardianEffects() = default;
  /// Ends the process group `group` (kGuardianGrace); what was done, for the log.
  virtual std::string end_group(std::int64_t group) = 0;
  /// One deletion attempt, given at most `limit`: its outcome and its text
  /// for the log (never the token).
  virtual boost::asio::awaitable<std::pair<DeletionOutcome, std::string>> delete_cluster(
      std::chrono::seconds limit) = 0;
  /// Waits `delay`.
  virtual boost::asio::awaitable<void> sleep(std::chrono::seconds delay) = 0;
  /// The time since the first deletion attempt started.
  virtual std::chrono::seconds elapsed() = 0;
  /// Removes `directory` and what it holds; false when there was none.
  virtual bool remove_directory(const std::filesystem::path& directory) = 0;
  /// Appends one line to the log.
  virtual void log(const std::string& line) = 0;
};

/// Acts on `instructions`: nothing once run said its final word (or said
/// nothing at all); otherwise ends the command's group, deletes the cluster
/// (trying again as next_retry() says), removes the private directory, one
/// log line per step. Returns true iff nothing is left to delete.
boost::asio::awaitable<bool> guard(const GuardianInstructions& instructions,
                                   GuardianEffects& effects);

/// Appends `line` to ~/.quillfen/guardian.log in `files` (owner-only, in the
/// folder rules of the credential files), dropping its oldest lines when it
/// would reach kGuardianLogLimit. Failures are silent: there is nobody to
/// tell.
void append_guardian_log(base::Files& files, std::string_view line);

/// The guardian's whole life (`quillctl __guardian`, the process
/// arguments `args`): reads run's channel until it closes, then guard()
/// against the real world; as the relay (`quillctl __guardian relay`) only
/// starts the guardian. Returns the process's status.
boost::asio::awaitable<int> guardian_main(const std::vector<std::string>& args);

/// The variables (NAME, value) of `lookup` that the guardian gets: the
/// home directory's, proxy and TLS settings, and what the platform needs.
std::vector<std::pair<std::string, std::string>> guardian_environment(
    const std::function<const char*(const char*)>& lookup);

/// run's link to its guardian. Each call tells the guardian one thing;
/// none does anything when no guardian runs.
class RunGuardian {
 public:
  RunGuardian() = default;
  explicit RunGuardian(std::unique_ptr<platform::GuardianChannel> channel)
      : channel_(std::move(channel)) {}

  /// How a guardian process is started: start_guardian_process(), or a
  /// fake in tests.
  using Starter = std::function<base::Expected<std::unique_ptr<platform::GuardianChannel>,
                                               platform::GuardianStartError>(
      const std::vector<std::pair<std::string, std::string>>& environment, std::string_view first)>;

  /// Starts the guardian of `cluster` and tells it how to delete it
  /// (`provisioner`'s base path and `token`). When it cannot: one line on
  /// standard error, and a link that does nothing.
  static RunGuardian start(base::Console& console, const net::Configuration& provisioner,
                           const std::string& token, const std::string& cluster,
                           const Starter& starter = platform::start_guardian_process);

  /// The private directory run made.
  void directory(const std::filesystem::path& directory);
  /// The process group (Windows: the process id) of the command.
  void command_group(std::int64_t group);
  /// The cluster was deleted: the guardian ends, doing nothing.
  void deleted() { final_word("deleted"); }
  /// The cluster is kept: the guardian ends, doing nothing.
  void kept() { final_word("kept"); }

 private:
  void final_word(std::string_view word);
  void send(std::string_view key, std::string_view value);
  std::unique_ptr<platform::GuardianChannel> channel_;
};

}  // namespace quill::commands
