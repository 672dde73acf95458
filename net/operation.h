// How every service operation is performed: build one HTTP request from the
// configuration, send it on the caller's executor, and turn the answer into the
// success model or a ServiceError. Used by the operation files of both clients;
// not part of their public headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "net/frame.h"
#include "net/json.h"
#include "net/transport.h"

namespace quill::net {

/// What differs between operations.
struct Operation {
  std::string_view method;          ///< "GET", "POST" or "DELETE".
  std::string path;                 ///< Path parameters already encoded; query included.
  bool keyed = false;               ///< Sends X-API-Authorization when a key is configured.
  std::optional<std::string> body;  ///< Compact JSON.
  std::string_view model;           ///< Success type as named in content-type messages.
  bool text_result = false;         ///< A text/plain answer is the result itself.
};

/// Returns the request of `operation`: base path and path joined as they
/// are, User-Agent, the key header where due, the JSON body.
HttpRequest build_request(const Configuration& configuration, const Operation& operation);

/// Returns the message of an answer whose content type cannot give `model`.
std::string unconvertible_message(std::string_view content_type, std::string_view model);

/// The result of an operation: its success model or the ServiceError.
template <class T, class E>
using OperationResult = base::Expected<T, ServiceError<E>>;

/// Turns a sent request's outcome into the operation's result. `decode`
/// reads a JSON body as T and throws json::DecodeError.
template <class T, class E, class Decode>
OperationResult<T, E> interpret(base::Expected<HttpResponse, TransportError> sent,
                                const Operation& operation, Decode decode) {
  auto fail = [](auto error) { return base::Unexpected(ServiceError<E>{std::move(error)}); };
  if (!sent) return fail(std::move(sent).error());
  HttpResponse& response = *sent;
  if (response.status >= 400 && response.status <= 599) {
    std::optional<E> entity = E::from_body(response.body);
    return fail(ResponseContent<E>{response.status, std::move(response.body), std::move(entity)});
  }
  ContentType type = classify_content_type(response.content_type);
  switch (type.kind) {
    case ContentType::kJson:
      try {
        return decode(std::string_view(response.body));
      } catch (const json::DecodeError& e) {
        return fail(JsonError{e.message});
      }
    case ContentType::kText:
      if constexpr (std::is_same_v<T, std::string>) {
        if (operation.text_result) return std::move(response.body);
      }
      return fail(JsonError{unconvertible_message("text/plain", operation.model)});
    case ContentType::kUnsupported:
      break;
  }
  return fail(JsonError{unconvertible_message(type.text, operation.model)});
}

/// Performs `operation` and returns its result; `configuration` must
/// outlive the call.
template <class T, class E, class Decode>
boost::asio::awaitable<OperationResult<T, E>> perform(const Configuration& configuration,
                                                      Operation operation, Decode decode) {
  HttpRequest request = build_request(configuration, operation);
  std::shared_ptr<HttpClient> client = configuration.client;
  auto sent = co_await client->send(std::move(request));
  co_return interpret<T, E>(std::move(sent), operation, decode);
}

/// Decodes a JSON body as T (the model's read() found by lookup).
template <class T>
T decode_json(std::string_view body) {
  return json::decode<T>(body);
}

}  // namespace quill::net
