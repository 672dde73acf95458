// The HTTP/1.1 exchange over WinHTTP. One request per call, redirects left
// to the shared policy of transport.cc; WinHTTP pools the connections.
// Each request runs in WinHTTP's synchronous mode on a thread of its own
// (blocking_call_windows.h), so that its steps read in order and a
// cancelled wait ends the request by closing its handle.
// Header values are handed to WinHTTP as given; WinHTTP adds Host,
// Content-Length and Connection. Some WinHTTP implementations strip a
// leading blank of a header value; nothing in WinHTTP keeps it.
#include <charconv>
#include <chrono>
#include <functional>

#include "net/blocking_call_windows.h"
#include "net/transport.h"
#include "net/winhttp_windows.h"

namespace quill::net {
namespace {

namespace asio = boost::asio;
using net::Fault;
using net::RequestError;

// A server that sends nothing for this long is taken for gone.
constexpr DWORD kSilenceMs = 60'000;

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b < 0x7F) || b == '\t')) return false;
  }
  return true;
}

// The failure as the Linux build words it, as far as WinHTTP tells.
std::string describe_http_failure(const RequestError& f) {
  std::string port = std::to_string(f.port);
  switch (f.fault) {
    case Fault::kSetup:
      return f.message;
    case Fault::kResolve:
      return "Could not resolve host: " + f.host;
    case Fault::kResolveProxy:
      return "Could not resolve proxy: " + f.host;
    case Fault::kConnect:
      return "Failed to connect to " + f.host + " port " + port + ": " + f.message;
    case Fault::kConnectTimeout:
      return "Connection to " + f.host + " port " + port + " timed out after " +
             std::to_string(net::kConnectTimeoutMs / 1000) + " s";
    case Fault::kProxyRefused:
      return "CONNECT tunnel failed, response " + std::to_string(f.status);
    case Fault::kProxy:
      return "Proxy CONNECT aborted: " + f.message;
    case Fault::kTlsVerify:
      return "SSL certificate problem: " + f.message;
    case Fault::kTls:
      return "TLS connect error: " + f.message;
    case Fault::kSend:
      return "Send failure: " + f.message;
    case Fault::kSilence:
      return "timed out: no data from the server for " + std::to_string(kSilenceMs / 1000) + " s";
    case Fault::kTooLong:
      return "timed out: no whole answer from the server within " +
             std::to_string(kExchangeTimeout.count()) + " min";
    case Fault::kEmptyReply:
      return f.message.empty() ? "Empty reply from server"
                               : "Empty reply from server (" + f.message + ")";
    case Fault::kHeadTooLarge:
      return "response headers too large";
    case Fault::kCutShort:
      return "transfer closed with outstanding read data remaining";
    case Fault::kBadResponse:
      return "invalid HTTP response: " + f.message;
    case Fault::kCancelled:
      return "the request was cancelled";
    case Fault::kOther:
      return "Recv failure: " + f.message;
  }
  return f.message;
}

// The request's headers as WinHTTP takes them, with what the exchange of
// every platform adds, but for the secret ones (secret_block).
std::string header_block(const HttpRequest& request, bool plain_via_proxy,
                         const std::optional<Url>& proxy) {
  std::string block;
  if (plain_via_proxy && proxy && !proxy->userinfo.empty()) {
    block += "Proxy-Authorization: " + basic_credentials(proxy->userinfo) + "\r\n";
  }
  for (const HttpHeader& h : request.headers) {
    if (!h.sensitive) block += h.name + ": " + h.value + "\r\n";
  }
  block += "Accept: */*\r\n";
  return block;
}

// The headers that only the server may see.
std::string secret_block(const HttpRequest& request, const Url& url) {
  std::string block;
  if (!url.userinfo.empty()) block += "Authorization: " + basic_credentials(url.userinfo) + "\r\n";
  for (const HttpHeader& h : request.headers) {
    if (h.sensitive) block += h.name + ": " + h.value + "\r\n";
  }
  return block;
}

// Reads the body, refusing one larger than kMaxBodyBytes.
base::Expected<std::string, RequestError> read_body(net::Request& request,
                                                    std::optional<std::uint64_t> announced) {
  if (announced && *announced > kMaxBodyBytes) {
    return RequestError{Fault::kSetup, {}, 0, "response body too large"};
  }
  std::string body;
  for (bool first = true;; first = false) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.handle(), &available)) {
      return net::failure_of(request, GetLastError(), true);
    }
    // What was received with the head, less the body bytes it took along,
    // is the head at least: a WinHTTP that keeps only part of a long head
    // line (and applies no limit) still has it refused.
    if (first &&
        request.head_received - std::int64_t{available} > std::int64_t{net::kMaxHeaderBytes}) {
      return RequestError{Fault::kHeadTooLarge, {}, 0, {}};
    }
    if (available == 0) break;
    if (body.size() + available > kMaxBodyBytes) {
      return RequestError{Fault::kSetup, {}, 0, "response body too large"};
    }
    std::size_t had = body.size();
    body.resize(had + available);
    DWORD read = 0;
    if (!WinHttpReadData(request.handle(), body.data() + had, available, &read)) {
      return net::failure_of(request, GetLastError(), true);
    }
    body.resize(had + read);
    request.progress();
    if (read == 0) break;
  }
  // A connection that ended early may look like the end of the body.
  if (announced && body.size() < *announced) return RequestError{Fault::kCutShort, {}, 0, {}};
  return body;
}

