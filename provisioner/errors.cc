// The error details of the provisioning operations, read from error
// bodies. Apart from the operations so that it is tested and fuzzed without
// a connection.
#include "net/json.h"
#include "provisioner/api.h"

namespace quill::provisioner {

std::string OperationError::debug() const {
  if (auto* d = std::get_if<DefaultResponse>(&detail)) {
    return "DefaultResponse(" + base::quoted(d->value) + ")";
  }
  return "UnknownValue(" + std::get<UnknownValue>(detail).value.text + ")";
}

std::optional<OperationError> OperationError::from_body(std::string_view body) {
  std::optional<net::JsonValue> any = net::json::parse_any(body);
  if (!any) return std::nullopt;
  if (any->text.starts_with('"')) {
    auto text = net::json::Value::parse(any->text).get<std::string>();
    return OperationError{DefaultResponse{std::move(text)}};
  }
  return OperationError{UnknownValue{std::move(*any)}};
}

}  // namespace quill::provisioner
