// How WinHTTP requests reach their servers: the proxy the environment
// names, straight, or the system's settings, each way through a session of
// its own; see winhttp_windows.h.
#include "net/winhttp_routing_windows.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace quill::net {

bool Routing::operator<(const Routing& other) const {
  return std::tie(access, proxy, unpooled) < std::tie(other.access, other.proxy, other.unpooled);
}

namespace {

HINTERNET open_session(const Routing& routing) {
  HINTERNET session = nullptr;
  if (routing.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    // "<-loopback>": local addresses go through the proxy too, as the
    // environment asked.
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, routing.proxy.c_str(),
                          L"<-loopback>", 0);
  } else if (routing.access == WINHTTP_ACCESS_TYPE_NO_PROXY) {
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  } else {
    // The system's proxy settings (automatic detection and configuration
    // scripts included) where the platform offers them, WinHTTP's own
    // settings otherwise.
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) {
      session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    }
  }
  if (session == nullptr) return nullptr;
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  return session;
}

bool proxy_variable_set() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

bool no_proxy_excludes(const Url& url) {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return no_proxy_matches(value, url.host, url.port);
  }
  return false;
}

}  // namespace

HINTERNET session(const Routing& routing) {
  static std::mutex mutex;
  static std::map<Routing, HINTERNET> sessions;
  std::lock_guard lock(mutex);
  HINTERNET& handle = sessions[routing];
  if (handle == nullptr) handle = open_session(routing);
  return handle;
}

base::Expected<Route, ProxyError> route(const std::wstring& method, const Url& url) {
  auto proxy = proxy_for(url, [](const char* name) { return std::getenv(name); });
  if (!proxy) return std::move(proxy).error();
  // The environment's proxy settings win; without any, the system's apply.
  Route route;
  if (const std::optional<Url>& via = *proxy) {
    route.proxy = *via;
    route.routing.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    route.routing.proxy =
        widen(via->ipv6() ? "[" + via->host + "]:" + std::to_string(via->port) : via->authority());
  } else if (proxy_variable_set() || no_proxy_excludes(url)) {
    route.routing.access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  }
  // A creation or deletion goes on a connection of its own, never on a
  // kept-alive one that may have been closed meanwhile.
  route.routing.unpooled = method != L"GET";
  return route;
}

}  // namespace quill::net
