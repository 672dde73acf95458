// What this process was given when it started, read once before it opens or
// changes anything: whether hang-ups were ignored (nohup), the process that
// started it and, on POSIX, the descriptors and ignored signals it
// inherited. So a program started later gets what we inherited and nothing
// of our own, and the end of our parent can be noticed.
#pragma once

namespace quill::platform {

/// Records the start; called first thing in main. Without that call the
/// first question below records it; later calls change nothing.
void record_process_start();

/// True when hang-ups were ignored at start (`nohup`): then neither a SIGHUP
/// nor the end of the parent interrupts anything.
bool hangups_ignored_at_start();

/// True once the process that started this one has ended (POSIX: we were
/// handed to another parent; Windows: the parent's process has exited).
bool parent_has_ended();

}  // namespace quill::platform
