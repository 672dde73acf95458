#include <windows.h>

#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <string>

#include "base/console.h"
#include "base/env.h"
#include "base/win32.h"
#include "notify/ctrl_c_watcher.h"

namespace quill::notify {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Ctrl+C reaches a console program as a call of its control handlers, on a
// thread Windows starts for the event, last registered first. Ours is
// registered once and stays; a watcher arms it with its channel. The C
// library's signal() is not used: its own handler may be registered before
// or after ours, so it could not be relied on to pass the event on.
std::mutex g_mutex;
bool g_registered = false;                 // under g_mutex
std::shared_ptr<ShutdownChannel> g_armed;  // under g_mutex; empty: none armed

BOOL WINAPI pass_on_ctrl_c(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  std::shared_ptr<ShutdownChannel> channel;
  {
    std::lock_guard lock(g_mutex);
    channel.swap(g_armed);  // one Ctrl+C only: the next one takes the default action
  }
  if (!channel) return FALSE;
  // Nothing else sends on the channel, so its one slot is free; a closed
  // channel (the listener is done with it) drops the item.
  channel->try_send(error_code{});
  return TRUE;
}

class ConsoleWatcher : public Watcher {
 public:
  explicit ConsoleWatcher(std::shared_ptr<ShutdownChannel> channel)
      : channel_(std::move(channel)) {}
  ~ConsoleWatcher() override { disarm(); }

  asio::awaitable<void> stop() override {
    disarm();
    co_return;
  }

 private:
  // Once this returns, a Ctrl+C no longer reaches this watcher's channel
  // (a handler that took it already sends on a channel nobody reads).
  void disarm() {
    std::lock_guard lock(g_mutex);
    if (channel_ && g_armed == channel_) g_armed.reset();
    channel_.reset();
  }

  std::shared_ptr<ShutdownChannel> channel_;
};

}  // namespace

asio::awaitable<std::unique_ptr<Watcher>> start_ctrl_c_watcher(
    asio::any_io_executor, std::shared_ptr<ShutdownChannel> channel) {
  bool armed = false;
  std::string failure;
  {
    std::lock_guard lock(g_mutex);
    if (!g_registered) g_registered = SetConsoleCtrlHandler(pass_on_ctrl_c, TRUE) != 0;
    if (g_registered) {
      g_armed = channel;
      armed = true;
    } else {
      failure = base::os_error_text(base::last_error_number());
    }
  }
  if (!armed) {
    // Only the watcher gives up; the listener goes on without Ctrl+C.
    base::console().err("Failed to listen for ctrl_c: " + failure);
    co_return std::make_unique<ConsoleWatcher>(nullptr);
  }
  co_return std::make_unique<ConsoleWatcher>(std::move(channel));
}

}  // namespace quill::notify
