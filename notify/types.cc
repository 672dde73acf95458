#include "notify/types.h"

#include "base/text_forms.h"

namespace quill {

std::string WatchContent::debug() const {
  return DebugStruct("WatchContent")
      .field("resource_id", quoted(resource_id))
      .field("event", quoted(event))
      .field("domain", debug_optional(domain))
      .field("cluster_id", debug_optional(cluster_id))
      .field("timestamp", debug_optional(timestamp))
      .field("reason", debug_optional(reason))
      .finish();
}

}  // namespace quill
