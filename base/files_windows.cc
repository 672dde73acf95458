#include "base/files_windows.h"

#include <aclapi.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/system_files.h"
#include "base/text_forms.h"
#include "base/win32.h"

namespace fs = std::filesystem;

namespace quill::base {
namespace {

// Links are followed at most this many times, as on POSIX (ELOOP).
constexpr int kMaxLinks = 40;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes the handle; false (with the error left in GetLastError) when
  // that fails.
  bool close() {
    if (!valid()) return true;
    bool ok = CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
    return ok;
  }
  void reset(HANDLE handle) {
    close();
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// A security descriptor as GetSecurityInfo gives it, released with LocalFree.
struct LocalDescriptor {
  LocalDescriptor() = default;
  LocalDescriptor(const LocalDescriptor&) = delete;
  LocalDescriptor& operator=(const LocalDescriptor&) = delete;
  ~LocalDescriptor() {
    if (descriptor) LocalFree(descriptor);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
};

// The user this process runs as, and whether the user is an administrator
// (the Administrators group is in the token, enabled or for denying only).
class Identity {
 public:
  Identity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_ = std::make_unique<unsigned char[]>(size);
    ok_ = GetTokenInformation(token, TokenUser, user_.get(), size, &size) != 0;
    size = 0;
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    auto groups = std::make_unique<unsigned char[]>(size);
    if (ok_ && GetTokenInformation(token, TokenGroups, groups.get(), size, &size)) {
      const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.get());
      for (DWORD i = 0; i < list->GroupCount; ++i) {
        if (IsWellKnownSid(list->Groups[i].Sid, WinBuiltinAdministratorsSid)) administrator_ = true;
      }
    }
    DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
  }
  bool ok() const { return ok_; }
  PSID user() const { return reinterpret_cast<const TOKEN_USER*>(user_.get())->User.Sid; }
  bool administrator() const { return administrator_; }

 private:
  std::unique_ptr<unsigned char[]> user_;
  bool administrator_ = false;
  bool ok_ = false;
};

// NT SERVICE\TrustedInstaller, which owns the system's own files.
bool is_trusted_installer(PSID sid) {
  static constexpr DWORD kSubAuthorities[] = {80,         956008885,  3418522649,
                                              1831038044, 1853292631, 2271478464};
  static constexpr BYTE kNtAuthority[] = {0, 0, 0, 0, 0, 5};
  if (*GetSidSubAuthorityCount(sid) != std::size(kSubAuthorities)) return false;
  if (std::memcmp(GetSidIdentifierAuthority(sid)->Value, kNtAuthority, sizeof kNtAuthority) != 0) {
    return false;
  }
  for (DWORD i = 0; i < std::size(kSubAuthorities); ++i) {
    if (*GetSidSubAuthority(sid, i) != kSubAuthorities[i]) return false;
  }
  return true;
}

// Windows's root: the accounts that may do anything anyway.
bool is_system(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || is_trusted_installer(sid);
}

std::string shown(const fs::path& path) {
  return base::quoted(path.string());
}

ReplaceError refused(std::string reason) {
  return ReplaceError{ReplaceStep::kCreate, 0, std::move(reason)};
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// "\\?\" or "\\.\": a name in the namespaces under the drives.
bool has_namespace_prefix(std::wstring_view name) {
  return name.size() >= 4 && is_separator(name[0]) && is_separator(name[1]) &&
         (name[2] == L'?' || name[2] == L'.') && is_separator(name[3]);
}

wchar_t ascii_upper(wchar_t c) {
  return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// CON, NUL, COM1 and the others open a device in any folder, with any
// extension ("nul.txt") and with blanks after the name.
bool is_dos_device_name(std::wstring_view name) {
  name = name.substr(0, name.find_first_of(L".:"));
  while (!name.empty() && name.back() == L' ')
    name.remove_suffix(1);
  std::wstring upper;
  for (wchar_t c : name)
    upper += ascii_upper(c);
  if (upper == L"CON" || upper == L"PRN" || upper == L"AUX" || upper == L"NUL" ||
      upper == L"CONIN$" || upper == L"CONOUT$") {
    return true;
  }
  if (upper.size() != 4 || (upper.compare(0, 3, L"COM") != 0 && upper.compare(0, 3, L"LPT") != 0)) {
    return false;
  }
  wchar_t number = upper[3];
  return (number >= L'0' && number <= L'9') || number == L'\u00b9' || number == L'\u00b2' ||
         number == L'\u00b3';
}

bool is_drive_letter(wchar_t c) {
  return ascii_upper(c) >= L'A' && ascii_upper(c) <= L'Z';
}

// An absolute name in disk form, cut at its root ("C:\" or
// "\\server\share\"), the parts below it with "." and ".." taken out as
// Windows takes them out (never above the root). std::filesystem is not
// used for this: it does not know "\\server\share" for a root.
struct Name {
  std::wstring root;
  std::vector<std::wstring> parts;

  // Cuts `text`; nothing when it has no root.
  static std::optional<Name> of(std::wstring_view text) {
    Name name;
    std::size_t at = 0;
    if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == L':') {
      name.root = std::wstring(text.substr(0, 2)) + L"\\";
      at = 2;
    } else if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
      std::size_t server_end = text.find_first_of(L"\\/", 2);
      if (server_end == std::wstring_view::npos || server_end == 2) return std::nullopt;
      std::size_t share_end = text.find_first_of(L"\\/", server_end + 1);
      if (share_end == std::wstring_view::npos) share_end = text.size();
      if (share_end == server_end + 1) return std::nullopt;
      name.root = L"\\\\" + std::wstring(text.substr(2, server_end - 2)) + L"\\" +
                  std::wstring(text.substr(server_end + 1, share_end - server_end - 1)) + L"\\";
      at = share_end;
    } else {
      return std::nullopt;
    }
    name.append(text.substr(at));
    return name;
  }

  // Adds the parts of the relative `text`.
  void append(std::wstring_view text) {
    while (!text.empty()) {
      std::size_t end = text.find_first_of(L"\\/");
      std::wstring_view part = text.substr(0, end);
      text.remove_prefix(end == std::wstring_view::npos ? text.size() : end + 1);
      if (part.empty() || part == L".") continue;
      if (part == L"..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.emplace_back(part);
    }
  }

  std::wstring text() const {
    std::wstring out = root;
    for (std::size_t i = 0; i < parts.size(); ++i)
      out += (i == 0 ? L"" : L"\\") + parts[i];
    return out;
  }
  fs::path path() const { return fs::path(text()); }
};

// Refuses a folder in which another user could swap the names we look at
// or write: one they own, or one whose access list lets them change it.
Expected<void, ReplaceError> check_folder(const fs::path& dir, const NameInfo& info) {
  if (info.kind != NameInfo::Kind::kFolder) return {};
  if (info.owner == Owner::kOther)
    return refused("folder " + shown(dir) + " belongs to another user");
  if (info.others_may_change) {
    return refused("folder " + shown(dir) + " may be written by other users");
  }
  return {};
}

// What the file system says `name` is, a link at its end not followed.
NameInfo look_on_disk(const fs::path& name, const Identity& me) {
  NameInfo info;
  // Reading the owner needs READ_CONTROL, which the owner always has: a
  // name that exists without it is somebody else's.
  Handle file(CreateFileW(name.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr));
  bool readable = file.valid();
  if (!readable) {
    if (GetLastError() != ERROR_ACCESS_DENIED) return info;
    file.reset(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return info;
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    info.kind = NameInfo::Kind::kDevice;
    return info;
  }
  BY_HANDLE_FILE_INFORMATION about{};
  // Not to be looked into: the steps that follow meet the same error.
  if (!GetFileInformationByHandle(file.get(), &about)) return info;
  LocalDescriptor descriptor;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  if (readable &&
      GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor.descriptor) == ERROR_SUCCESS) {
    info.owner = owner_of(owner, me.user(), me.administrator());
    info.others_may_change = others_may_change(dacl, me.user());
  }
  if (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    std::string data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, '\0');
    DWORD size = 0;
    if (DeviceIoControl(file.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                        static_cast<DWORD>(data.size()), &size, nullptr)) {
      data.resize(size);
      if (auto target = link_target(data)) {
        info.kind = NameInfo::Kind::kLink;
        info.target = *std::move(target);
        return info;
      }
    }
  }
  info.kind = (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? NameInfo::Kind::kFolder
                                                                  : NameInfo::Kind::kFile;
  return info;
}

// The absolute name the system makes of `path`: against the working folder
// (of its drive), with "." and ".." taken out as Windows does before it
// follows any link.
std::optional<fs::path> full_path(const fs::path& path) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return std::nullopt;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return std::nullopt;
  full.resize(length);
  return fs::path(std::move(full));
}

bool write_all(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    DWORD chunk = content.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(content.size());
    DWORD written = 0;
    if (!WriteFile(file, content.data(), chunk, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    content.remove_prefix(written);
  }
  return true;
}

// The access list of an owner-only file: the user alone, with every right.
std::unique_ptr<unsigned char[]> owner_only_acl(PSID user) {
  DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user);
  auto acl = std::make_unique<unsigned char[]>(size);
  auto* list = reinterpret_cast<ACL*>(acl.get());
  if (!InitializeAcl(list, size, ACL_REVISION) ||
      !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user)) {
    return nullptr;
  }
  return acl;
}

bool set_end_of_file(HANDLE file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

}  // namespace

Owner owner_of(PSID owner, PSID user, bool user_is_administrator) {
  if (owner == nullptr || !IsValidSid(owner)) return Owner::kOther;
  if (EqualSid(owner, user)) return Owner::kUser;
  if (user_is_administrator && IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    return Owner::kUser;
  }
  return is_system(owner) ? Owner::kSystem : Owner::kOther;
}

bool others_may_change(const ACL* dacl, PSID user) {
  if (dacl == nullptr) return true;
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  constexpr ACCESS_MASK kChanges = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Entries for what the folder will hold, and entries that deny, give
    // nobody a right on the folder itself.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    // Both kinds of entry start alike: the header, the rights, the SID.
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    ACCESS_MASK rights = allowed->Mask;
    MapGenericMask(&rights, &mapping);
    if ((rights & kChanges) == 0) continue;
    auto* sid = const_cast<DWORD*>(&allowed->SidStart);
    if (EqualSid(sid, user) || is_system(sid) || IsWellKnownSid(sid, WinCreatorOwnerSid) ||
        IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) {
      continue;
    }
    return true;
  }
  return false;
}

