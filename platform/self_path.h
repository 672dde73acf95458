// Where the running program lives, for the kubeconfigs that name it as the
// command kubectl runs for credentials.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quill::platform {

/// Returns the absolute path of the running executable, or nothing when the
/// system cannot say.
std::optional<std::filesystem::path> running_executable();

/// Returns true iff `path` is a file this user may run (not a folder).
bool is_runnable_file(const std::filesystem::path& path);

/// The file name kubectl finds the program by on PATH.
#ifdef _WIN32
inline constexpr const char* kProgramFileName = "quillctl.exe";
#else
inline constexpr const char* kProgramFileName = "quillctl";
#endif

/// Returns how a kubeconfig names the running program as its exec plugin's
/// command: the bare kProgramFileName when PATH, searched as kubectl
/// searches it (its absolute folders in order), finds this very file first,
/// so the entry keeps working when the program is upgraded in place; else
/// the absolute path. Nothing when the system cannot say where it runs from.
std::optional<std::string> plugin_command();

}  // namespace quill::platform
