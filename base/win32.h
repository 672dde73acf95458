// Helpers for the Windows implementations (*_windows.cc): text between UTF-8
// and the UTF-16 of the Windows API, error codes as error numbers, and the
// owner-only security descriptor of the user's files.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

namespace quill::base {

/// UTF-8 to UTF-16 (invalid sequences become U+FFFD).
std::wstring widen(std::string_view text);

/// UTF-16 to UTF-8 (lone surrogates become U+FFFD).
std::string narrow(std::wstring_view text);

/// Writes `text` to the console `handle` as UTF-16 characters, all of it.
/// Byte writes reach a console in pieces the C library chooses, and a
/// multi-byte character or an escape sequence split across two of them is
/// shown as garbage. False when the console refuses (GetLastError() says
/// why; 0 when it took nothing).
bool write_console(HANDLE handle, std::string_view text);

/// The error number (errno value) closest to Windows error `code`, so
/// messages read as they do on other platforms; EIO when none is close.
int error_number(DWORD code);

/// The error number of GetLastError().
inline int last_error_number() {
  return error_number(GetLastError());
}

/// A security descriptor whose DACL grants the current user alone full
/// access (inherited by what a directory holds): the Windows form of 0600
/// and 0700.
class OwnerOnly {
 public:
  /// Builds it; ok() is false when the user's identity cannot be read.
  OwnerOnly();
  bool ok() const { return ok_; }
  /// Attributes for CreateFileW and CreateDirectoryW.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

 private:
  bool ok_ = false;
  std::unique_ptr<unsigned char[]> user_;  // TOKEN_USER
  std::unique_ptr<unsigned char[]> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace quill::base
