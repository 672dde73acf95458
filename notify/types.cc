#include "notify/types.h"

#include "base/text_forms.h"

namespace quill::notify {

std::string WatchContent::debug() const {
  return base::DebugStruct("WatchContent")
      .field("resource_id", base::quoted(resource_id))
      .field("event", base::quoted(event))
      .field("domain", base::debug_optional(domain))
      .field("cluster_id", base::debug_optional(cluster_id))
      .field("timestamp", base::debug_optional(timestamp))
      .field("reason", base::debug_optional(reason))
      .finish();
}

}  // namespace quill::notify
