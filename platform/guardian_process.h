// The process side of run's guardian: a helper started from our own
// executable, outside the job (POSIX: its own session, not our child;
// Windows: broken away from our job object, without a console), that hears
// from run through one channel and acts once that channel closes without a
// final word. Here: starting it, the channel's two ends, and the few things
// it does to processes. What it says and does lives in commands/guardian.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace quill::platform {

/// The argument (after the program's name) that makes our executable a guardian.
inline constexpr std::string_view kGuardianMode = "__guardian";

/// The argument after kGuardianMode of the relay that starts the guardian
/// where a double fork is not to be had (Windows).
inline constexpr std::string_view kGuardianRelay = "relay";

/// Why the guardian could not be started: the step and the system's error.
struct GuardianStartError {
  std::string step;  ///< e.g. "fork", "CreateProcess"
  int number;        ///< The operating system's error number.
};

/// run's end of the channel. Destroying it closes the channel, which tells
/// the guardian that run is gone.
class GuardianChannel {
 public:
  virtual ~GuardianChannel() = default;
  /// Sends `bytes` whole; false when the guardian is gone or the channel
  /// broke. Never raises a signal.
  virtual bool send(std::string_view bytes) = 0;
};

/// Starts our own executable as a guardian, with `environment` (NAME,
/// value) as its whole environment, its standard streams on the null
/// device and nothing else of ours open in it but its end of the channel,
/// which holds `first` already when the guardian starts (so that nothing
/// of it is lost if we are killed at once). Returns run's end of that
/// channel.
base::Expected<std::unique_ptr<GuardianChannel>, GuardianStartError> start_guardian_process(
    const std::vector<std::pair<std::string, std::string>>& environment, std::string_view first);

/// In the relay (`quillctl __guardian relay`): starts the guardian as
/// start_guardian_process() does, handing on our standard input (the
/// channel) and our environment, and returns; the relay then ends, so that
/// the guardian's parent is gone. Only Windows starts a relay.
base::Expected<void, GuardianStartError> relay_guardian_process();

/// The variables the platform needs in every process it starts (Windows:
/// SystemRoot and its kin), whatever else the guardian's environment
/// leaves out.
std::vector<std::string_view> platform_variables();

/// In the guardian: reads what run sent until the channel closes or `limit`
/// bytes have come; false when the channel could not be read at all (this
/// process was not started as a guardian).
bool read_guardian_channel(std::string& received, std::size_t limit);

/// Ends the process group `group` (Windows: the process) that run's command
/// leads: asks it to end, waits up to `grace` for it to be gone, then kills
/// what is left. Returns what was done, for the guardian's log: "gone"
/// (nothing was left), "ended" (it ended when asked) or "killed".
std::string end_process_group(std::int64_t group, std::chrono::milliseconds grace);

/// The id of this process, for the guardian's log.
std::int64_t own_process_id();

}  // namespace quill::platform
