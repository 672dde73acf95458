// Handling of the messages that arrive on the notification channel: turning
// a frame into text, decoding the event (see event_decoding.h), reporting
// it, and telling the listener when it is the event the running command
// waits for. Runs inside the listener's task, one message at a time.
#pragma once

#include <optional>
#include <string>

#include "net/ws_client.h"
#include "notify/event_decoding.h"
#include "notify/types.h"

namespace quill::base {
class Console;
}  // namespace quill::base

namespace quill::notify {

/// The kinds of event that end a wait when they concern the awaited
/// resource (a cluster by its id, a certificate by its domain).
enum class EventKind {
  kClusterCreated,
  kClusterCreationFailed,
  kSslCreated,
  kSslCreationFailed,
};

/// The event that ended a wait: what it says and the whole record.
struct AwaitedEvent {
  EventKind kind;
  WatchContent event;
};

/// Returns the text of a message: a text frame's text, the payload of other
/// data and ping/pong frames when it is UTF-8 (else empty), a close frame's
/// reason.
std::string message_text(const net::WsMessage& message);

/// Reports `message` on `console` ("Received event: …", or why it is not the
/// awaited one) and returns the event when it is the outcome for `wait_for`;
/// the waiting command reports that outcome itself.
std::optional<AwaitedEvent> handle_message(base::Console& console, const net::WsMessage& message,
                                           const std::string& wait_for);

}  // namespace quill::notify
