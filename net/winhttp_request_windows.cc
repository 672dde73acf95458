// WinHTTP requests as both network clients use them on Windows: opening,
// sending, the status callback that watches them, time limits and failures;
// see winhttp_windows.h. Their trust rules and routing have files of their
// own.
#include "net/winhttp_windows.h"

// clang-format off
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "net/winhttp_routing_windows.h"
#include "net/winhttp_trust_windows.h"

namespace quill::net {
namespace {

// Each blocking call after the connection may wait this long by default.
constexpr DWORD kReceiveTimeoutMs = 60'000;

bool same_address(const SOCKADDR_STORAGE& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// Shuts the socket the request is about to be written to. Closing the
// request handle inside the status callback does not stop every WinHTTP
// implementation from writing the request (with its key header, or the
// channel address with its token) to a server whose certificate was just
// refused; a shut socket does. WinHTTP names the connection only by its
// addresses, so the socket is found among the process's handles by them.
// Runs on a refusal only.
void shut_connection(HINTERNET handle) {
  WINHTTP_CONNECTION_INFO info{};
  info.cbSize = sizeof info;
  DWORD size = sizeof info;
  if (!WinHttpQueryOption(handle, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) return;
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    auto socket = static_cast<SOCKET>(value);
    sockaddr_storage local{};
    int local_size = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (!same_address(info.LocalAddress, local)) continue;
    sockaddr_storage remote{};
    int remote_size = sizeof remote;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) continue;
    if (!same_address(info.RemoteAddress, remote)) continue;
    shutdown(socket, SD_BOTH);
    return;
  }
}

// The names of the headers in `block` ("Name: value\r\n" each).
std::vector<std::wstring> header_names(const std::string& block) {
  std::vector<std::wstring> names;
  for (std::size_t at = 0; at < block.size();) {
    std::size_t end = block.find("\r\n", at);
    if (end == std::string::npos) end = block.size();
    std::size_t colon = block.find(':', at);
    if (colon < end) names.push_back(widen(block.substr(at, colon - at)));
    at = end + 2;
  }
  return names;
}

bool remove_header(HINTERNET handle, const std::wstring& name) {
  std::wstring line = name + L":";
  return WinHttpAddRequestHeaders(handle, line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_REPLACE);
}

bool add_headers(HINTERNET handle, const std::string& block) {
  std::wstring lines = widen(block);
  return lines.empty() ||
         WinHttpAddRequestHeaders(handle, lines.c_str(), static_cast<DWORD>(lines.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
}

// Around a new connection through the proxy's tunnel. Some implementations
// write every request header into the CONNECT request (the key header
// included) and send no proxy credentials of their own: while the tunnel is
// opened, the secret headers are taken out and the proxy's credentials put
// in; once it stands (and TLS with it), the other way round. A connection
// taken from the pool opens no tunnel and sees none of this.
void tunnel_opening(Request& request, HINTERNET handle) {
  bool hidden = true;
  for (const std::wstring& name : header_names(request.secret_headers)) {
    hidden = remove_header(handle, name) && hidden;
  }
  request.secrets_hidden = hidden && !request.secret_headers.empty();
  if (!request.proxy->userinfo.empty()) {
    add_headers(handle, "Proxy-Authorization: " + basic_credentials(request.proxy->userinfo));
  }
}

bool tunnel_opened(Request& request, HINTERNET handle) {
  if (!request.proxy->userinfo.empty() && !remove_header(handle, L"Proxy-Authorization")) {
    return false;
  }
  if (request.secrets_hidden && !add_headers(handle, request.secret_headers)) return false;
  request.secrets_hidden = false;
  return true;
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                        DWORD length) {
  auto* request = reinterpret_cast<Request*>(context);
  if (request == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info && length >= sizeof(DWORD)) {
    request->secure_failure = *static_cast<DWORD*>(info);
    return;
  }
  const bool tunnel = request->proxy && request->url.tls();
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER) {
    if (tunnel) tunnel_opening(*request, handle);
    return;
  }
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) {
    request->new_connection = true;
    if (tunnel && !tunnel_opened(*request, handle)) {
      // Rather no request than one without its key or with the proxy's
      // credentials.
      request->stopped = "the request's headers could not be restored after the proxy's tunnel";
      shut_connection(handle);
      request->abort();
    }
    return;
  }
  if (status == WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE) {
    // WinHTTP passes over interim answers itself; a few at most are waited
    // through.
    if (++request->interim_answers > kMaxInterimAnswers) {
      request->stopped = "too many interim answers: more than " +
                         std::to_string(kMaxInterimAnswers) + " 1xx answers before the final one";
      request->abort();
    }
    return;
  }
  if (status == WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED) {
    if (request->head_read || info == nullptr || length < sizeof(DWORD)) return;
    std::int64_t bytes = *static_cast<DWORD*>(info);
    std::int64_t had = request->head_received;
    request->head_received = had < 0 ? bytes : had + bytes;
    return;
  }
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) return;
  // Connected (through the proxy's tunnel and TLS): the request goes out
  // next, unless the certificate is refused here.
  request->connected = true;
  request->progress();
  if (request->own_trust && request->url.tls()) {
    if (auto checked = check_certificate(handle, request->url.host); !checked) {
      request->refusal = std::move(checked).error().message;
      shut_connection(handle);
      request->abort();
      return;
    }
  }
  if (request->receive_timeout_ms != 0) {
    DWORD timeout = request->receive_timeout_ms;
    WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    WinHttpSetOption(handle, WINHTTP_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
    WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &timeout, sizeof timeout);
  }
}

std::string win_error(DWORD code) {
  return "WinHTTP error " + std::to_string(code);
}

// The host and port a connection is made to first.
const Url& first_hop(const Request& request) {
  return request.proxy ? *request.proxy : request.url;
}

}  // namespace

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring(text.begin(), text.end());
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

