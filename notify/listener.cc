#include "notify/listener.h"

#include "base/exit.h"
#include "net/channel_address.h"
#include "net/ws_client.h"
#include "notify/events.h"
#include "notify/reconnect.h"
#include "provisioner/api.h"

namespace quill {

boost::asio::awaitable<void> listen_till_exit_command(
    iam::models::ValidateApiTokenResponse validation, std::string wait_for,
    const std::string& token, const clients::Configuration& configuration,
    KubeconfigOptions kubeconfig) {
  const clients::Configuration own_configuration = configuration;
  const notify::ChannelAddress address =
      notify::channel_address(notify::notification_origin(), validation.sub, token);

  notify::KubeconfigFetch fetch = [&own_configuration](const std::string& cluster_id)
      -> boost::asio::awaitable<std::variant<std::string, notify::FetchFailure>> {
    auto result = co_await provisioner::temp_kubeconfig_handler_get_temp_kubeconfig(
        own_configuration, cluster_id);
    if (!result.ok()) co_return notify::FetchFailure{result.error().display()};
    co_return std::move(result.value().kubeconfig);
  };
  auto connector = notify::make_ws_connector();
  auto parts = notify::production_parts(connector.get(), [&](const notify::WsMessage& message) {
    return notify::handle_message(message, wait_for, fetch, kubeconfig);
  });
  co_await notify::listen(address, parts);
  // The listener returns only after Ctrl+C: the shell's status for an
  // interrupted command.
  exit_process(kInterruptedStatus);
}

boost::asio::awaitable<void> listen_till_exit_command(
    iam::models::ValidateApiTokenResponse validation, std::string wait_for,
    const std::string& token, const clients::Configuration& configuration) {
  return listen_till_exit_command(std::move(validation), std::move(wait_for), token, configuration,
                                  KubeconfigOptions{});
}

}  // namespace quill
