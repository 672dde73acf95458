// The error details of the identity operations, read from error bodies.
// Apart from the operations so that it is tested and fuzzed without a
// connection.
#include "iam/api.h"
#include "iam/models_json.h"
#include "net/json.h"

namespace quill::iam {

std::string IdentityValidateApiTokenError::debug() const {
  return "UnknownValue(" + detail.value.text + ")";
}

std::optional<IdentityValidateApiTokenError> IdentityValidateApiTokenError::from_body(
    std::string_view body) {
  std::optional<net::JsonValue> any = net::json::parse_any(body);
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
  std::optional<net::JsonValue> any = net::json::parse_any(body);
  if (!any) return std::nullopt;
  // The alternatives are tried in order and the first, Status400, accepts
  // every ApiError body whatever the status code was.
  try {
    auto error = net::json::decode<models::ApiError>(body);
    return IdentityCreateApiSessionTokenError{StatusApiError{400, std::move(error)}};
  } catch (const net::json::DecodeError&) {
    return IdentityCreateApiSessionTokenError{UnknownValue{std::move(*any)}};
  }
}

}  // namespace quill::iam
