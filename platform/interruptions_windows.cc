#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/console.h"
#include "base/env.h"
#include "base/win32.h"
#include "platform/interruptions.h"

namespace quill::platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Console events reach a console program as calls of its control handlers,
// on a thread Windows starts for each, last registered first. Ours is
// registered while a watcher exists and passes the event on to its channel.
std::mutex g_mutex;
std::condition_variable g_released;
std::shared_ptr<InterruptionChannel> g_channel;  // under g_mutex; empty: none

BOOL WINAPI pass_on(DWORD event) {
  Interruption kind;
  switch (event) {
    case CTRL_C_EVENT:
      kind = Interruption::kInterrupt;
      break;
    case CTRL_BREAK_EVENT:
      kind = Interruption::kTerminate;
      break;
    case CTRL_CLOSE_EVENT:
      kind = Interruption::kHangup;
      break;
    default:
      return FALSE;
  }
  std::unique_lock lock(g_mutex);
  if (!g_channel) return FALSE;
  g_channel->async_send(error_code{}, kind, [](error_code) {});
  if (event == CTRL_CLOSE_EVENT) {
    // The process ends as soon as this returns: hold it while the command
    // cleans up (Windows allows a few seconds).
    g_released.wait_for(lock, std::chrono::seconds(20), [] { return !g_channel; });
  }
  return TRUE;
}

class ConsoleWatcher : public InterruptionWatcher {
 public:
  explicit ConsoleWatcher(std::unique_ptr<InterruptionWatcher> parent)
      : parent_(std::move(parent)) {}
  ~ConsoleWatcher() override {
    SetConsoleCtrlHandler(pass_on, FALSE);
    std::lock_guard lock(g_mutex);
    g_channel.reset();
    g_released.notify_all();
  }

 private:
  std::unique_ptr<InterruptionWatcher> parent_;
};

}  // namespace

std::string interruption_name(Interruption kind) {
  switch (kind) {
    case Interruption::kInterrupt:
      return "Ctrl+C";
    case Interruption::kTerminate:
      return "Ctrl+Break";
    case Interruption::kHangup:
      return "The console was closed";
    case Interruption::kParentEnded:
      break;
  }
  return "The parent process ended (a hang-up)";
}

std::chrono::seconds interruption_grace(Interruption kind) {
  return kind == Interruption::kHangup ? std::chrono::seconds(2) : std::chrono::seconds(5);
}

std::unique_ptr<InterruptionWatcher> watch_interruptions(
    asio::any_io_executor pool, std::shared_ptr<InterruptionChannel> channel) {
  {
    std::lock_guard lock(g_mutex);
    g_channel = channel;
  }
  if (!SetConsoleCtrlHandler(pass_on, TRUE)) {
    base::console().err("Failed to listen for signals: " +
                        base::os_error_text(base::last_error_number()));
    std::lock_guard lock(g_mutex);
    g_channel.reset();
    return nullptr;
  }
  return std::make_unique<ConsoleWatcher>(
      watch_parent(std::move(pool), std::move(channel), process_parent(), kParentCheckInterval));
}

// A closed pipe never ends a Windows program: its write fails.
void ignore_broken_pipes() {}

}  // namespace quill::platform
