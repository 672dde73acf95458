// Decoding of the notification channel's message texts into events: the
// envelope the service wraps an event in, and the event record itself.
// Pure and strict (the JSON rules of the service clients: one value, no
// duplicated members of a record, bounded nesting), so it can be tested and
// fuzzed without a connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "notify/types.h"

namespace quill::notify {

/// The envelope the notification service wraps events in; `message` holds
/// the event's JSON text.
struct WsEnvelope {
  std::string channel_id;
  std::string message;
};

/// Decodes an envelope from the whole of `text`; nullopt on any mismatch.
std::optional<WsEnvelope> decode_envelope(std::string_view text);

/// Decodes an event from the whole of `text`; nullopt on any mismatch.
std::optional<WatchContent> decode_watch_content(std::string_view text);

/// Decodes the event of a message text: from its envelope when the text is
/// one (final, even when the inner event does not decode), else bare.
std::optional<WatchContent> decode_event(std::string_view text);

}  // namespace quill::notify
