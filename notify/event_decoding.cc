#include "notify/event_decoding.h"

#include "net/json.h"

namespace quill::notify {
namespace {

using net::Nullable;
using net::json::DecodeError;
using net::json::Object;
using net::json::Value;

void read(Value& value, WsEnvelope& out) {
  Object o(value, "WsEnvelope");
  o.required("channel_id", out.channel_id);
  o.required("message", out.message);
  o.finish();
}

// Optional members: absent or null is no value, a string is one.
void read_optional(Object& o, const char* name, std::optional<std::string>& out) {
  Nullable<std::string> member;
  o.nullable(name, member);
  out = member.to_optional();
}

void read(Value& value, WatchContent& out) {
  Object o(value, "WatchContent");
  o.required("resource_id", out.resource_id);
  o.required("event", out.event);
  read_optional(o, "domain", out.domain);
  read_optional(o, "cluster_id", out.cluster_id);
  read_optional(o, "timestamp", out.timestamp);
  read_optional(o, "reason", out.reason);
  o.finish();
}

template <class T>
std::optional<T> decode_record(std::string_view text) {
  try {
    Value value = net::json::parse(text);
    T out;
    read(value, out);
    return out;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<WsEnvelope> decode_envelope(std::string_view text) {
  return decode_record<WsEnvelope>(text);
}

std::optional<WatchContent> decode_watch_content(std::string_view text) {
  return decode_record<WatchContent>(text);
}

std::optional<WatchContent> decode_event(std::string_view text) {
  if (auto envelope = decode_envelope(text)) return decode_watch_content(envelope->message);
  return decode_watch_content(text);
}

}  // namespace quill::notify
