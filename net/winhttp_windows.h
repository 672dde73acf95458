// What the REST exchange and the notification channel share on Windows:
// one WinHTTP session for the process (no redirects, no cookies, TLS 1.2 at
// least, the system's automatic proxy settings), requests opened with the
// proxy the environment names, the trust rules (the Windows root store, or
// the certificates of SSL_CERT_FILE as the only anchors, checked by us), the
// time limits, and WinHTTP's errors sorted by the step that failed.
// Everything here blocks: callers run it on a thread of its own
// (blocking_call_windows.h). In three parts: the trust rules
// (winhttp_trust_windows.cc), the routing through proxies and sessions
// (winhttp_routing_windows.cc) and the requests themselves
// (winhttp_request_windows.cc).
#pragma once

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
#include <wincrypt.h>
// clang-format on

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/expected.h"
#include "net/transport.h"
#include "net/url.h"

namespace quill::net {

/// Connecting (name lookup, TCP, the proxy's tunnel, TLS) may take this long.
inline constexpr DWORD kConnectTimeoutMs = 30'000;
/// The largest response head accepted, as on the other platforms.
inline constexpr DWORD kMaxHeaderBytes = 100 * 1024;

/// UTF-8 to UTF-16; text that is not UTF-8 is widened byte by byte.
std::wstring widen(std::string_view text);
/// UTF-16 to UTF-8.
std::string narrow(std::wstring_view text);

/// The step a request failed in, so that each caller can word it.
enum class Fault {
  kSetup,           ///< The session or request could not be made.
  kResolve,         ///< The server's name did not resolve.
  kResolveProxy,    ///< The proxy's name did not resolve.
  kConnect,         ///< TCP to the server or the proxy.
  kConnectTimeout,  ///< Connecting took longer than kConnectTimeoutMs.
  kProxyRefused,    ///< The proxy refused the tunnel.
  kProxy,           ///< The proxy's answer could not be used.
  kTlsVerify,       ///< The certificate was refused.
  kTls,             ///< Any other TLS failure.
  kSend,            ///< Sending the request failed.
  kSilence,         ///< The server sent nothing for the receive time limit.
  kTooLong,         ///< The request was not over within its overall time limit.
  kEmptyReply,      ///< The connection ended before any answer (or with one not HTTP).
  kHeadTooLarge,    ///< The answer's head was larger than kMaxHeaderBytes.
  kCutShort,        ///< The connection ended inside the body.
  kBadResponse,     ///< The answer was not HTTP.
  kCancelled,       ///< The caller gave up.
  kOther,           ///< Anything else; `message` holds WinHTTP's code.
};

/// A failed request. Texts name hosts and ports, never a path, query or
/// password.
struct RequestError {
  Fault fault = Fault::kOther;
  std::string host;  ///< The host of the step (the proxy's for proxy steps).
  std::uint16_t port = 0;
  std::string message;
  int status = 0;  ///< The proxy's answer for kProxyRefused.
};

/// Where a request goes and what its status callback saw. Shared between
/// the thread that performs the request and a canceller.
class Request {
 public:
  Request() = default;
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  /// Closes the request handle, which ends a blocking call on it; later
  /// calls fail. Safe from any thread, any number of times.
  void abort();
  /// Returns true iff abort() was called by the caller (not by a refusal).
  bool cancelled() const;
  /// The request handle (null once aborted).
  HINTERNET handle() const;

  /// Watches the blocking calls from a thread of its own: a request not
  /// connected within kConnectTimeoutMs, silent for `silence_ms` after
  /// that, or (when `total_ms` is not 0) not finished within `total_ms`, is
  /// aborted as timed out and `expired` is called. WinHTTP's own time limits
  /// are set too, but not every implementation applies them to every step,
  /// nor ends a blocking call when its handle is closed. Once watched, a
  /// request is finished (finish()) by the thread of its blocking calls.
  static void watch(const std::shared_ptr<Request>& request, DWORD silence_ms,
                    std::function<void()> expired, DWORD total_ms = 0);
  /// Tells the watch that the server was heard from.
  void progress();
  /// Ends the watch, and returns once its thread has ended (unless taken
  /// by take_watch_thread()). Not from `expired`.
  void finish();
  /// Hands over the watch's thread, for `expired` to pass on with its
  /// result; empty once finish() has it.
  std::thread take_watch_thread();
  /// The step the watch ran out of time in, when it did.
  std::optional<Fault> timed_out() const;

