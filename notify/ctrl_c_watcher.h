// The listener's Ctrl+C watcher, one implementation per platform: a SIGINT
// signal_set on POSIX (ctrl_c_watcher_posix.cc), a console control handler
// on Windows (ctrl_c_watcher_windows.cc). While a watcher is armed, the
// first Ctrl+C is passed on as one item on the shutdown channel instead of
// ending the process; after that, or once stopped, Ctrl+C takes its default
// action again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "notify/reconnect.h"

namespace quill::notify {

/// Arms a watcher whose work runs on `pool` and returns once it intercepts
/// Ctrl+C, so a Ctrl+C after "WebSocket connection established" is never
/// missed. When it cannot register, it prints "Failed to listen for ctrl_c:
/// {cause}" on standard error and returns a watcher that intercepts nothing.
boost::asio::awaitable<std::unique_ptr<Watcher>> start_ctrl_c_watcher(
    boost::asio::any_io_executor pool, std::shared_ptr<ShutdownChannel> channel);

}  // namespace quill::notify
