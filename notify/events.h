// Handling of the messages that arrive on the notification channel: turning
// a frame into text, decoding the event (see event_decoding.h), reporting
// it, and ending the process when it is the outcome the running command
// waits for. Runs inside the listener's task, one message at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/ws_client.h"
#include "notify/event_decoding.h"
#include "notify/types.h"
#include "state/kubeconfig_options.h"

namespace quill::notify {

/// A failed kubeconfig fetch, as the diagnostic text of the client error.
struct FetchFailure {
  std::string text;
};

/// Fetches the temporary kubeconfig of a cluster: its text or the failure.
using KubeconfigFetch =
    std::function<boost::asio::awaitable<std::variant<std::string, FetchFailure>>(
        const std::string& cluster_id)>;

/// Returns the text of a message: a text frame's text, the payload of other
/// data and ping/pong frames when it is UTF-8 (else empty), a close frame's
/// reason.
std::string message_text(const WsMessage& message);

/// Reports `message` and, when it is the outcome for `wait_for`, finishes
/// the command and ends the process (ExitRequest); otherwise returns. A
/// created cluster's kubeconfig is written as `kubeconfig` says.
boost::asio::awaitable<void> handle_message(const WsMessage& message, const std::string& wait_for,
                                            const KubeconfigFetch& fetch,
                                            KubeconfigOptions kubeconfig);
/// As above, writing a created cluster's kubeconfig as the service sent it.
/// (An overload: GCC 12 destroys a coroutine's defaulted argument twice.)
boost::asio::awaitable<void> handle_message(const WsMessage& message, const std::string& wait_for,
                                            const KubeconfigFetch& fetch);

}  // namespace quill::notify
