#include "platform/interruptions.h"

namespace quill {

int interrupted_status(Interruption kind) {
  // 128 + SIGINT, SIGTERM, SIGHUP, as POSIX numbers them (also on Windows,
  // where scripts read the same statuses).
  switch (kind) {
    case Interruption::kInterrupt:
      return 130;
    case Interruption::kTerminate:
      return 143;
    case Interruption::kHangup:
      return 129;
  }
  return 130;
}

}  // namespace quill