std::optional<fs::path> link_target(std::string_view data) {
  auto number = [&](std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    std::memcpy(&value, data.data() + at, size);  // little-endian, as Windows is
    return value;
  };
  if (data.size() < 16) return std::nullopt;
  std::uint32_t tag = number(0, 4);
  std::size_t names_at = 16;  // a junction's names follow their four lengths
  bool relative = false;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    if (data.size() < 20) return std::nullopt;
    relative = (number(16, 4) & SYMLINK_FLAG_RELATIVE) != 0;
    names_at = 20;  // a symbolic link's follow its flags
  } else if (tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return std::nullopt;
  }
  std::size_t offset = number(8, 2);
  std::size_t length = number(10, 2);
  if (length == 0 || length % 2 != 0 || names_at + offset + length > data.size()) {
    return std::nullopt;
  }
  std::wstring name(length / 2, L'\0');
  std::memcpy(name.data(), data.data() + names_at + offset, length);
  if (relative) return fs::path(std::move(name));
  // An NT name: "\??\" stands where Win32 writes "\\?\".
  if (name.starts_with(L"\\??\\")) {
    name.replace(0, 4, L"\\\\?\\");
    std::wstring start;
    for (wchar_t c : std::wstring_view(name).substr(4, 7))
      start += ascii_upper(c);
    // A volume mounted on a folder: the system walks into it itself.
    if (tag == IO_REPARSE_TAG_MOUNT_POINT && start == L"VOLUME{") return std::nullopt;
    return fs::path(std::move(name));
  }
  // Any other NT name ("\Device\..."): reached through the device namespace.
  return fs::path(L"\\\\?\\GLOBALROOT" + name);
}

