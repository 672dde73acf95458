#include "common/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "term/text_forms.h"

namespace clients {
namespace {

constexpr int kMaxRedirects = 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl reads neither SSL_CERT_FILE nor SSL_CERT_DIR; OpenSSL's default
// verify paths do (and name the system store when they are unset).
CURLcode load_default_roots(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// Where the body of the transfer in progress goes.
struct BodySink {
  CURL* easy;
  std::string text;
  bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  // Returning less than given makes curl fail the transfer.
  if (sink->text.size() + n > kMaxBodyBytes) {
    sink->too_large = true;
    return 0;
  }
  if (sink->text.empty()) {
    // Growing a large body step by step costs more than the transfer.
    curl_off_t length = -1;
    curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) {
      sink->text.reserve(std::min(static_cast<std::size_t>(length), kMaxBodyBytes));
    }
  }
  sink->text.append(data, n);
  return n;
}

// Header values travel on one line: control characters other than tab
// would split or corrupt the request.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b < 0x7F) || b == '\t')) return false;
  }
  return true;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host and port of a URL, or nullopt when curl cannot parse it.
std::optional<std::string> origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (curl_url_get(handle.get(), part, &text, flags) != CURLUE_OK) return std::nullopt;
    out += text;
    out += '\n';
    curl_free(text);
  }
  return out;
}

bool is_http_url(std::string_view url) {
  std::string lower = quill::ascii_lowercase(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  Shared() {
    global_init();
    share = curl_share_init();
    if (share == nullptr) return;  // Requests then simply share nothing.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  // One pool for the whole process: the identity and provisioning clients
  // of a run then share a connection when the services share a host. Never
  // destroyed, so no request can outlive it during exit.
  static Shared& process() {
    static Shared* pool = new Shared();
    return *pool;
  }
};

HttpClient::HttpClient() : shared_(&Shared::process()) {}

HttpClient::~HttpClient() = default;

std::variant<HttpResponse, TransportError> HttpClient::send(const HttpRequest& original) {
  for (const HttpHeader& h : original.headers) {
    // The value may be the token: the message never shows it.
    if (!valid_header_value(h.value)) {
      return TransportError{"builder error: invalid value for header `" + h.name + "`"};
    }
  }

  HttpRequest request = original;
  std::optional<std::string> first_origin = origin(request.url);
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return TransportError{"failed to initialise the HTTP library"};
    CURL* e = easy.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    BodySink sink{e, {}};
    std::string& body = sink.text;

    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (shared_->share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed below, so that the key stays with its origin.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Trust comes from OpenSSL's default paths only (see load_default_roots):
    // SSL_CERT_FILE replaces the system bundle instead of adding to it.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &load_default_roots);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const HttpHeader& h : request.headers) {
      if (h.name == "User-Agent") {
        curl_easy_setopt(e, CURLOPT_USERAGENT, h.value.c_str());
        continue;
      }
      // curl drops a header whose value is blank unless it is written "Name;".
      bool blank = h.value.find_first_not_of(" \t") == std::string::npos;
      add_header(blank ? h.name + ";" : h.name + ": " + h.value);
    }
    // No "Expect: 100-continue" round trip before a body.
    add_header("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      // curl resends a request whose kept-alive connection closes before any
      // answer. That is harmless for a GET; a creation or deletion must not
      // reach the service twice, so those always open a fresh connection.
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (request.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    }

    CURLcode code = curl_easy_perform(e);
    if (code != CURLE_OK) {
      if (sink.too_large) return TransportError{"response body too large"};
      std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
      return TransportError{message};
    }

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && location != nullptr) {
      if (redirects >= kMaxRedirects) return TransportError{"too many redirects"};
      std::string target = location;
      if (!is_http_url(target)) {
        return TransportError{"redirect to a URL that is neither http nor https"};
      }
      if (origin(target) != first_origin) {
        std::erase_if(request.headers, [](const HttpHeader& h) { return h.sensitive; });
      }
      // As browsers do: 301/302/303 turn a request with a body into a GET.
      if (status <= 303 && request.method != "GET") {
        request.method = "GET";
        request.body.reset();
        std::erase_if(request.headers,
                      [](const HttpHeader& h) { return h.name == "Content-Type"; });
      }
      request.url = std::move(target);
      continue;
    }

    HttpResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.content_type = "application/octet-stream";
    curl_header* type = nullptr;
    if (curl_easy_header(e, "Content-Type", 0, CURLH_HEADER, -1, &type) == CURLHE_OK &&
        visible_ascii(type->value)) {
      response.content_type = type->value;
    }
    if (!quill::is_valid_utf8(body)) {
      return TransportError{"error decoding response body: invalid UTF-8"};
    }
    response.body = std::move(body);
    return response;
  }
}

}  // namespace clients
