#include "net/frame.h"

#include <algorithm>

#include "base/env.h"
#include "base/text_forms.h"
#include "net/transport.h"
#include "net/url.h"

namespace quill::net {

std::string ApiKey::header_value() const {
  return prefix ? *prefix + " " + key : key;
}

Configuration make_configuration(const base::Environment& environment, const char* url_variable,
                                 std::string_view default_url, std::string_view user_agent,
                                 std::optional<std::string> token) {
  Configuration c;
  c.base_path = environment.text(url_variable).value_or(std::string(default_url));
  c.user_agent = std::string(user_agent);
  c.client = std::make_shared<HttpClient>(make_http_exchange());
  if (token) c = with_token(std::move(c), std::move(*token));
  return c;
}

Configuration with_token(Configuration configuration, std::string token) {
  configuration.api_key = ApiKey{std::move(token), std::string()};
  return configuration;
}

std::string_view status_reason(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// Error texts can quote what a server sent: shown, never obeyed.
std::string transport_display(const TransportError& e) {
  return "error in transport: " + base::displayable(e.message);
}
std::string json_display(const JsonError& e) {
  return "error in json: " + base::displayable(e.message);
}
std::string io_display(const IoError& e) {
  return "error in IO: " + base::displayable(e.message);
}
std::string transport_debug(const TransportError& e) {
  return "Transport(Error(" + base::quoted(e.message) + "))";
}
std::string json_debug(const JsonError& e) {
  return "Json(Error(" + base::quoted(e.message) + "))";
}
std::string io_debug(const IoError& e) {
  return "Io(Error(" + base::quoted(e.message) + "))";
}

std::string response_display(std::uint16_t status) {
  return "error in response: status code " + std::to_string(status) + " " +
         std::string(status_reason(status));
}

std::string urlencode(std::string_view text) {
  // Blanks pass the encoder and become '+' after it; a '+' of the text is
  // encoded, so the two never mix.
  std::string out = percent_encode(text, [](unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
           b == '-' || b == '.' || b == '_' || b == ' ';
  });
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

ContentType classify_content_type(std::string_view text) {
  if (text.starts_with("application") && text.find("json") != std::string_view::npos) {
    return {ContentType::kJson, std::string(text)};
  }
  if (text.starts_with("text/plain")) return {ContentType::kText, std::string(text)};
  return {ContentType::kUnsupported, std::string(text)};
}

}  // namespace quill::net
