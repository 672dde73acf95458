#include "iam/api.h"

#include "common/operation.h"
#include "iam/models_json.h"

namespace iam {

using clients::Configuration;
using clients::Operation;

const std::string_view kDefaultBaseUrl = "https://identity.quillfen.com/iam";
const std::string_view kUserAgent = "OpenAPI-Generator/0.5.2-nightly.0/quillctl";

Configuration get_configuration(const std::string& token) {
  return clients::make_configuration("IAMService_URL", kDefaultBaseUrl, kUserAgent, token);
}

Configuration get_configuration_without_auth() {
  return clients::make_configuration("IAMService_URL", kDefaultBaseUrl, kUserAgent, std::nullopt);
}

std::string IdentityValidateApiTokenError::debug() const {
  return "UnknownValue(" + detail.value.text + ")";
}

std::optional<IdentityValidateApiTokenError> IdentityValidateApiTokenError::from_body(
    std::string_view body) {
  std::optional<clients::JsonValue> any = clients::json::parse_any(body);
  if (!any) return std::nullopt;
  return IdentityValidateApiTokenError{UnknownValue{std::move(*any)}};
}

std::string IdentityCreateApiSessionTokenError::debug() const {
  if (auto* s = std::get_if<StatusApiError>(&detail)) {
    return "Status" + std::to_string(s->status) + "(" + s->error.debug() + ")";
  }
  return "UnknownValue(" + std::get<UnknownValue>(detail).value.text + ")";
}

std::optional<IdentityCreateApiSessionTokenError> IdentityCreateApiSessionTokenError::from_body(
    std::string_view body) {
  std::optional<clients::JsonValue> any = clients::json::parse_any(body);
  if (!any) return std::nullopt;
  // The alternatives are tried in order and the first, Status400, accepts
  // every ApiError body whatever the status code was.
  try {
    auto error = clients::json::decode<models::ApiError>(body);
    return IdentityCreateApiSessionTokenError{StatusApiError{400, std::move(error)}};
  } catch (const clients::json::DecodeError&) {
    return IdentityCreateApiSessionTokenError{UnknownValue{std::move(*any)}};
  }
}

Outcome<models::ValidateApiTokenResponse, IdentityValidateApiTokenError>
identity_validate_api_token(const Configuration& configuration) {
  Operation op{"GET", "/validate-api-token", true, std::nullopt,
               "models::ValidateApiTokenResponse"};
  co_return co_await clients::perform<models::ValidateApiTokenResponse,
                                      IdentityValidateApiTokenError>(
      configuration, std::move(op), clients::decode_json<models::ValidateApiTokenResponse>);
}

Outcome<models::CreateSessionTokenResponse, IdentityCreateApiSessionTokenError>
identity_create_api_session_token(const Configuration& configuration,
                                  const models::CreateSessionTokenRequest& request) {
  // Never keyed: the API token travels in the body.
  Operation op{"POST", "/create-api-session-token", false, request.to_json(),
               "models::CreateSessionTokenResponse"};
  co_return co_await clients::perform<models::CreateSessionTokenResponse,
                                      IdentityCreateApiSessionTokenError>(
      configuration, std::move(op), clients::decode_json<models::CreateSessionTokenResponse>);
}

}  // namespace iam
