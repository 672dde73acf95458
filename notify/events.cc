#include "notify/events.h"

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "state/context_files.h"

namespace quill::notify {
namespace {

// An optional member as the event lines show it.
std::string or_unknown(const std::optional<std::string>& value) {
  return value ? displayable(*value) : "unknown";
}

bool kind_is(std::string_view kind, std::string_view name) {
  return ascii_lowercase(kind) == name;
}

// The awaited cluster exists: make it the current cluster and end.
boost::asio::awaitable<void> finish_created_cluster(const std::string& cluster_id,
                                                    const KubeconfigFetch& fetch,
                                                    const KubeconfigOptions& kubeconfig) {
  auto fetched = co_await fetch(cluster_id);
  if (auto* failure = std::get_if<FetchFailure>(&fetched)) {
    console().out("❌ Could not get the kubeconfig file: " + displayable(failure->text));
    // The cluster exists, but what was asked for (a usable kubeconfig) is not there.
    exit_process(1);
  }
  save_current_cluster(std::get<std::string>(fetched), cluster_id, kHandlerMessages, kubeconfig);
  exit_process(0);
}

}  // namespace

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

boost::asio::awaitable<void> handle_message(const WsMessage& message, const std::string& wait_for,
                                            const KubeconfigFetch& fetch,
                                            KubeconfigOptions kubeconfig) {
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
  const std::string waited = displayable(wait_for);

  std::string_view kind = trim_unicode_whitespace(event.event);
  if (kind_is(kind, "cluster_created") && event.resource_id == wait_for) {
    co_await finish_created_cluster(wait_for, fetch, kubeconfig);
  } else if (kind_is(kind, "cluster_creation_failed") && event.resource_id == wait_for) {
    console().out("❌ Cluster creation failed for resource_id: " + waited);
    console().out("   - Reason: " + or_unknown(event.reason));
    console().out("💡 Check your account balance/quota and try again with `quillctl create`.");
    exit_process(1);
  } else if (kind_is(kind, "ssl_created")) {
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
    console().out("⚠️ Unhandled event type: " + displayable(event.event));
  }
}

boost::asio::awaitable<void> handle_message(const WsMessage& message, const std::string& wait_for,
                                            const KubeconfigFetch& fetch) {
  return handle_message(message, wait_for, fetch, KubeconfigOptions{});
}

}  // namespace quill::notify