Request::~Request() {
  std::lock_guard lock(mutex_);
  if (request_) WinHttpCloseHandle(request_);
  if (connect_) WinHttpCloseHandle(connect_);
  // A watch never finished: its own thread let go of the request last, and is
  // ending.
  if (watcher_.joinable()) watcher_.detach();
}

void Request::abort() {
  std::lock_guard lock(mutex_);
  if (!refusal && !stopped && !timed_out_) cancelled_ = true;
  if (request_) WinHttpCloseHandle(request_);
  request_ = nullptr;
}

bool Request::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

HINTERNET Request::handle() const {
  std::lock_guard lock(mutex_);
  return request_;
}

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Request::watch(const std::shared_ptr<Request>& request, DWORD silence_ms,
                    std::function<void()> expired, DWORD total_ms) {
  request->last_progress_ms_ = now_ms();
  // Started under the lock, which the thread takes first: finish() finds it.
  std::lock_guard started(request->mutex_);
  request->watcher_ = std::thread([request, silence_ms, total_ms, expired = std::move(expired)] {
    const std::int64_t start = now_ms();
    std::unique_lock lock(request->mutex_);
    while (!request->finished_) {
      std::int64_t now = now_ms();
      std::optional<Fault> late;
      if (!request->connected && now - start >= kConnectTimeoutMs) late = Fault::kConnectTimeout;
      if (request->connected && now - request->last_progress_ms_ >= silence_ms) {
        late = Fault::kSilence;
      }
      if (total_ms != 0 && now - start >= total_ms) late = Fault::kTooLong;
      if (late) {
        request->timed_out_ = late;
        if (request->request_) WinHttpCloseHandle(request->request_);
        request->request_ = nullptr;
        lock.unlock();
        if (expired) expired();
        return;
      }
      request->finished_changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
  });
}

void Request::progress() {
  last_progress_ms_ = now_ms();
}

void Request::finish() {
  std::thread watcher;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    finished_changed_.notify_all();
    watcher = std::move(watcher_);
  }
  // The watch ends at once (or is about to return from `expired`): joined
  // here, it has let go of the request and its delivery before the result
  // goes out.
  if (watcher.joinable()) watcher.join();
}

std::thread Request::take_watch_thread() {
  std::lock_guard lock(mutex_);
  return std::move(watcher_);
}

std::optional<Fault> Request::timed_out() const {
  std::lock_guard lock(mutex_);
  return timed_out_;
}

