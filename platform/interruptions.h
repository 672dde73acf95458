// Watching for every way the user or the system asks us to stop, for as long
// as a command must clean up after itself whatever happens: SIGINT, SIGTERM
// and SIGHUP on POSIX (interruptions_posix.cc); Ctrl+C, Ctrl+Break and the
// console being closed on Windows (interruptions_windows.cc); and on both the
// end of the process that started us (a CI runner killed the step's shell),
// which counts as a hang-up. While a watcher exists none of them ends the
// process: each is passed on as an item on the watcher's channel, for the
// command to act on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/child_process.h"

namespace quill::platform {

/// Where a watcher sends what it intercepted; sent to from a worker thread.
using InterruptionChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Interruption)>;

/// A running watcher. Destroying it restores the default actions.
class InterruptionWatcher {
 public:
  virtual ~InterruptionWatcher() = default;
};

/// Starts a watcher whose work runs on `pool` and that sends each
/// interruption on `channel` (dropped when the channel is full); it
/// intercepts from the moment this returns. Hang-ups ignored at start
/// (`nohup`) stay ignored, and the parent's end then interrupts nothing.
/// Returns null, after printing "Failed to listen for signals: {cause}" on
/// standard error, when it cannot.
std::unique_ptr<InterruptionWatcher> watch_interruptions(
    boost::asio::any_io_executor pool, std::shared_ptr<InterruptionChannel> channel);

/// What tells whether the process that started us has ended. Abstract so
/// tests can fake it.
class ParentWatch {
 public:
  virtual ~ParentWatch() = default;
  /// True when hang-ups were ignored at start (`nohup`).
  virtual bool hangups_ignored() const = 0;
  /// True once the parent has ended.
  virtual bool parent_ended() = 0;
};

/// How often watch_interruptions() looks whether the parent has ended.
inline constexpr std::chrono::milliseconds kParentCheckInterval{200};

/// Sends one kParentEnded on `channel` once `parent` says the parent has ended,
/// looking every `every` on `pool` until the watcher goes; never when
/// hang-ups were ignored at start. `parent` must outlive the watcher.
std::unique_ptr<InterruptionWatcher> watch_parent(boost::asio::any_io_executor pool,
                                                  std::shared_ptr<InterruptionChannel> channel,
                                                  ParentWatch& parent,
                                                  std::chrono::milliseconds every);

/// This process's parent, as record_process_start() found it.
ParentWatch& process_parent();

/// Lets a write to a closed pipe fail instead of ending the process
/// (SIGPIPE ignored on POSIX), so a closed output only stops the printing.
void ignore_broken_pipes();

/// The status a shell reports for a command ended by `kind`: 130, 143, 129
/// (129 after the parent's end too).
int interrupted_status(Interruption kind);

/// How `kind` is named in run's lines: "SIGTERM"; on Windows "Ctrl+Break".
std::string interruption_name(Interruption kind);

/// How long a command that was passed `kind` has to end before it is killed:
/// 5 s, so that the deletion has left before a CI runner's second signal
/// (GitHub Actions sends SIGTERM 7.5 s after SIGINT); on Windows 2 s once the
/// console was closed, since Windows ends every program of a closed console
/// 5 s after telling it, and the cluster must be deleted before then.
std::chrono::seconds interruption_grace(Interruption kind);

}  // namespace quill::platform
