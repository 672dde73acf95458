#include "net/operation.h"

namespace quill::net {

HttpRequest build_request(const Configuration& configuration, const Operation& operation) {
  HttpRequest request;
  request.method = std::string(operation.method);
  // Joined as they are: a base path ending in "/" gives "//" and is sent so.
  request.url = configuration.base_path + operation.path;
  if (configuration.user_agent)
    request.headers.push_back({"User-Agent", *configuration.user_agent});
  if (operation.keyed && configuration.api_key) {
    request.headers.push_back(
        {"X-API-Authorization", configuration.api_key->header_value(), /*sensitive=*/true});
  }
  if (operation.body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = operation.body;
  }
  return request;
}

std::string unconvertible_message(std::string_view content_type, std::string_view model) {
  return "Received `" + std::string(content_type) +
         "` content type response that cannot be converted to `" + std::string(model) + "`";
}

}  // namespace quill::net
