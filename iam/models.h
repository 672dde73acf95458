// The JSON models of the identity service that the program exchanges.
// Member names are the JSON member names; decoding is strict (see
// iam/models_json.h) and request bodies are written compact in declaration
// order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/frame.h"

namespace quill::iam::models {

/// The claims of a token.
struct ValidateApiTokenResponse {
  std::string sub;  ///< Names the user's notification channel.
  std::int32_t exp = 0;
  std::vector<std::string> scopes;
  std::int64_t group_id = 0;
};

/// Body of session-token creation.
struct CreateSessionTokenRequest {
  std::string api_token;
  net::Nullable<std::int64_t> days_to_expire;  ///< Omitted when absent.

  /// Returns the compact JSON body.
  std::string to_json() const;
};

/// Answer to session-token creation.
struct CreateSessionTokenResponse {
  std::string session_token;
  std::string group_identifier;
};

/// Error body of the identity service.
struct ApiError {
  std::string error;
  std::string message;

  /// Returns `ApiError { error: "…", message: "…" }`.
  std::string debug() const;
  bool operator==(const ApiError&) const = default;
};

}  // namespace quill::iam::models
