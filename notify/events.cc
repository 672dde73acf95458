#include "notify/events.h"

#include "base/console.h"
#include "base/text_forms.h"

namespace quill::notify {
namespace {

bool kind_is(std::string_view kind, std::string_view name) {
  return base::ascii_lowercase(kind) == name;
}

}  // namespace

std::string message_text(const net::WsMessage& message) {
  switch (message.kind) {
    case net::FrameKind::kText:
    case net::FrameKind::kClose:
      return message.data;
    case net::FrameKind::kBinary:
    case net::FrameKind::kPing:
    case net::FrameKind::kPong:
      return base::is_valid_utf8(message.data) ? message.data : std::string();
  }
  return std::string();
}

std::optional<AwaitedEvent> handle_message(base::Console& console, const net::WsMessage& message,
                                           const std::string& wait_for) {
  std::string text = message_text(message);
  auto decoded = decode_event(text);
  if (!decoded) {
    console.out("💬 Non-JSON WS message: " + base::displayable(text));
    return std::nullopt;
  }
  WatchContent& event = *decoded;
  console.out("Received event: " + event.debug());
  // Text from the service is shown, never obeyed by the terminal.
  const std::string domain = base::displayable(event.domain.value_or(""));
  const std::string waited = base::displayable(wait_for);

  std::string_view kind = base::trim_unicode_whitespace(event.event);
  if (kind_is(kind, "cluster_created") && event.resource_id == wait_for) {
    return AwaitedEvent{EventKind::kClusterCreated, std::move(event)};
  } else if (kind_is(kind, "cluster_creation_failed") && event.resource_id == wait_for) {
    return AwaitedEvent{EventKind::kClusterCreationFailed, std::move(event)};
  } else if (kind_is(kind, "ssl_created")) {
    if (!event.domain) {
      console.out("⚠️ SSL event received but no domain field found");
    } else if (*event.domain != wait_for) {
      console.out("🔒 SSL created for different domain: " + domain + " (waiting for: " + waited +
                  ")");
    } else {
      return AwaitedEvent{EventKind::kSslCreated, std::move(event)};
    }
  } else if (kind_is(kind, "ssl_creation_failed")) {
    if (!event.domain) {
      console.out("⚠️ ssl_creation_failed event received but no domain field found");
    } else if (*event.domain != wait_for) {
      console.out("⚠️ SSL failure for different domain: " + domain +
                  " (waiting for: " + waited + ")");
    } else {
      return AwaitedEvent{EventKind::kSslCreationFailed, std::move(event)};
    }
  } else {
    console.out("⚠️ Unhandled event type: " + base::displayable(event.event));
  }
  return std::nullopt;
}

}  // namespace quill::notify