std::optional<fs::path> disk_name(const fs::path& path) {
  std::wstring text = path.native();
  if (has_namespace_prefix(text)) {
    std::wstring rest = text.substr(4);
    bool drive = rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == L':' &&
                 (rest.size() == 2 || is_separator(rest[2]));
    bool share = rest.size() >= 4 && ascii_upper(rest[0]) == L'U' && ascii_upper(rest[1]) == L'N' &&
                 ascii_upper(rest[2]) == L'C' && is_separator(rest[3]);
    if (drive) {
      text = std::move(rest);
    } else if (share) {
      text = L"\\\\" + rest.substr(4);
    } else {
      return std::nullopt;  // a pipe, a volume, NUL, GLOBALROOT...
    }
  }
  fs::path name(std::move(text));
  if (is_dos_device_name(name.filename().native())) return std::nullopt;
  return name;
}

Expected<fs::path, ReplaceError> resolve_names(const fs::path& path, const LookUp& look) {
  auto look_at = [&](const fs::path& name) {
    // A device's name is never opened, not even to look at it: opening a
    // pipe's name connects to whoever serves it.
    if (!disk_name(name)) return NameInfo{NameInfo::Kind::kDevice};
    return look(name);
  };
  auto plain = disk_name(path);
  if (!plain) return refused(shown(path) + " is not a regular file");
  auto whole = Name::of(plain->native());
  if (!whole) return ReplaceError{ReplaceStep::kCreate, ENOENT};
  Name resolved{whole->root, {}};
  std::vector<std::wstring> pending(whole->parts.rbegin(), whole->parts.rend());  // last first
  int links = 0;
  bool missing = false;                    // `resolved` no longer names something that exists
  NameInfo last{NameInfo::Kind::kFolder};  // what `resolved` names
  while (!pending.empty()) {
    std::wstring part = std::move(pending.back());
    pending.pop_back();
    Name candidate = resolved;
    candidate.parts.push_back(std::move(part));
    if (missing) {
      resolved = std::move(candidate);
      continue;
    }
    NameInfo info = look_at(candidate.path());
    if (info.kind != NameInfo::Kind::kLink) {
      // Missing, or not to be looked into: the steps that follow meet the
      // same error and report it as their own.
      missing = info.kind == NameInfo::Kind::kMissing;
      resolved = std::move(candidate);
      last = std::move(info);
      continue;
    }
    // The link itself is what the user configured; replacing it with a
    // plain file would silently cut their setup. Links that another user
    // planted are not followed, nor links in folders others may change.
    if (++links > kMaxLinks) return ReplaceError{ReplaceStep::kCreate, ELOOP};
    if (info.owner == Owner::kOther) {
      return refused(shown(candidate.path()) + " is a symbolic link that belongs to another user");
    }
    if (auto checked = check_folder(resolved.path(), look_at(resolved.path())); !checked) {
      return std::move(checked).error();
    }
    // A relative target starts from the folder that holds the link, one
    // that starts with "\" from that folder's root.
    std::wstring target = info.target.native();
    std::optional<Name> next;
    if (has_namespace_prefix(target)) {
      auto disk = disk_name(info.target);
      if (!disk) return refused(shown(info.target) + " is not a regular file");
      next = Name::of(disk->native());
    } else {
      next = Name::of(target);
    }
    if (!next) {
      next = resolved;
      if (!target.empty() && is_separator(target[0])) next->parts.clear();
      next->append(target);
    }
    if (!disk_name(next->path())) return refused(shown(next->path()) + " is not a regular file");
    resolved = Name{next->root, {}};
    pending.insert(pending.end(), next->parts.rbegin(), next->parts.rend());
    last = NameInfo{NameInfo::Kind::kFolder};
  }
  // "dir\" names no file, and a folder is not one either.
  const std::wstring& given = path.native();
  if (given.empty() || is_separator(given.back()) || last.kind == NameInfo::Kind::kFolder) {
    return ReplaceError{ReplaceStep::kCreate, EISDIR};
  }
  if (last.kind == NameInfo::Kind::kDevice) {
    // A pipe or a device is never opened for writing: a pipe of another
    // user's would receive the credentials, one of ours would hang the run.
    return refused(shown(resolved.path()) + " is not a regular file");
  }
  // Another user's file is theirs: neither replaced nor written into.
  if (last.kind == NameInfo::Kind::kFile && last.owner != Owner::kUser) {
    return refused(shown(resolved.path()) + " belongs to another user");
  }
  // The folder the file goes into, or the nearest one that exists, where
  // the missing ones will be made.
  Name dir = resolved;
  dir.parts.pop_back();
  NameInfo holder = look_at(dir.path());
  while (holder.kind == NameInfo::Kind::kMissing && !dir.parts.empty()) {
    dir.parts.pop_back();
    holder = look_at(dir.path());
  }
  if (auto checked = check_folder(dir.path(), holder); !checked) return std::move(checked).error();
  return resolved.path();
}

