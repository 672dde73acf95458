// Where the running program lives, for the kubeconfigs that name it as the
// command kubectl runs for credentials.
#pragma once

#include <filesystem>
#include <optional>

namespace quill {

/// Returns the absolute path of the running executable, or nothing when the
/// system cannot say.
std::optional<std::filesystem::path> running_executable();

}  // namespace quill
