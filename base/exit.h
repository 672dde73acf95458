// How a run ends. Commands and the steps below them return outcomes (a value,
// an …Error, a status); only the entry (app/) and main turn one into the
// process's exit status. These are the statuses a command can end with.
#pragma once

#include <string_view>

namespace quill::base {

class Console;

/// The command did what was asked.
inline constexpr int kSuccessStatus = 0;

/// It did not (the reason has been printed).
inline constexpr int kFailureStatus = 1;

/// The command line was wrong.
inline constexpr int kUsageStatus = 2;

/// Status of a fatal stop.
inline constexpr int kFatalStatus = 101;

/// Status after Ctrl+C ended a wait, as the shell reports an interrupted command.
inline constexpr int kInterruptedStatus = 130;

/// Status when a wait's --timeout passed, as timeout(1) reports it.
inline constexpr int kTimedOutStatus = 124;

/// run's own failures (no cluster, no kubeconfig, a deletion that failed
/// after its command succeeded), told apart from any status of its
/// command's as GNU timeout and docker run do.
inline constexpr int kRunFailureStatus = 125;

/// A failure that has been reported to the user already; the command ends
/// with `status`.
struct ReportedError {
  int status = kFailureStatus;
};

/// The fatal stop: prints "{message}" or "{message}: {cause}" on the standard
/// error of `console` and returns kFatalStatus, for the command to end with.
[[nodiscard]] int fatal_stop(Console& console, std::string_view message);
[[nodiscard]] int fatal_stop(Console& console, std::string_view message, std::string_view cause);

}  // namespace quill::base
