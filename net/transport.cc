// The rules every request of the service clients follows, whatever the
// platform's exchange: header values that cannot split a request, redirects
// that never lower the protection nor carry a secret away, and bodies that
// are UTF-8.
#include "net/transport.h"

#include "base/text_forms.h"

namespace quill::net {
namespace {

namespace asio = boost::asio;

constexpr int kMaxRedirects = 10;

// Header values travel on one line: control characters other than tab
// would split or corrupt the request.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<base::Expected<HttpResponse, TransportError>> HttpClient::send(
    HttpRequest request) {
  for (const HttpHeader& h : request.headers) {
    // The value may be the token: the message never shows it.
    if (!valid_header_value(h.value)) {
      co_return TransportError{"builder error: invalid value for header `" + h.name + "`"};
    }
  }

  auto parsed = parse_url(request.url);
  if (!parsed) co_return TransportError{parsed.error().message};
  Url url = *std::move(parsed);
  const std::string first_origin = url.origin();

  for (int redirects = 0;; ++redirects) {
    auto exchanged = co_await exchange_->exchange(request, url);
    if (!exchanged) co_return std::move(exchanged).error();
    HttpAnswer& answer = *exchanged;
    HttpResponse& response = answer.response;

    std::uint16_t status = response.status;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && answer.location) {
      if (redirects >= kMaxRedirects) co_return TransportError{"too many redirects"};
      auto next = parse_url(resolve_location(url, *answer.location));
      if (!next) {
        if (next.error().unsupported_scheme) {
          co_return TransportError{"redirect to a URL that is neither http nor https"};
        }
        co_return TransportError{"redirect: " + next.error().message};
      }
      Url target = *std::move(next);
      // A redirect never lowers the protection the request started with,
      // and a body (the API token of token-login, say) never leaves the
      // origin it was meant for. The texts name the origin only: a path or
      // query could carry anything.
      if (url.tls() && !target.tls()) {
        co_return TransportError{"redirect from https to http refused: " + target.origin()};
      }
      const bool keeps_body = status == 307 || status == 308;
      if (target.origin() != first_origin && keeps_body && request.body) {
        co_return TransportError{"redirect of a request with a body to another origin refused: " +
                                 target.origin()};
      }
      url = std::move(target);
      if (url.origin() != first_origin) {
        std::erase_if(request.headers, [](const HttpHeader& h) { return h.sensitive; });
      }
      // As browsers do: 301/302/303 turn a request with a body into a GET.
      if (status <= 303 && request.method != "GET") {
        request.method = "GET";
        request.body.reset();
        std::erase_if(request.headers,
                      [](const HttpHeader& h) { return h.name == "Content-Type"; });
      }
      continue;
    }

    if (!base::is_valid_utf8(response.body)) {
      co_return TransportError{"error decoding response body: invalid UTF-8"};
    }
    co_return std::move(response);
  }
}

}  // namespace quill::net
