#include "notify/listener.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "net/channel_address.h"
#include "net/ws_client.h"
#include "notify/events.h"

namespace quill::notify {
namespace {

// A watcher that intercepts nothing: the caller watches for Ctrl+C itself.
class NoWatcher : public notify::Watcher {
 public:
  boost::asio::awaitable<void> stop() override { co_return; }
};

}  // namespace

boost::asio::awaitable<notify::WaitOutcome> listen_till_exit_command(
    base::Console& console, const iam::models::ValidateApiTokenResponse& validation,
    const std::string& wait_for, const std::string& token, ListenOptions options) {
  auto origin = net::notification_origin();
  if (!origin) {
    co_return notify::WaitError{notify::WaitError::kInvalidAddress, origin.error().message};
  }
  const net::ChannelAddress address =
      net::channel_address(std::move(*origin), validation.sub, token);
  auto connector = net::make_ws_connector();
  auto parts =
      notify::production_parts(console, connector.get(), [&](const net::WsMessage& message) {
        return notify::handle_message(console, message, wait_for);
      });
  if (!options.watch_ctrl_c) {
    parts.start_watcher = [](std::shared_ptr<notify::ShutdownChannel>)
        -> boost::asio::awaitable<std::unique_ptr<notify::Watcher>> {
      co_return std::make_unique<NoWatcher>();
    };
  }
  parts.on_connected = std::move(options.on_connected);
  parts.end = std::move(options.end);
  // The deadline counts from here; the timer goes with this frame, so it
  // never outlives the wait.
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer deadline(executor);
  if (options.timeout) {
    if (!parts.end) parts.end = std::make_shared<notify::EndChannel>(executor, 1);
    deadline.expires_after(*options.timeout);
    deadline.async_wait([end = parts.end](boost::system::error_code error) {
      if (!error)
        end->async_send({}, notify::WaitError::kTimedOut, [](boost::system::error_code) {});
    });
  }
  co_return co_await notify::listen(address, parts);
}

namespace {

class ChannelWaiter : public NotificationWaiter {
 public:
  boost::asio::awaitable<notify::WaitOutcome> wait(
      base::Console& console, const iam::models::ValidateApiTokenResponse& validation,
      const std::string& wait_for, const std::string& token, ListenOptions options) override {
    return listen_till_exit_command(console, validation, wait_for, token, std::move(options));
  }
};

}  // namespace

NotificationWaiter& notification_listener() {
  static ChannelWaiter waiter;
  return waiter;
}

}  // namespace quill::notify