base::Expected<std::shared_ptr<Request>, RequestError> open_request(const std::wstring& method,
                                                                    const Url& url,
                                                                    bool websocket) {
  auto request = std::make_shared<Request>();
  request->url = url;
  auto way = route(method, url);
  if (!way) return RequestError{Fault::kSetup, url.host, url.port, way.error().message};
  const Routing& routing = way->routing;
  request->proxy = way->proxy;
  HINTERNET s = session(routing);
  if (s == nullptr) {
    return RequestError{Fault::kSetup, url.host, url.port, win_error(GetLastError())};
  }

  if (url.tls()) {
    request->own_trust = own_trust().active;
    if (request->own_trust && !own_trust().anchors) {
      return RequestError{Fault::kTlsVerify, url.host, url.port,
                          own_trust().anchors.error().message};
    }
  }

  request->connect_ = WinHttpConnect(s, widen(url.host).c_str(), url.port, 0);
  if (request->connect_ == nullptr) {
    return RequestError{Fault::kSetup, url.host, url.port, win_error(GetLastError())};
  }
  // The target goes out as given: it is percent-encoded already.
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (url.tls()) flags |= WINHTTP_FLAG_SECURE;
  request->request_ =
      WinHttpOpenRequest(request->connect_, method.c_str(), widen(url.target).c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (request->request_ == nullptr) {
    return RequestError{Fault::kSetup, url.host, url.port, win_error(GetLastError())};
  }
  HINTERNET h = request->request_;

  if (request->proxy && !request->proxy->userinfo.empty() && url.tls()) {
    // The tunnel's credentials; a plain request carries its own header.
    const std::string& userinfo = request->proxy->userinfo;
    std::size_t colon = userinfo.find(':');
    std::wstring user = widen(percent_decode(userinfo.substr(0, colon)));
    std::wstring password = widen(
        colon == std::string::npos ? std::string() : percent_decode(userinfo.substr(colon + 1)));
    WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                          password.c_str(), nullptr);
  }

  // WinHTTP keeps no cookies for us, and the connection of a creation or
  // deletion is not kept for another request.
  DWORD disable = WINHTTP_DISABLE_COOKIES;
  if (routing.unpooled) disable |= WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

  if (request->own_trust) {
    // WinHTTP's own verification knows only the system's roots: its
    // complaints about the issuer (and about an address it cannot match)
    // are set aside, and the status callback checks the certificate before
    // the request goes out.
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (url.tls() && !ip_bytes(url.host).empty()) security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);
  }

  // Connecting is bounded as a whole; once connected, the callback sets
  // the caller's receive limit.
  WinHttpSetTimeouts(h, kConnectTimeoutMs, kConnectTimeoutMs, kConnectTimeoutMs, kConnectTimeoutMs);
  request->receive_timeout_ms = websocket ? 0 : kReceiveTimeoutMs;

  if (websocket && !WinHttpSetOption(h, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return RequestError{Fault::kSetup, url.host, url.port, win_error(GetLastError())};
  }

  // A response head larger than ours is refused where WinHTTP applies the
  // limit; exchange code checks it where it does not.
  DWORD max_head = kMaxHeaderBytes;
  WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &max_head, sizeof max_head);

  WinHttpSetStatusCallback(
      h, on_status,
      WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
          WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE |
          WINHTTP_CALLBACK_FLAG_INTERMEDIATE_RESPONSE,
      0);
  return request;
}

base::Expected<void, RequestError> send(Request& request, const std::string& headers,
                                        std::string_view body) {
  std::wstring wide_headers = widen(headers + request.secret_headers);
  // A proxy asking for the tunnel's credentials is answered once.
  for (int attempt = 0;; ++attempt) {
    HINTERNET h = request.handle();
    if (h == nullptr) return failure_of(request, ERROR_WINHTTP_OPERATION_CANCELLED);
    // The body follows only once the certificate passed: it may be a
    // secret (the API token of token-login).
    BOOL sent = WinHttpSendRequest(
        h, wide_headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide_headers.c_str(),
        static_cast<DWORD>(wide_headers.size()), WINHTTP_NO_REQUEST_DATA, 0,
        static_cast<DWORD>(body.size()), reinterpret_cast<DWORD_PTR>(&request));
    if (!sent) return failure_of(request, GetLastError());
    if (request.refusal || request.stopped) {
      return failure_of(request, ERROR_WINHTTP_SECURE_FAILURE);
    }
    for (std::size_t at = 0; at < body.size();) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(body.size() - at, 1 << 20));
      if (!WinHttpWriteData(request.handle(), body.data() + at, chunk, &written)) {
        return failure_of(request, GetLastError());
      }
      if (written == 0) return failure_of(request, ERROR_WINHTTP_CONNECTION_ERROR);
      at += written;
    }
    request.head_received = -1;
    request.head_read = false;
    BOOL received = WinHttpReceiveResponse(request.handle(), nullptr);
    request.head_read = true;
    if (!received) return failure_of(request, GetLastError());
    request.progress();
    if (request.refusal || request.stopped)
      return failure_of(request, ERROR_WINHTTP_SECURE_FAILURE);
    DWORD status = status_code(request.handle());
    bool tunnel = request.proxy && request.url.tls();
    if (tunnel && status == 407) {
      if (attempt == 0 && request.proxy && !request.proxy->userinfo.empty()) continue;
      return RequestError{Fault::kProxyRefused, request.proxy->host, request.proxy->port, {}, 407};
    }
    return {};
  }
}