Expected<void, ReplaceError> rewrite_in_place(const fs::path& path, std::string_view content) {
  Identity me;
  if (!me.ok()) return ReplaceError{ReplaceStep::kCreate, last_error_number()};
  // Nobody else writes while it is rewritten; a writer that holds it
  // already makes this open fail.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC, FILE_SHARE_READ,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return ReplaceError{ReplaceStep::kCreate, last_error_number()};
  // What was looked at before may have been swapped since: the open file
  // itself must be a disk file of the user's.
  BY_HANDLE_FILE_INFORMATION about{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.get(), &about) ||
      (about.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return ReplaceError{ReplaceStep::kCreate, EPERM};
  }
  LocalDescriptor descriptor;
  PSID owner = nullptr;
  if (GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor.descriptor) != ERROR_SUCCESS ||
      owner_of(owner, me.user(), me.administrator()) != Owner::kUser) {
    return ReplaceError{ReplaceStep::kCreate, EPERM};
  }
  auto acl = owner_only_acl(me.user());
  if (!acl) return ReplaceError{ReplaceStep::kCreate, last_error_number()};
  // Protected: nothing inherited from the folder joins the one entry.
  DWORD set = SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, reinterpret_cast<ACL*>(acl.get()), nullptr);
  if (set != ERROR_SUCCESS) return ReplaceError{ReplaceStep::kCreate, error_number(set)};
  LARGE_INTEGER old_size{};
  if (!GetFileSizeEx(file.get(), &old_size)) {
    return ReplaceError{ReplaceStep::kWrite, last_error_number()};
  }
  // Growing the file first takes the space the new content needs: without
  // it, the old content stays as it was.
  auto old_end = static_cast<std::uint64_t>(old_size.QuadPart);
  if (content.size() > old_end && !set_end_of_file(file.get(), content.size())) {
    int error = last_error_number();
    set_end_of_file(file.get(), old_end);
    return ReplaceError{ReplaceStep::kWrite, error};
  }
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) ||
      !write_all(file.get(), content) || !set_end_of_file(file.get(), content.size()) ||
      !FlushFileBuffers(file.get())) {
    return ReplaceError{ReplaceStep::kWrite, last_error_number()};
  }
  if (!file.close()) return ReplaceError{ReplaceStep::kWrite, last_error_number()};
  return {};
}

