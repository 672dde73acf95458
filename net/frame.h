// The frame shared by the provisioning and identity clients: where a service
// lives and how to authenticate (Configuration, ApiKey), the result of every
// operation (ServiceError, ResponseContent), the three-state Nullable used by
// the JSON models, and the small text helpers of request building.
// A Configuration is built once and then only read; copies share one
// HttpClient.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/env.h"
#include "base/expected.h"
#include "base/text_forms.h"

namespace quill::net {

/// The credential of a keyed request.
struct ApiKey {
  std::string key;
  std::optional<std::string> prefix;
  /// Returns "{prefix} {key}" when a prefix is present, the key alone otherwise.
  std::string header_value() const;
};

/// Shared connection pool and TLS settings (see net/transport.h).
class HttpClient;

/// Per-service client settings.
struct Configuration {
  std::string base_path;                  ///< Prefix of every request URL, used verbatim.
  std::optional<std::string> user_agent;  ///< Value of the User-Agent header.
  std::shared_ptr<HttpClient> client;     ///< Never null in a built configuration.
  std::optional<ApiKey> api_key;          ///< Sent by the keyed operations only.
};

/// Builds a configuration for one service: the base path from the variable
/// `url_variable` of `environment` when it is set and valid UTF-8,
/// `default_url` otherwise; `token` becomes an ApiKey with an empty prefix.
Configuration make_configuration(const base::Environment& environment, const char* url_variable,
                                 std::string_view default_url, std::string_view user_agent,
                                 std::optional<std::string> token);

/// Returns `configuration` authenticated with `token`, as make_configuration
/// would have made it.
Configuration with_token(Configuration configuration, std::string token);

/// A model member that may be absent, null or hold a value; the three
/// cases are kept apart.
template <class T>
class Nullable {
 public:
  /// The absent state.
  Nullable() = default;
  /// The value state.
  Nullable(T value) : state_(kValue), value_(std::move(value)) {}
  /// The null state.
  static Nullable null() {
    Nullable n;
    n.state_ = kNull;
    return n;
  }

  /// Returns true iff the member was not present.
  bool is_absent() const { return state_ == kAbsent; }
  /// Returns true iff the member was present as `null`.
  bool is_null() const { return state_ == kNull; }
  /// Returns true iff the member holds a value.
  bool has_value() const { return state_ == kValue; }
  /// Returns the value; only valid when has_value().
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  /// Returns the value, or `fallback` when absent or null.
  T value_or(T fallback) const { return has_value() ? *value_ : std::move(fallback); }
  /// Returns the value as an optional (absent and null alike are nullopt).
  std::optional<T> to_optional() const { return has_value() ? value_ : std::nullopt; }

  bool operator==(const Nullable& other) const {
    return state_ == other.state_ && (state_ != kValue || *value_ == *other.value_);
  }

 private:
  enum State { kAbsent, kNull, kValue };
  State state_ = kAbsent;
  std::optional<T> value_;
};

/// The request could not be built or sent, or the body could not be read.
/// `message` is the HTTP library's text; it never holds the token.
struct TransportError {
  std::string message;
};

/// A success body was not valid JSON for the expected model, or its
/// content type could not be used.
struct JsonError {
  std::string message;
};

/// An input/output failure (no operation of this program produces it).
struct IoError {
  std::string message;
};

/// The answer to a request that failed with a status from 400 to 599.
template <class E>
struct ResponseContent {
  std::uint16_t status = 0;
  std::string content;      ///< The whole body as received.
  std::optional<E> entity;  ///< The error detail, when the body decodes as one.
};

/// Returns the standard reason phrase of an HTTP status code, or
/// "<unknown status code>".
std::string_view status_reason(std::uint16_t status);

/// Shared renderings of the alternatives that do not depend on E.
std::string transport_display(const TransportError& e);
std::string json_display(const JsonError& e);
std::string io_display(const IoError& e);
std::string transport_debug(const TransportError& e);
std::string json_debug(const JsonError& e);
std::string io_debug(const IoError& e);
std::string response_display(std::uint16_t status);

/// The error of every service operation. E is the operation's error-detail
/// type and must have `std::string debug() const`.
template <class E>
struct ServiceError {
  std::variant<TransportError, JsonError, IoError, ResponseContent<E>> value;

  /// Returns "error in {module}: {detail}", e.g.
  /// "error in response: status code 404 Not Found".
  std::string display() const {
    if (auto* t = std::get_if<TransportError>(&value)) return transport_display(*t);
    if (auto* j = std::get_if<JsonError>(&value)) return json_display(*j);
    if (auto* i = std::get_if<IoError>(&value)) return io_display(*i);
    return response_display(std::get<ResponseContent<E>>(value).status);
  }

  /// Returns the debug form, e.g.
  /// `ResponseError(ResponseContent { status: 404, content: "...", entity: None })`.
  std::string debug() const {
    if (auto* t = std::get_if<TransportError>(&value)) return transport_debug(*t);
    if (auto* j = std::get_if<JsonError>(&value)) return json_debug(*j);
    if (auto* i = std::get_if<IoError>(&value)) return io_debug(*i);
    const auto& r = std::get<ResponseContent<E>>(value);
    std::string entity = r.entity ? "Some(" + r.entity->debug() + ")" : "None";
    return "ResponseError(" +
           base::DebugStruct("ResponseContent")
               .field("status", std::to_string(r.status))
               .field("content", base::quoted(r.content))
               .field("entity", entity)
               .finish() +
           ")";
  }

  /// Returns true iff this is a ResponseError.
  bool is_response() const { return std::holds_alternative<ResponseContent<E>>(value); }
  /// Returns the ResponseContent; only valid when is_response().
  const ResponseContent<E>& response() const { return std::get<ResponseContent<E>>(value); }
};

/// Encodes one path parameter by the form-urlencoded byte rules: ASCII
/// letters, digits and `*-._` kept, space as `+`, every other byte `%XX`.
std::string urlencode(std::string_view text);

/// The classification of a response's content type.
struct ContentType {
  enum Kind { kJson, kText, kUnsupported };
  Kind kind;
  std::string text;  ///< The content-type text as received.
};

/// Classifies a content type: JSON when it begins with "application" and
/// contains "json"; plain text when it begins with "text/plain"; otherwise
/// unsupported. Case-sensitive.
ContentType classify_content_type(std::string_view text);

/// A JSON value that a model does not describe, kept as its compact text.
struct JsonValue {
  std::string text;
  bool operator==(const JsonValue&) const = default;
};

/// Error detail of a JSON body that no declared detail type reads; its
/// debug form is `UnknownValue(<compact JSON>)`.
struct UnknownValue {
  JsonValue value;
  bool operator==(const UnknownValue&) const = default;
};

}  // namespace quill::net
