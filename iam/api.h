// The operations of the identity service that the program calls: token
// validation (keyed) and session-token creation (never keyed). Like every
// service operation they return the model or an Error and must be awaited
// under the running platform::Runtime; the configuration must outlive the call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "iam/models.h"
#include "net/frame.h"

namespace quill::iam {

/// Returns the identity configuration authenticated with `token`; the base
/// path comes from IAMService_URL in `environment` or the built-in default.
net::Configuration get_configuration(const base::Environment& environment,
                                     const std::string& token);

/// Returns the identity configuration without an API key.
net::Configuration get_configuration_without_auth(const base::Environment& environment);

/// The built-in base URL (ends in "/iam").
extern const std::string_view kDefaultBaseUrl;
/// The User-Agent text of this client.
extern const std::string_view kUserAgent;

using net::UnknownValue;

/// Error detail of an ApiError body, named after a status code. The body
/// alone decides, so decoding always yields status 400; the other codes
/// exist for completeness of the type.
struct StatusApiError {
  std::uint16_t status = 400;
  models::ApiError error;
  bool operator==(const StatusApiError&) const = default;
};

/// Error detail of token validation: any JSON body.
struct IdentityValidateApiTokenError {
  UnknownValue detail;

  /// Returns `UnknownValue(<compact JSON>)`.
  std::string debug() const;
  /// Decodes an error body; nullopt when it is not JSON.
  static std::optional<IdentityValidateApiTokenError> from_body(std::string_view body);
};

/// Error detail of session-token creation: Status400(ApiError) ... or
/// UnknownValue.
struct IdentityCreateApiSessionTokenError {
  std::variant<StatusApiError, UnknownValue> detail;

  /// Returns `Status400(ApiError { error: "…", message: "…" })` or
  /// `UnknownValue(<compact JSON>)`.
  std::string debug() const;
  /// Decodes an error body; nullopt when it is not JSON.
  static std::optional<IdentityCreateApiSessionTokenError> from_body(std::string_view body);
};

template <class T, class E>
using Outcome = boost::asio::awaitable<base::Expected<T, net::ServiceError<E>>>;

/// GET /validate-api-token (keyed).
Outcome<models::ValidateApiTokenResponse, IdentityValidateApiTokenError>
identity_validate_api_token(const net::Configuration& configuration);

/// POST /create-api-session-token (never keyed; the token is in the body).
Outcome<models::CreateSessionTokenResponse, IdentityCreateApiSessionTokenError>
identity_create_api_session_token(const net::Configuration& configuration,
                                  const models::CreateSessionTokenRequest& request);

}  // namespace quill::iam