namespace {

using base::Handle;
using base::write_all;

// Keeps temporary names well within MAX_PATH's file-name part.
constexpr std::size_t kMaxTempStem = 200;

// Writes the whole content to a file that must not exist yet, owner-only.
Expected<void, ReplaceError> write_new(const fs::path& path, std::string_view content) {
  base::OwnerOnly owner_only;
  if (!owner_only.ok()) return ReplaceError{ReplaceStep::kCreate, base::last_error_number()};
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner_only.attributes(), CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return ReplaceError{ReplaceStep::kCreate, base::last_error_number()};
  if (!write_all(file.get(), content) || !FlushFileBuffers(file.get())) {
    int error = base::last_error_number();
    file.close();
    DeleteFileW(path.c_str());
    return ReplaceError{ReplaceStep::kWrite, error};
  }
  if (!file.close()) {
    int error = base::last_error_number();
    DeleteFileW(path.c_str());
    return ReplaceError{ReplaceStep::kWrite, error};
  }
  return {};
}

std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (int i = 0; i < 8; ++i)
    out += kDigits[generator() % 36];
  return out;
}

// Fails at kChanged unless the file at `path` is still `expected`.
Expected<void, ReplaceError> check_unchanged(const fs::path& path, const FileIdentity* expected) {
  if (expected == nullptr) return {};
  auto now = file_identity(path);
  if (!now) return ReplaceError{ReplaceStep::kCreate, now.error().number};
  if (*now != *expected)
    return ReplaceError{ReplaceStep::kChanged, 0, "the file changed meanwhile"};
  return {};
}

std::int64_t ticks(const LARGE_INTEGER& time) {
  return static_cast<std::int64_t>(time.QuadPart);
}

