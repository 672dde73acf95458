#include "net/url.h"

#include <gtest/gtest.h>

#include <map>

namespace quill::net {
namespace {

TEST(ParseUrl, Parts) {
  static const struct {
    const char* in;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* host_header;
  } cases[] = {
      {"https://api.quillfen.com/provisioner/", "https", "api.quillfen.com", 443, "/provisioner/",
       "api.quillfen.com"},
      {"HTTP://Example.TEST:8080", "http", "example.test", 8080, "/", "example.test:8080"},
      {"https://127.0.0.1:443?x=1#frag", "https", "127.0.0.1", 443, "/?x=1", "127.0.0.1"},
      {"http://[::1]:9000/a//b", "http", "::1", 9000, "/a//b", "[::1]:9000"},
      {"https://[::1]/", "https", "::1", 443, "/", "[::1]"},
      {"http://h:/x", "http", "h", 80, "/x", "h"},
      {"http://h/a b/é", "http", "h", 80, "/a%20b/%C3%A9", "h"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.in);
    ASSERT_TRUE(parsed) << c.in << ": " << parsed.error().message;
    const Url& url = *parsed;
    EXPECT_EQ(url.scheme, c.scheme) << c.in;
    EXPECT_EQ(url.host, c.host) << c.in;
    EXPECT_EQ(url.port, c.port) << c.in;
    EXPECT_EQ(url.target, c.target) << c.in;
    EXPECT_EQ(url.host_header(), c.host_header) << c.in;
  }
}

TEST(ParseUrl, UserInformationStaysOutOfTheOrigin) {
  Url url = *parse_url("http://me:p%40ss@proxy.test:3128");
  EXPECT_EQ(url.userinfo, "me:p%40ss");
  EXPECT_EQ(url.origin(), "http://proxy.test:3128");
  EXPECT_EQ(url.absolute(), "http://proxy.test:3128/");
  EXPECT_EQ(percent_decode(url.userinfo), "me:p@ss");
}

TEST(ConnectHead, NamesTheTargetAndAuthenticates) {
  Url target = *parse_url("https://[::1]/iam");
  Url proxy = *parse_url("http://me:p%40ss@proxy.test:3128");
  EXPECT_EQ(connect_head(target, proxy),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
            "Proxy-Authorization: Basic bWU6cEBzcw==\r\n\r\n");
  proxy.userinfo.clear();
  EXPECT_EQ(connect_head(target, proxy), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
}

TEST(ParseUrl, Rejections) {
  static const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {"ftp://h/x", "unsupported URL scheme `ftp`"},
      {"api.quillfen.com/x", "URL rejected: not an absolute URL"},
      {"", "URL rejected: not an absolute URL"},
      {"https:///x", "URL rejected: no host part in the URL"},
      {"https://user:secret@/x", "URL rejected: no host part in the URL"},
      {"https://h:0/", "URL rejected: port number was not a decimal number between 1 and 65535"},
      {"https://h:65536/",
       "URL rejected: port number was not a decimal number between 1 and 65535"},
      {"https://h:8o/", "URL rejected: port number was not a decimal number between 1 and 65535"},
      {"https://[::1/", "URL rejected: bad IPv6 address"},
      {"https://[::1]x/", "URL rejected: bad IPv6 address"},
      {"https://bad host/", "URL rejected: bad host name"},
      {"https://h/a\r\nX: 1", "URL rejected: malformed input"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.in);
    ASSERT_FALSE(parsed) << c.in;
    EXPECT_EQ(parsed.error().message, c.error) << c.in;
    EXPECT_EQ(parsed.error().unsupported_scheme, c.in == std::string_view("ftp://h/x")) << c.in;
  }
}

TEST(ResolveLocation, RelativeForms) {
  Url base = *parse_url("https://h:8443/iam/validate-api-token?x=1");
  static const struct {
    const char* location;
    const char* out;
  } cases[] = {
      {"https://other.test/x", "https://other.test/x"},
      {"//other.test/x", "https://other.test/x"},
      {"/list?y=2", "https://h:8443/list?y=2"},
      {"v2", "https://h:8443/iam/v2"},
      {"?z=3", "https://h:8443/iam/validate-api-token?z=3"},
      {"/a#frag", "https://h:8443/a"},
      {"ftp://h/x", "ftp://h/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_location(base, c.location), c.out) << c.location;
}

TEST(NoProxy, Matching) {
  static const struct {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool match;
  } cases[] = {
      {"*", "anything.test", 443, true},
      {"quillfen.com", "quillfen.com", 443, true},
      {"quillfen.com", "api.quillfen.com", 443, true},
      {".quillfen.com", "api.quillfen.com", 443, true},
      {"*.quillfen.com", "api.quillfen.com", 443, true},
      {"quillfen.com", "notquillfen.com", 443, false},
      {"api.quillfen.com", "quillfen.com", 443, false},
      {"a.test, QUILLFEN.com.", "api.quillfen.com", 443, true},
      {"a.test,,b.test", "b.test", 443, true},
      {"", "quillfen.com", 443, false},
      {"*.", "quillfen.com", 443, false},
      // A port limits the entry to that port.
      {"127.0.0.1:8443", "127.0.0.1", 8443, true},
      {"127.0.0.1:8443", "127.0.0.1", 443, false},
      {"quillfen.com:443", "api.quillfen.com", 443, true},
      {"quillfen.com:443", "api.quillfen.com", 8443, false},
      {"[::1]:8443", "::1", 8443, true},
      {"[::1]:8443", "::1", 443, false},
      {"127.0.0.1:0", "127.0.0.1", 443, false},
      {"127.0.0.1:x", "127.0.0.1", 443, false},
      // Addresses match exactly or by range, never as a suffix.
      {"127.0.0.1", "127.0.0.1", 443, true},
      {".0.1", "127.0.0.1", 443, false},
      {"0.0.1", "127.0.0.1", 443, false},
      {"*.0.0.1", "127.0.0.1", 443, false},
      {"127.0.0.1", "x.127.0.0.1", 443, false},
      {"10.0.0.0/8", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "11.1.2.3", 443, false},
      {"10.0.0.0/8", "ten.test", 443, false},
      {"0.0.0.0/0", "192.0.2.1", 443, true},
      {"10.0.0.0/33", "10.1.2.3", 443, false},
      {"10.0.0.0/8:443", "10.1.2.3", 443, false},
      {"[::1]", "::1", 443, true},
      {"::1", "::1", 443, true},
      {"0:0:0:0:0:0:0:1", "::1", 443, true},
      {"::1", "::2", 443, false},
      {":1", "::1", 443, false},
      {"fd00::/8", "fd12:3456::1", 443, true},
      {"[fd00::]/8", "fd12:3456::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"fd00::/8", "10.1.2.3", 443, false},
      {"::ffff:10.0.0.0/104", "::ffff:10.9.8.7", 443, true},
      {"[::1", "::1", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.match)
        << c.list << " / " << c.host << " port " << c.port;
  }
}

TEST(ProxyFor, EnvironmentChoice) {
  std::map<std::string, std::string> vars;
  EnvLookup env = [&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  auto proxy_text = [&](const char* target) -> std::string {
    auto proxy = proxy_for(*parse_url(target), env);
    if (!proxy) return "error: " + proxy.error().message;
    if (!*proxy) return "direct";
    return (*proxy)->origin();
  };

  EXPECT_EQ(proxy_text("https://api.test/"), "direct");
  vars = {{"HTTPS_PROXY", "upper.test:3128"}, {"http_proxy", "http://plain.test"}};
  EXPECT_EQ(proxy_text("https://api.test/"), "http://upper.test:3128");
  EXPECT_EQ(proxy_text("http://api.test/"), "http://plain.test:1080");
  vars["https_proxy"] = "http://lower.test:8080";
  EXPECT_EQ(proxy_text("https://api.test/"), "http://lower.test:8080");
  vars["https_proxy"] = "";  // empty counts as unset
  EXPECT_EQ(proxy_text("https://api.test/"), "http://upper.test:3128");
  vars["NO_PROXY"] = "api.test";
  EXPECT_EQ(proxy_text("https://api.test/"), "direct");
  vars["NO_PROXY"] = "api.test:443";  // the scheme's port counts
  EXPECT_EQ(proxy_text("https://api.test/"), "direct");
  EXPECT_EQ(proxy_text("https://api.test:8443/"), "http://upper.test:3128");
  EXPECT_EQ(proxy_text("https://other.test/"), "http://upper.test:3128");

  vars = {{"ALL_PROXY", "http://all.test:1"}};
  EXPECT_EQ(proxy_text("http://api.test/"), "http://all.test:1");
  vars = {{"https_proxy", "socks5://s.test:1080"}};
  EXPECT_EQ(proxy_text("https://api.test/"),
            "error: unsupported proxy scheme `socks5` (only http:// proxies are supported)");
  vars = {{"https_proxy", "http://user:secret@:8080"}};
  EXPECT_EQ(proxy_text("https://api.test/"),
            "error: invalid proxy: URL rejected: no host part in the URL");
}

TEST(Base64, Padding) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:p@ss", "dXNlcjpwQHNz"}};
  for (const auto& c : cases)
    EXPECT_EQ(base64(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quill::net