RequestError failure_of(const Request& request, DWORD code, bool in_body) {
  const Url& hop = first_hop(request);
  const Url& url = request.url;
  if (request.refusal) return RequestError{Fault::kTlsVerify, url.host, url.port, *request.refusal};
  if (request.stopped) return RequestError{Fault::kSetup, url.host, url.port, *request.stopped};
  if (auto late = request.timed_out()) {
    if (*late == Fault::kConnectTimeout) return RequestError{*late, hop.host, hop.port, {}};
    return RequestError{*late, url.host, url.port, "timed out"};  // kSilence, kTooLong
  }
  if (request.cancelled()) return RequestError{Fault::kCancelled, url.host, url.port, "cancelled"};
  switch (code) {
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return RequestError{Fault::kCancelled, url.host, url.port, "cancelled"};
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      if (request.proxy) {
        return RequestError{Fault::kResolveProxy, hop.host, hop.port,
                            "the name could not be resolved"};
      }
      return RequestError{Fault::kResolve, hop.host, hop.port, "the name could not be resolved"};
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return RequestError{Fault::kConnect, hop.host, hop.port,
                          "connection refused or host unreachable"};
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // as some implementations pass it on
      if (!request.connected) return RequestError{Fault::kConnectTimeout, hop.host, hop.port, {}};
      return RequestError{Fault::kSilence, url.host, url.port, "timed out"};
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return RequestError{Fault::kTlsVerify, url.host, url.port,
                          secure_failure_reason(request.secure_failure)};
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // Also how some implementations refuse an unknown issuer.
      if (request.secure_failure != 0) {
        return RequestError{Fault::kTlsVerify, url.host, url.port,
                            secure_failure_reason(request.secure_failure)};
      }
      return RequestError{Fault::kTls, url.host, url.port,
                          "secure channel error (protocol or certificate refused)"};
    case ERROR_WINHTTP_CONNECTION_ERROR:
      if (!request.connected) {
        if (request.proxy && url.tls()) {
          return RequestError{Fault::kProxy, hop.host, hop.port, "connection closed by the proxy"};
        }
        return RequestError{Fault::kTls, url.host, url.port,
                            "connection closed during the handshake"};
      }
      if (in_body) return RequestError{Fault::kCutShort, url.host, url.port, {}};
      return RequestError{Fault::kEmptyReply, url.host, url.port, {}};
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      if (!request.connected && request.proxy && url.tls()) {
        return RequestError{Fault::kProxy, hop.host, hop.port, "invalid answer from the proxy"};
      }
      // WinHTTP answers so both for a connection closed without a byte and
      // for an answer that is not HTTP; the bytes it received tell which,
      // where it reports them.
      if (in_body || request.head_received > 0) {
        return RequestError{Fault::kBadResponse, url.host, url.port, "bad server response"};
      }
      if (request.head_received == 0) {
        return RequestError{Fault::kEmptyReply, url.host, url.port, {}};
      }
      return RequestError{Fault::kEmptyReply, url.host, url.port, "or an answer that is not HTTP"};
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return RequestError{Fault::kHeadTooLarge, url.host, url.port, {}};
    default:
      break;
  }
  return RequestError{Fault::kOther, url.host, url.port, win_error(code)};
}

DWORD status_code(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return status;
}

std::optional<std::string> query_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return narrow(value);
}

}  // namespace quill::net