Expected<void, ReplaceError> replace_atomically(const fs::path& path, std::string_view content,
                                                const FileIdentity* expected) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::wstring stem = path.filename().wstring().substr(0, kMaxTempStem);
  for (int attempt = 0;; ++attempt) {
    fs::path temp = dir / (L"." + stem + L".tmp-" + base::widen(random_suffix()));
    auto written = write_new(temp, content);
    if (!written && written.error().step == ReplaceStep::kCreate &&
        written.error().number == EEXIST && attempt < 100) {
      continue;
    }
    if (!written) return written;
    // The data is on disk before the move, and the move itself is written
    // through: the name holds the old or the new content, never a part.
    if (auto same = check_unchanged(path, expected); !same) {
      DeleteFileW(temp.c_str());
      return same;
    }
    if (!MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      int error = base::last_error_number();
      DeleteFileW(temp.c_str());
      return ReplaceError{ReplaceStep::kCreate, error};
    }
    return {};
  }
}

}  // namespace

Expected<fs::path, ReplaceError> resolve_for_writing(const fs::path& path) {
  // The same error a plain open gives for an empty name.
  if (path.empty()) return ReplaceError{ReplaceStep::kCreate, ENOENT};
  auto full = base::full_path(path);
  if (!full) return ReplaceError{ReplaceStep::kCreate, base::last_error_number()};
  base::Identity me;
  if (!me.ok()) return ReplaceError{ReplaceStep::kCreate, base::last_error_number()};
  return base::resolve_names(*full,
                             [&me](const fs::path& name) { return base::look_on_disk(name, me); });
}

namespace {}  // namespace

Expected<void, ReplaceError> replace_checked(const fs::path& path, std::string_view content,
                                             const FileIdentity* expected) {
  auto resolved = resolve_for_writing(path);
  if (!resolved) return std::move(resolved).error();
  const fs::path& target = *resolved;
  bool exists = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
  auto replaced = replace_atomically(target, content, expected);
  // A file the user may write can sit in a folder where they may not add
  // one (a shared folder), or be held open by a program that lets others
  // write but not rename it.
  if (!replaced && exists && replaced.error().step == ReplaceStep::kCreate &&
      (replaced.error().number == EACCES || replaced.error().number == EPERM ||
       replaced.error().number == EBUSY)) {
    if (auto same = check_unchanged(target, expected); !same) return same;
    return base::rewrite_in_place(target, content);
  }
  return replaced;
}

Expected<FileIdentity, OsError> file_identity(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, base::kShareAll, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr));
  if (!file.valid()) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return FileIdentity{};
    return OsError{base::error_number(error)};
  }
  BY_HANDLE_FILE_INFORMATION about{};
  FILE_BASIC_INFO times{};
  if (!GetFileInformationByHandle(file.get(), &about) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &times, sizeof times)) {
    return OsError{base::last_error_number()};
  }
  FileIdentity identity;
  identity.exists = true;
  identity.device = about.dwVolumeSerialNumber;
  identity.inode = (static_cast<std::uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
  identity.size = (static_cast<std::uint64_t>(about.nFileSizeHigh) << 32) | about.nFileSizeLow;
  identity.modified = ticks(times.LastWriteTime);
  identity.changed = ticks(times.ChangeTime);
  return identity;
}

Expected<std::vector<std::string>, OsError> list_directory(const fs::path& dir) {
  fs::path pattern = (dir.empty() ? fs::path(L".") : dir) / L"*";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return OsError{base::last_error_number()};
  std::vector<std::string> names;
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(base::narrow(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

Expected<void, OsError> make_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return OsError{ENOTDIR};
  }
  DWORD missing = GetLastError();
  if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND) {
    return OsError{base::error_number(missing)};
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && parent != dir.root_path()) {
    if (auto made = make_directories(parent); !made) return made;
  }
  if (dir.filename().empty()) return {};
  base::OwnerOnly owner_only;
  if (!owner_only.ok()) return OsError{base::last_error_number()};
  if (!CreateDirectoryW(dir.c_str(), owner_only.attributes())) {
    DWORD error = GetLastError();
    attributes = GetFileAttributesW(dir.c_str());
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return {};  // made by a run beside this one
    }
    return OsError{base::error_number(error)};
  }
  return {};
}

