// Notification message texts: the envelope, the event record and the
// debug form the listener prints of it.
#include "fuzz_input.h"
#include "net/json.h"
#include "notify/event_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  const std::string_view text = quill::fuzz::as_text(data, size);

  auto event = quill::notify::decode_event(text);
  if (event) event->debug();

  // A bare event reads the same once wrapped in an envelope.
  if (auto bare = quill::notify::decode_watch_content(text)) {
    const std::string wrapped =
        R"({"channel_id":"c","message":)" + quill::net::json::quote(text) + "}";
    auto unwrapped = quill::notify::decode_event(wrapped);
    check(unwrapped.has_value(), "a wrapped event decodes");
    check(unwrapped->debug() == bare->debug(), "a wrapped event is the same event");
  }
  return 0;
}
