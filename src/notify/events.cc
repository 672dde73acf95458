/*
 * Turns a WebSocket message into a watch event and decides whether it settles what the user is
 * waiting for. `handle_message` takes the text out of the frame, decodes it with or without an
 * envelope, prints it, and then compares it with `wait_for`. A matching success or failure ends
 * the process with status 0 or 1. Anything else is only reported, and the coroutine returns so
 * that waiting can go on.
 */
#include "notify/events.h"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "state/context_files.h"

namespace quill::notify {
namespace {

using nlohmann::json;

// Parses `text` as exactly one JSON object whose `fields` each appear at
// most once. nlohmann keeps the last of duplicated keys; a record's member
// given twice is an error here, as in every other record the program reads.
std::optional<json> parse_record(std::string_view text,
                                 std::initializer_list<std::string_view> fields) {
  // Nesting depth: 1 inside the outermost object, more inside anything it holds. In
  // {"event":"a","x":{"event":"b"}} the second "event" is met at level 2 and is no duplicate.
  int level = 0;
  bool duplicate = false;
  std::set<std::string> seen;
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        ++level;
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        --level;
        break;
      case json::parse_event_t::key:
        if (level == 1) {
          const auto& key = parsed.get_ref<const std::string&>();
          for (std::string_view field : fields) {
            // `insert` reports false the second time a listed key turns up. Keys outside `fields`
            // may repeat without failing the record.
            if (key == field && !seen.insert(key).second) duplicate = true;
          }
        }
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the value, so duplicates are flagged here and
    // turned down after the parse.
    return true;
  };
  json value = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  // A discarded value means a syntax error, which includes text left over after the object.
  if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;
  return value;
}

// A required text member; nullopt when missing or not a string.
std::optional<std::string> required_text(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An optional text member: absent or null is no value, a string is one,
// anything else fails the whole decoding (`ok` set to false).
std::optional<std::string> optional_text(const json& object, const char* name, bool& ok) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// An optional member as the event lines show it.
std::string or_unknown(const std::optional<std::string>& value) {
  return value ? displayable(*value) : "unknown";
}

// Only `kind` is lowercased, so `name` must be given in lower case: "SSL_Created" matches
// "ssl_created".
bool kind_is(std::string_view kind, std::string_view name) {
  return ascii_lowercase(kind) == name;
}

// The awaited cluster exists: make it the current cluster and end.
boost::asio::awaitable<void> finish_created_cluster(const std::string& cluster_id,
                                                    const KubeconfigFetch& fetch) {
  // `cluster_id` is read again after this suspension, so the string it refers to must outlive the
  // fetch.
  auto fetched = co_await fetch(cluster_id);
  if (auto* failure = std::get_if<FetchFailure>(&fetched)) {
    console().out("❌ Could not get the kubeconfig file: " + displayable(failure->text));
    // The cluster exists, but what was asked for (a usable kubeconfig) is not there.
    exit_process(1);
  }
  // The failure case has been dealt with above, so the result holds the kubeconfig text. It is
  // saved before the process ends with success.
  save_current_cluster(std::get<std::string>(fetched), cluster_id, kHandlerMessages);
  exit_process(0);
}

}  // namespace

// Text and close payloads pass through as they are. The other kinds may carry arbitrary bytes, so
// they count as text only when they are valid UTF-8 and otherwise give an empty string.
std::string message_text(const WsMessage& message) {
  switch (message.kind) {
    case FrameKind::kText:
    case FrameKind::kClose:
      return message.data;
    case FrameKind::kBinary:
    case FrameKind::kPing:
    case FrameKind::kPong:
      return is_valid_utf8(message.data) ? message.data : std::string();
  }
  return std::string();
}

// `message` must be a string, not a nested object: it holds JSON text of its own, which
// `decode_event` parses in a second pass.
std::optional<WsEnvelope> decode_envelope(std::string_view text) {
  auto object = parse_record(text, {"channel_id", "message"});
  if (!object) return std::nullopt;
  auto channel_id = required_text(*object, "channel_id");
  auto message = required_text(*object, "message");
  if (!channel_id || !message) return std::nullopt;
  return WsEnvelope{std::move(*channel_id), std::move(*message)};
}

std::optional<WatchContent> decode_watch_content(std::string_view text) {
  auto object =
      parse_record(text, {"resource_id", "event", "domain", "cluster_id", "timestamp", "reason"});
  if (!object) return std::nullopt;
  WatchContent content;
  auto resource_id = required_text(*object, "resource_id");
  auto event = required_text(*object, "event");
  if (!resource_id || !event) return std::nullopt;
  content.resource_id = std::move(*resource_id);
  content.event = std::move(*event);
  // One flag serves all four calls, which can clear it but never set it again. A record with
  // "domain": 5 is therefore refused even if the three members after it are well formed.
  bool ok = true;
  content.domain = optional_text(*object, "domain", ok);
  content.cluster_id = optional_text(*object, "cluster_id", ok);
  content.timestamp = optional_text(*object, "timestamp", ok);
  content.reason = optional_text(*object, "reason", ok);
  if (!ok) return std::nullopt;
  return content;
}

// Accepts a record inside an envelope or on its own. Once the envelope decodes, its message alone
// decides: if that is malformed the result is nothing, and the outer text is not tried as a
// record.
std::optional<WatchContent> decode_event(std::string_view text) {
  if (auto envelope = decode_envelope(text)) return decode_watch_content(envelope->message);
  return decode_watch_content(text);
}

// The parameters are references, so the caller must keep the message, `wait_for` and `fetch` alive
// until this coroutine finishes.
boost::asio::awaitable<void> handle_message(const WsMessage& message, const std::string& wait_for,
                                            const KubeconfigFetch& fetch) {
  std::string text = message_text(message);
  auto decoded = decode_event(text);
  if (!decoded) {
    console().out("💬 Non-JSON WS message: " + displayable(text));
    co_return;
  }
  const WatchContent& event = *decoded;
  console().out("Received event: " + event.debug());
  // Text from the service is shown, never obeyed by the terminal.
  const std::string domain = displayable(event.domain.value_or(""));
  // The displayable copies are for printing only. The comparisons below use the raw `wait_for` and
  // event fields, so escaping cannot change what matches.
  const std::string waited = displayable(wait_for);

  // Surrounding whitespace is dropped and `kind_is` ignores ASCII case, so " Cluster_Created "
  // still counts as "cluster_created".
  std::string_view kind = trim_unicode_whitespace(event.event);
  // Cluster events match on `resource_id`. One for another resource fails both cluster branches
  // and ends up in the last one, which prints its type and lets the wait continue.
  if (kind_is(kind, "cluster_created") && event.resource_id == wait_for) {
    co_await finish_created_cluster(wait_for, fetch);
  } else if (kind_is(kind, "cluster_creation_failed") && event.resource_id == wait_for) {
    console().out("❌ Cluster creation failed for resource_id: " + waited);
    console().out("   - Reason: " + or_unknown(event.reason));
    console().out("💡 Check your account balance/quota and try again with `quillctl create`.");
    exit_process(1);
  } else if (kind_is(kind, "ssl_created")) {
    // SSL events match on the domain instead, so here `wait_for` is compared as a domain name. The
    // order matters: `event.domain` may be dereferenced only once it is known to be present.
    if (!event.domain) {
      console().out("⚠️ SSL event received but no domain field found");
    } else if (*event.domain != wait_for) {
      console().out("🔒 SSL created for different domain: " + domain + " (waiting for: " + waited +
                    ")");
    } else {
      console().out("🔒 SSL certificate created for domain: " + domain);
      console().out("✅ SSL Details:");
      console().out("   - Domain: " + domain);
      console().out("   - Cluster ID: " + or_unknown(event.cluster_id));
      console().out("   - Timestamp: " + or_unknown(event.timestamp));
      exit_process(0);
    }
  } else if (kind_is(kind, "ssl_creation_failed")) {
    // Same three cases as for success. A failure that names no domain or a different one is
    // reported without ending the wait, and only the awaited domain leads to status 1.
    if (!event.domain) {
      console().out("⚠️ ssl_creation_failed event received but no domain field found");
    } else if (*event.domain != wait_for) {
      console().out("⚠️ SSL failure for different domain: " + domain +
                    " (waiting for: " + waited + ")");
    } else {
      console().out("❌ SSL provisioning failed for domain: " + domain);
      console().out("   - Cluster ID: " + or_unknown(event.cluster_id));
      console().out("   - Reason: " + or_unknown(event.reason));
      console().out("   - Timestamp: " + or_unknown(event.timestamp));
      console().out("💡 Check your DNS records and try again with `quillctl gen-ssl`.");
      exit_process(1);
    }
  } else {
    // Prints the type as received, before trimming and lowercasing.
    console().out("⚠️ Unhandled event type: " + displayable(event.event));
  }
}

}  // namespace quill::notify
