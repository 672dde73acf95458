// Ending the process from deep inside a command. A command that must stop
// with a status throws ExitRequest; it unwinds to main, which flushes and
// returns the status. Tests catch it to check the status in-process.
#pragma once

#include <string_view>

namespace quill {

/// Thrown to end the process with `status`. Carries nothing else: whatever
/// should be printed has been printed before.
struct ExitRequest {
  int status;
};

/// Ends the process with `status` (throws ExitRequest).
[[noreturn]] void exit_process(int status);

/// The fatal stop: prints "{message}" or "{message}: {cause}" on standard
/// error and ends the process with status 101.
[[noreturn]] void fatal_stop(std::string_view message);
[[noreturn]] void fatal_stop(std::string_view message, std::string_view cause);

/// Status of a fatal stop.
inline constexpr int kFatalStatus = 101;

/// Status after Ctrl+C ended a wait, as the shell reports an interrupted command.
inline constexpr int kInterruptedStatus = 130;

}  // namespace quill
