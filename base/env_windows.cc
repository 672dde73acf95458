#include <userenv.h>
#include <windows.h>

#include "base/env_platform.h"
#include "base/win32.h"

namespace quill::base {

const char* const kHomeVariable = "USERPROFILE";

std::optional<std::filesystem::path> account_home_directory() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  wchar_t buffer[MAX_PATH * 2];
  DWORD size = sizeof buffer / sizeof buffer[0];
  bool ok = GetUserProfileDirectoryW(token, buffer, &size) != 0;
  CloseHandle(token);
  if (!ok || buffer[0] == L'\0') return std::nullopt;
  return std::filesystem::path(std::wstring(buffer));
}

}  // namespace quill::base
