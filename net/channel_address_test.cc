#include "net/channel_address.h"

#include <gtest/gtest.h>

namespace quill::net {
namespace {

TEST(ChannelAddressTest, ParsesOrigins) {
  static const struct {
    const char* text;
    bool tls;
    const char* host;
    const char* port;
  } cases[] = {
      {"wss://notify.example.test", true, "notify.example.test", "443"},
      {"wss://127.0.0.1:8443", true, "127.0.0.1", "8443"},
      {"WSS://Example.test:1/", true, "Example.test", "1"},
      {"ws://localhost", false, "localhost", "80"},
      {"ws://[::1]:9000", false, "::1", "9000"},
      {"wss://[fe80::1%25eth0]", true, "fe80::1%25eth0", "443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto origin = parse_origin(c.text);
    ASSERT_TRUE(origin);
    EXPECT_EQ(c.tls, origin->tls);
    EXPECT_EQ(c.host, origin->host);
    EXPECT_EQ(c.port, origin->port);
  }
  static const char* const bad[] = {"",
                                    "https://example.test",
                                    "wss://",
                                    "wss://:443",
                                    "wss://host:0",
                                    "wss://host:65536",
                                    "wss://host:80x",
                                    "wss://host/path",
                                    "wss://host?x=1",
                                    "wss://user@host",
                                    "wss://[::1",
                                    "wss://[host]",
                                    "ws://host:",
                                    "wss://host//"};
  for (const char* text : bad)
    EXPECT_FALSE(parse_origin(text)) << text;
}

TEST(ChannelAddressTest, HostHeaderOmitsDefaultPort) {
  EXPECT_EQ("h.test", (ChannelAddress{Origin{true, "h.test", "443"}, "/"}).host_header());
  EXPECT_EQ("h.test:80", (ChannelAddress{Origin{true, "h.test", "80"}, "/"}).host_header());
  EXPECT_EQ("h.test", (ChannelAddress{Origin{false, "h.test", "80"}, "/"}).host_header());
  EXPECT_EQ("[::1]:9000", (ChannelAddress{Origin{false, "::1", "9000"}, "/"}).host_header());
}

TEST(ChannelAddressTest, OrdinaryValuesGoInUnchanged) {
  auto address =
      channel_address(Origin{true, "h", "443"}, "user-1", "eyJhbGciOi.J9-_~x:y@z!$'()*,;");
  EXPECT_EQ("/notification/ws/quillfen_infra_user-1?token=eyJhbGciOi.J9-_~x:y@z!$'()*,;",
            address.target);
}

TEST(ChannelAddressTest, StructuralCharactersAreEncoded) {
  // A token holding & + = # must reach the server whole, and a sub cannot
  // leave its path segment.
  auto address =
      channel_address(Origin{true, "h", "443"},
                      "a/b?c#d%e f\x01\xC3\xA9&+=", "t&admin=1+2#frag?x/y%z \x7F\xC3\xA9");
  EXPECT_EQ(
      "/notification/ws/quillfen_infra_a%2Fb%3Fc%23d%25e%20f%01%C3%A9&+="
      "?token=t%26admin%3D1%2B2%23frag%3Fx%2Fy%25z%20%7F%C3%A9",
      address.target);
}

}  // namespace
}  // namespace quill::net
