#include "iam/models.h"

#include "base/text_forms.h"
#include "iam/models_json.h"

namespace quill::iam::models {

using net::json::Object;
using net::json::Value;

std::string CreateSessionTokenRequest::to_json() const {
  return net::json::Writer()
      .text("api_token", api_token)
      .integer("days_to_expire", days_to_expire)
      .finish();
}

std::string ApiError::debug() const {
  return base::DebugStruct("ApiError")
      .field("error", base::quoted(error))
      .field("message", base::quoted(message))
      .finish();
}

void read(Value& value, ValidateApiTokenResponse& out) {
  Object o(value, "ValidateApiTokenResponse");
  o.required("sub", out.sub);
  o.required("exp", out.exp);
  o.required("scopes", out.scopes);
  o.required("group_id", out.group_id);
  o.finish();
}

void read(Value& value, CreateSessionTokenResponse& out) {
  Object o(value, "CreateSessionTokenResponse");
  o.required("session_token", out.session_token);
  o.required("group_identifier", out.group_identifier);
  o.finish();
}

void read(Value& value, ApiError& out) {
  Object o(value, "ApiError");
  o.required("error", out.error);
  o.required("message", out.message);
  o.finish();
}

}  // namespace quill::iam::models
