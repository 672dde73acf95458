// URLs from the environment and from Location headers, and the proxy
// settings. The input is lines: URL, Location, NO_PROXY, the scheme's proxy
// variable, ALL_PROXY.
#include <map>
#include <string>

#include "fuzz_input.h"
#include "net/url.h"

namespace {

bool has_control(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Counts the lines of a request head.
std::size_t crlf_count(std::string_view head) {
  std::size_t n = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  auto lines = quill::fuzz::split(quill::fuzz::as_text(data, size), '\n');
  lines.resize(std::max<std::size_t>(lines.size(), 5));

  auto parsed = quill::net::parse_url(lines[0]);
  if (!parsed) {
    check(!parsed.error().message.empty(), "a refused URL says why");
    return 0;
  }
  const quill::net::Url& url = *parsed;
  check(!has_control(url.host) && !has_control(url.target), "no control characters pass");
  check(url.target.starts_with("/"), "a target starts with a slash");

  // What goes on the wire names the same place when parsed again.
  auto again = quill::net::parse_url(url.absolute());
  check(again.ok(), "the absolute form parses");
  const quill::net::Url& reparsed = *again;
  check(reparsed.scheme == url.scheme && reparsed.host == url.host && reparsed.port == url.port &&
            reparsed.target == url.target,
        "the absolute form is the same URL");
  check(reparsed.origin() == url.origin(), "one origin");

  std::string next = quill::net::resolve_location(url, lines[1]);
  (void)quill::net::parse_url(next);

  const std::map<std::string, std::string> env = {
      {"no_proxy", std::string(lines[2])},
      {url.tls() ? "https_proxy" : "http_proxy", std::string(lines[3])},
      {"all_proxy", std::string(lines[4])},
  };
  quill::net::no_proxy_matches(lines[2], url.host, url.port);
  auto proxy = quill::net::proxy_for(url, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  if (proxy && *proxy) {
    const quill::net::Url& through = **proxy;
    // The CONNECT head is the request line, Host, optionally the
    // credentials, and the blank line: nothing from the input adds a line.
    std::string head = quill::net::connect_head(url, through);
    check(crlf_count(head) == (through.userinfo.empty() ? 3u : 4u), "CONNECT head lines");
  }
  return 0;
}
