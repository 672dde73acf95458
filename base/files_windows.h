// The decisions of the Windows file helpers (files_windows.cc), apart from
// the disk so that tests can give them any owner, access list or link:
// whose an object is, whether a folder's access list lets other users
// change it, where a link points, which names open a device, and the walk
// along a path that resolve_for_writing makes. Only files_windows.cc and its
// test include this.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/files.h"

namespace quill::base {

/// Whose an object is, as the checks on files, links and folders see it:
/// the Windows form of "the user's", "root's" and "another user's".
enum class Owner {
  kUser,    ///< The current user's (or the Administrators group's, when the user is one).
  kSystem,  ///< SYSTEM's, TrustedInstaller's or the Administrators group's.
  kOther,   ///< Anybody else's, or an owner that cannot be read.
};

/// Whose `owner` is for the user `user`. An administrator's elevated runs
/// make files that the Administrators group owns, so for a user who belongs
/// to it (`user_is_administrator`, enabled or not) those are the user's.
Owner owner_of(PSID owner, PSID user, bool user_is_administrator);

/// True when the access list `dacl` of a folder (null: none, so everybody
/// may do anything) lets somebody other than `user` and the system remove
/// or rename what the folder holds, rename or delete the folder itself, or
/// change its access list or owner: the Windows form of a folder others
/// may write without the sticky bit. Others who may only add files and
/// folders leave what is there to its owners, as the sticky bit does.
bool others_may_change(const ACL* dacl, PSID user);

/// Where the symbolic link or junction whose reparse data (as
/// FSCTL_GET_REPARSE_POINT gives it) is `data` points: an absolute name in
/// Win32 form, or one relative to the folder that holds the link. Nothing
/// for other reparse points, which the system resolves itself (a volume
/// mounted on a folder, a cloud file), nor for data too short.
std::optional<std::filesystem::path> link_target(std::string_view data);

/// The disk name an absolute `path` stands for, with a "\\?\" or "\\.\"
/// before a drive or a share taken off; nothing when it names a device
/// rather than a file: the device namespaces (a pipe "\\.\pipe\...", a
/// volume, "\\.\NUL") and the DOS device names in any folder (CON, NUL,
/// AUX, PRN, COM1..., LPT1..., with any extension).
std::optional<std::filesystem::path> disk_name(const std::filesystem::path& path);

/// What one existing name is, for resolve_names.
struct NameInfo {
  enum class Kind {
    kMissing,  ///< Nothing there (or nothing that can be looked at).
    kFile,     ///< A disk file.
    kFolder,   ///< A folder (or a reparse point the system walks through).
    kLink,     ///< A symbolic link or junction to `target`.
    kDevice,   ///< A pipe, a console, a device: never opened for data.
  };
  Kind kind = Kind::kMissing;
  Owner owner = Owner::kOther;
  bool others_may_change = false;     ///< For a folder: others_may_change() of its access list.
  std::filesystem::path target = {};  ///< For a link: link_target() of its data.
};

/// Tells what the absolute name given is, without following a link at its end.
using LookUp = std::function<NameInfo(const std::filesystem::path&)>;

/// resolve_for_writing of the absolute `path` (as GetFullPathNameW gives
/// it), with `look` telling what each name on the way is.
Expected<std::filesystem::path, ReplaceError> resolve_names(const std::filesystem::path& path,
                                                            const LookUp& look);

/// Rewrites the existing disk file of the user's at `path` in place, for
/// where it cannot be replaced by a move: the file is made owner-only and
/// grown to the new size before the first byte changes, so a full disk
/// leaves the old content whole, and cut to the new size after.
Expected<void, ReplaceError> rewrite_in_place(const std::filesystem::path& path,
                                              std::string_view content);

}  // namespace quill::base
