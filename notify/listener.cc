#include "notify/listener.h"

#include "net/channel_address.h"
#include "net/ws_client.h"
#include "notify/events.h"

namespace quill {

boost::asio::awaitable<notify::WaitOutcome> listen_till_exit_command(
    const iam::models::ValidateApiTokenResponse& validation, const std::string& wait_for,
    const std::string& token) {
  auto origin = notify::notification_origin();
  if (!origin) {
    co_return notify::WaitError{notify::WaitError::kInvalidAddress, origin.error().message};
  }
  const notify::ChannelAddress address =
      notify::channel_address(std::move(*origin), validation.sub, token);
  auto connector = notify::make_ws_connector();
  auto parts = notify::production_parts(connector.get(), [&](const notify::WsMessage& message) {
    return notify::handle_message(message, wait_for);
  });
  co_return co_await notify::listen(address, parts);
}

}  // namespace quill