Expected<fs::path, ReplaceError> make_private_directory(std::string_view prefix) {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) return ReplaceError{ReplaceStep::kCreate, error.value()};
  // Absolute: a program given a path in it may change folders first.
  if (fs::path absolute = fs::absolute(base, error); !error) base = std::move(absolute);
  // The folder rule of a kubeconfig's folder holds for TMP too.
  auto resolved = resolve_for_writing(base / (std::string(prefix) + "check"));
  if (!resolved) return std::move(resolved).error();
  base = resolved->parent_path();
  base::OwnerOnly owner_only;
  if (!owner_only.ok()) return ReplaceError{ReplaceStep::kCreate, base::last_error_number()};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    fs::path dir = base / (std::string(prefix) + suffix);
    // Fails on a name that exists: the directory is always a new one.
    if (CreateDirectoryW(dir.c_str(), owner_only.attributes())) return dir;
    DWORD failure = GetLastError();
    if (failure != ERROR_ALREADY_EXISTS) {
      return ReplaceError{ReplaceStep::kCreate, base::error_number(failure)};
    }
  }
  return ReplaceError{ReplaceStep::kCreate, EEXIST};
}

Expected<void, ReplaceError> create_new_file(const fs::path& path, std::string_view content) {
  return write_new(path, content);
}

namespace {

// An exclusive LockFileEx() on an open file: closing the handle releases it.
class FileLock : public Files::Lock {
 public:
  explicit FileLock(HANDLE file) : file_(file) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() override { CloseHandle(file_); }

 private:
  HANDLE file_;
};

}  // namespace

Expected<std::unique_ptr<Files::Lock>, OsError> lock_file(const fs::path& path,
                                                          const std::function<void()>& on_wait) {
  base::OwnerOnly owner_only;
  if (!owner_only.ok()) return OsError{base::last_error_number()};
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            owner_only.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return OsError{base::last_error_number()};
  // Only a disk file is locked (a pipe where the lock belongs is not).
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return OsError{EINVAL};
  }
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      CloseHandle(file);
      return OsError{base::error_number(error)};
    }
    if (on_wait) on_wait();
    whole = OVERLAPPED{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
      int number = base::last_error_number();
      CloseHandle(file);
      return OsError{number};
    }
  }
  return std::unique_ptr<Files::Lock>(std::make_unique<FileLock>(file));
}

namespace {

// Reads the open disk file whole, never more than `limit` bytes.
Expected<std::string, ReadError> read_open_file(HANDLE file, std::size_t limit) {
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && static_cast<std::uint64_t>(size.QuadPart) > limit) {
    return ReadError{larger_than_text(limit), true};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    // A folder opens too, and fails here as it always did.
    if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
      return ReadError{os_error_text(base::last_error_number()), true};
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (n > limit - text.size()) return ReadError{larger_than_text(limit), true};
    text.append(buf, n);
  }
  return text;
}

}  // namespace

Expected<std::string, ReadError> read_file_bytes(const fs::path& path, std::size_t limit) {
  // Only a disk file is read. A device's name is not even opened (opening a
  // pipe's name connects to whoever serves it); anything else that opens
  // as something other than a disk file is closed unread, so a console or
  // a pipe cannot hold the run.
  auto full = base::full_path(path);
  if (full && !base::disk_name(*full)) return ReadError{std::string(kNotRegularFile)};
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, base::kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return ReadError{os_error_text(base::last_error_number())};
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return ReadError{std::string(kNotRegularFile)};
  return read_open_file(file.get(), limit);
}

Expected<std::string, ReadError> read_private_file(const fs::path& path, std::size_t limit) {
  // The folders on the way and the file pass the rules of a write (the
  // user's file, in folders nobody else may change); the file itself is
  // then opened without following a link. Its access list is not read:
  // Wine keeps none.
  auto resolved = resolve_for_writing(path);
  if (!resolved) return ReadError{failure_text(resolved.error())};
  auto full = base::full_path(path);
  if (full && !base::disk_name(*full)) return ReadError{std::string(kNotRegularFile)};
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, base::kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return ReadError{os_error_text(base::last_error_number())};
  BY_HANDLE_FILE_INFORMATION about{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.get(), &about) ||
      (about.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return ReadError{"not a regular file", true};
  }
  return read_open_file(file.get(), limit);
}

}  // namespace quill::base