// The result of one attempt, and whether it may be made once more: a GET
// sent on a kept-alive connection that the server had closed meanwhile.
struct Attempt {
  base::Expected<HttpAnswer, TransportError> result = TransportError{};
  bool resend = false;
};

// The size of the answer's head in bytes, as WinHTTP kept it.
std::size_t head_size(HINTERNET h) {
  DWORD size = 0;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  return size / sizeof(wchar_t);
}

base::Expected<HttpAnswer, TransportError> exchange_blocking(
    const std::shared_ptr<net::Request>& request, const HttpRequest& http, bool& resend) {
  const Url& url = request->url;
  bool plain_via_proxy = request->proxy && !url.tls();
  std::string headers = header_block(http, plain_via_proxy, request->proxy);
  request->secret_headers = secret_block(http, url);
  std::string_view body = http.body ? std::string_view(*http.body) : std::string_view();
  if (auto sent = net::send(*request, headers, body); !sent) {
    resend = sent.error().fault == Fault::kEmptyReply && http.method == "GET" &&
             request->connected && !request->new_connection;
    return TransportError{describe_http_failure(sent.error())};
  }
  HINTERNET h = request->handle();
  HttpAnswer answer;
  DWORD status = net::status_code(h);
  if (status == 0) return TransportError{"invalid HTTP response: no status"};
  // Some implementations hand an interim answer back as the final one; the
  // real one cannot be read after it.
  if (status < 200) {
    return TransportError{"invalid HTTP response: interim answer " + std::to_string(status) +
                          " taken for the final one"};
  }
  if (head_size(h) > net::kMaxHeaderBytes) return TransportError{"response headers too large"};
  answer.response.status = static_cast<std::uint16_t>(status);
  answer.response.content_type = "application/octet-stream";
  if (auto type = net::query_header(h, WINHTTP_QUERY_CONTENT_TYPE); type && visible_ascii(*type)) {
    answer.response.content_type = *type;
  }
  answer.location = net::query_header(h, WINHTTP_QUERY_LOCATION);

  std::optional<std::uint64_t> announced;
  if (status != 204 && status != 304) {
    if (auto length = net::query_header(h, WINHTTP_QUERY_CONTENT_LENGTH)) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) announced = n;
    }
  }
  auto read = read_body(*request, announced);
  if (!read) {
    const RequestError& failure = read.error();
    return TransportError{failure.fault == Fault::kSetup ? failure.message
                                                         : describe_http_failure(failure)};
  }
  answer.response.body = *std::move(read);
  return answer;
}

class WinHttpExchange : public HttpExchange {
 public:
  asio::awaitable<base::Expected<HttpAnswer, TransportError>> exchange(const HttpRequest& request,
                                                                       const Url& url) override {
    for (int attempt = 0;; ++attempt) {
      Attempt done = co_await exchange_once(request, url);
      if (done.resend && attempt == 0) continue;
      co_return std::move(done.result);
    }
  }

 private:
  static asio::awaitable<Attempt> exchange_once(const HttpRequest& request, const Url& url) {
    auto opened = net::open_request(net::widen(request.method), url, false);
    if (!opened) co_return Attempt{TransportError{describe_http_failure(opened.error())}};
    std::shared_ptr<net::Request> handle = *std::move(opened);
    // Named rather than temporaries of the co_await expression.
    std::function<void(std::shared_ptr<net::Delivery<Attempt>>)> start =
        [handle, request](std::shared_ptr<net::Delivery<Attempt>> delivery) {
          net::Request::watch(
              handle, kSilenceMs,
              [handle, delivery] {
                auto failure = net::failure_of(*handle, ERROR_WINHTTP_TIMEOUT);
                delivery->adopt_thread(handle->take_watch_thread());
                delivery->deliver(Attempt{TransportError{describe_http_failure(failure)}});
              },
              static_cast<DWORD>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(kExchangeTimeout).count()));
          delivery->start_thread([handle, request, delivery] {
            Attempt done;
            done.result = exchange_blocking(handle, request, done.resend);
            handle->finish();
            delivery->deliver(std::move(done));
          });
        };
    std::function<void()> cancel = [handle] { handle->abort(); };
    auto done = co_await net::run_blocking(std::move(start), std::move(cancel));
    co_return done;
  }
};

}  // namespace

std::shared_ptr<HttpExchange> make_http_exchange() {
  return std::make_shared<WinHttpExchange>();
}

}  // namespace quill::net
