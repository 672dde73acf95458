#include <windows.h>
// (after windows.h)
#include <tlhelp32.h>

#include <cstdint>
#include <mutex>

#include "platform/process_start.h"

namespace quill::platform {
namespace {

std::uint64_t ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A handle on the process that started us, opened at once: its id alone
// could be another process's by the time we look. Null when it has gone
// already or cannot be opened.
HANDLE open_parent() {
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent_id = 0;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent_id = entry.th32ParentProcessID;
      break;
    }
  }
  ::CloseHandle(snapshot);
  if (parent_id == 0) return nullptr;
  HANDLE parent = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent_id);
  if (!parent) return nullptr;
  // A process made after us under a reused id is not our parent.
  FILETIME ours[4], theirs[4];
  if (!::GetProcessTimes(::GetCurrentProcess(), &ours[0], &ours[1], &ours[2], &ours[3]) ||
      !::GetProcessTimes(parent, &theirs[0], &theirs[1], &theirs[2], &theirs[3]) ||
      ticks(theirs[0]) > ticks(ours[0])) {
    ::CloseHandle(parent);
    return nullptr;
  }
  return parent;
}

HANDLE parent_handle() {
  static HANDLE parent = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { parent = open_parent(); });
  return parent;
}

}  // namespace

void record_process_start() {
  parent_handle();
}

// Windows has no way to start a program with hang-ups ignored.
bool hangups_ignored_at_start() {
  return false;
}

bool parent_has_ended() {
  HANDLE parent = parent_handle();
  return parent && ::WaitForSingleObject(parent, 0) == WAIT_OBJECT_0;
}

}  // namespace quill::platform
