// The POSIX part of what this process inherited (process_start.h), for the
// code that starts other programs.
#pragma once

#include <vector>

namespace quill::platform {

/// The descriptors open at start, in increasing order.
const std::vector<int>& inherited_descriptors();

/// True when `signal` was ignored at start (a program started from here is
/// then started ignoring it too, as any program would pass it on).
bool ignored_at_start(int signal);

}  // namespace quill::platform
