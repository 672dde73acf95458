#include "iam/api.h"

#include "iam/models_json.h"
#include "net/operation.h"

namespace quill::iam {

using net::Configuration;
using net::Operation;

const std::string_view kDefaultBaseUrl = "https://identity.quillfen.com/iam";
const std::string_view kUserAgent = "OpenAPI-Generator/0.5.2-nightly.0/quillctl";

Configuration get_configuration(const base::Environment& environment, const std::string& token) {
  return net::make_configuration(environment, "IAMService_URL", kDefaultBaseUrl, kUserAgent, token);
}

Configuration get_configuration_without_auth(const base::Environment& environment) {
  return net::make_configuration(environment, "IAMService_URL", kDefaultBaseUrl, kUserAgent,
                                 std::nullopt);
}

Outcome<models::ValidateApiTokenResponse, IdentityValidateApiTokenError>
identity_validate_api_token(const Configuration& configuration) {
  Operation op{"GET", "/validate-api-token", true, std::nullopt,
               "models::ValidateApiTokenResponse"};
  co_return co_await net::perform<models::ValidateApiTokenResponse, IdentityValidateApiTokenError>(
      configuration, std::move(op), net::decode_json<models::ValidateApiTokenResponse>);
}

Outcome<models::CreateSessionTokenResponse, IdentityCreateApiSessionTokenError>
identity_create_api_session_token(const Configuration& configuration,
                                  const models::CreateSessionTokenRequest& request) {
  // Never keyed: the API token travels in the body.
  Operation op{"POST", "/create-api-session-token", false, request.to_json(),
               "models::CreateSessionTokenResponse"};
  co_return co_await net::perform<models::CreateSessionTokenResponse,
                                  IdentityCreateApiSessionTokenError>(
      configuration, std::move(op), net::decode_json<models::CreateSessionTokenResponse>);
}

}  // namespace quill::iam
