// What the home directory is made of on each platform (env_posix.cc,
// env_windows.cc).
#pragma once

#include <filesystem>
#include <optional>

namespace quill::base {

/// The variable that names the home directory: HOME, or USERPROFILE on Windows.
extern const char* const kHomeVariable;

/// The home directory of the account the program runs as, from the system's
/// account record (POSIX) or the profile folder it reports (Windows).
std::optional<std::filesystem::path> account_home_directory();

}  // namespace quill::base
