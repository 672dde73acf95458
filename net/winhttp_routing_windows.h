// What the routing part of the WinHTTP requests (winhttp_routing_windows.cc)
// offers the request part: which way a request goes, and the session that
// goes that way.
#pragma once

#include <optional>
#include <string>

#include "base/expected.h"
#include "net/winhttp_windows.h"

namespace quill::net {

/// How a session reaches servers: the system's proxy settings, straight,
/// or through one named proxy ("host:port").
/// `unpooled` sessions serve requests that must not ride on a kept-alive
/// connection: they keep none, so their pool stays empty.
struct Routing {
  DWORD access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
  std::wstring proxy;
  bool unpooled = false;
  bool operator<(const Routing& other) const;
};

/// The way of one request, and the proxy the environment names for it.
struct Route {
  Routing routing;
  std::optional<Url> proxy;
};

/// Returns the way of a `method` request to `url`: through the proxy of the
/// environment's settings, straight when they say so, else by the system's
/// settings; only a GET may ride on a kept-alive connection. Fails for an
/// unusable proxy setting.
base::Expected<Route, ProxyError> route(const std::wstring& method, const Url& url);

/// Returns the session of `routing` (null when it cannot be opened). One
/// session per way of reaching servers, kept for the whole run (each pools
/// its connections). The proxy is a session setting: a request's own proxy
/// option is not honoured everywhere.
HINTERNET session(const Routing& routing);

}  // namespace quill::net
