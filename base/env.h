// Process environment and the user's home directory, the only places the
// program reads settings from besides its command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quill::base {

/// Returns the value of environment variable `name` when it is set and is
/// valid UTF-8 text; nullopt otherwise.
std::optional<std::string> env_text(const char* name);

/// The variables a command reads, read-only. Abstract so that tests can give
/// a command variables of their own without changing the process's.
class Environment {
 public:
  virtual ~Environment() = default;
  /// Returns the value of variable `name` when it is set and is valid UTF-8
  /// text; nullopt otherwise.
  virtual std::optional<std::string> text(const char* name) const = 0;
};

/// Returns the process's own environment (as env_text() reads it).
const Environment& process_environment();

/// Returns the user's home directory: USERPROFILE on Windows, HOME
/// elsewhere, falling back to the account record when the variable is unset.
/// A variable that is set but empty means there is no home directory.
std::optional<std::filesystem::path> home_directory();

/// Separates the entries of a list of paths in one variable (KUBECONFIG).
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

/// Returns the operating system's message text for error number `code`.
std::string os_error_text(int code);

}  // namespace quill::base
