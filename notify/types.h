// The event record the notification service publishes about a resource.
#pragma once

#include <optional>
#include <string>

namespace quill::notify {

/// One event: what happened (`event`) to which resource, with the optional
/// details of SSL events and failures. Optional fields absent or null in
/// the JSON have no value; an empty string is a value.
struct WatchContent {
  std::string resource_id;
  std::string event;
  std::optional<std::string> domain;
  std::optional<std::string> cluster_id;
  std::optional<std::string> timestamp;
  std::optional<std::string> reason;

  /// Returns the debug form: `WatchContent { resource_id: "...", ... }`.
  std::string debug() const;
};

}  // namespace quill::notify
