// The per-user credential file, ~/.tamber-guild/auth.json: a JSON object
// whose string member API_TOKEN holds the token that token-login stored.
// This is the reading side; token-login writes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/expected.h"
#include "base/files.h"

namespace quill::state {

/// Why the stored token could not be had, as the line to show
/// ("... Exiting.").
struct CredentialsError {
  std::string message;
};

/// Returns the path of the credential file under `home`.
std::filesystem::path credential_file_path(const std::filesystem::path& home);

/// Returns the token stored in `files`, or why it cannot. Prints nothing.
base::Expected<std::string, CredentialsError> get_token_from_file_storage(base::Files& files);

/// The session token of a run and where it was found.
struct SessionToken {
  std::string value;
  /// True when it came from QUILLCTL_SESSION_TOKEN, false from the store.
  bool from_environment = false;
};

/// Selects the session token of a run: QUILLCTL_SESSION_TOKEN in
/// `environment` exactly as set (empty included), else the token stored in
/// `files` (get_token_from_file_storage()). Prints nothing: the caller says
/// what it needs to about the choice.
base::Expected<SessionToken, CredentialsError> select_session_token(
    const base::Environment& environment, base::Files& files);

}  // namespace quill::state