  Url url;                       ///< The origin and target.
  std::optional<Url> proxy;      ///< The proxy from the environment, when one is used.
  bool own_trust = false;        ///< SSL_CERT_FILE decides the trust: we check the certificate.
  DWORD receive_timeout_ms = 0;  ///< Set once connected; 0 keeps the connecting limit.
  // Written by the status callback, on the thread of the blocking call.
  std::atomic<bool> connected{false};  ///< The request is about to go out.
  /// A connection was opened for this request (not taken from the pool).
  std::atomic<bool> new_connection{false};
  /// Bytes received while the answer's head was read (the head and perhaps
  /// the start of the body); -1 when WinHTTP did not tell.
  std::atomic<std::int64_t> head_received{-1};
  std::atomic<bool> head_read{false};  ///< The head was read (or failed).
  int interim_answers = 0;             ///< Interim (1xx) answers seen so far.
  std::optional<std::string> refusal;  ///< Our certificate check refused.
  std::optional<std::string> stopped;  ///< Why the callback stopped the request otherwise.
  /// Headers ("Name: value\r\n" each) that must reach the server only, never
  /// the proxy: sent with the request, but kept out of the proxy's CONNECT.
  std::string secret_headers;
  bool secrets_hidden = false;  ///< Taken out while a tunnel is opened.
  DWORD secure_failure = 0;     ///< WinHTTP's certificate complaint.

 private:
  friend base::Expected<std::shared_ptr<Request>, RequestError> open_request(const std::wstring&,
                                                                             const Url&, bool);
  mutable std::mutex mutex_;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  bool cancelled_ = false;
  std::optional<Fault> timed_out_;
  bool finished_ = false;
  std::condition_variable finished_changed_;
  std::thread watcher_;  // the watch's thread, joined by finish()
  std::atomic<std::int64_t> last_progress_ms_{0};
};

/// Opens a request for `method` on `url` (its target as given, no escaping)
/// with the environment's proxy or the system's, TLS checked as described
/// above, connecting bounded by kConnectTimeoutMs and redirects not
/// followed. `websocket` asks for the upgrade.
base::Expected<std::shared_ptr<Request>, RequestError> open_request(const std::wstring& method,
                                                                    const Url& url, bool websocket);

/// Sends the request with `headers` ("Name: value\r\n" each), the
/// request's secret_headers and `body`, then waits for the answer's head.
base::Expected<void, RequestError> send(Request& request, const std::string& headers,
                                        std::string_view body);

/// The failure behind WinHTTP error `code` in `request`; `in_body` tells a
/// failure while the body was read.
RequestError failure_of(const Request& request, DWORD code, bool in_body = false);

/// Trust anchors of our own (SSL_CERT_FILE's certificates) and a chain
/// engine that knows no others. Kept for the whole run.
struct Anchors {
  HCERTSTORE roots = nullptr;
  HCERTCHAINENGINE engine = nullptr;
};

/// Why a certificate is refused, or why there are no anchors to check it
/// with, in OpenSSL's words.
struct TrustError {
  std::string message;
};

/// Reads the certificates of a PEM text as the only trust anchors.
base::Expected<Anchors, TrustError> anchors_from_pem(std::string_view pem);

/// Checks `cert` (with the certificates its store holds as intermediates)
/// for `host` (a name, or an IP address matched against the certificate's IP
/// addresses): it must chain to one of `anchors` and name the host.
base::Expected<void, TrustError> check_server_certificate(const Anchors& anchors,
                                                          PCCERT_CONTEXT cert,
                                                          const std::string& host);

/// Returns the answer's status code, or 0.
DWORD status_code(HINTERNET request);
/// Returns one header of the answer (a WINHTTP_QUERY_* value), when present.
std::optional<std::string> query_header(HINTERNET request, DWORD which);

}  // namespace quill::net
