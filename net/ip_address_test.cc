#include "net/ip_address.h"

#include <gtest/gtest.h>

namespace quill::net {
namespace {

TEST(IpAddressTest, ParsesStandardFormsAndPrintsThemCanonically) {
  static const struct {
    std::string_view text;
    std::string_view canonical;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.100.7", "10.0.100.7"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:4860:4860::8888", "2001:4860:4860::8888"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // longest run, not the first
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},            // "::" for one group is not kept
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},              // IPv4-mapped: mixed notation
      {"::ffff:102:304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible: plain hex
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::abcd:EF01", "fe80::abcd:ef01"},
  };
  for (const auto& c : cases) {
    auto address = IpAddress::parse(c.text);
    ASSERT_TRUE(address.has_value()) << c.text;
    EXPECT_EQ(address->to_string(), c.canonical) << c.text;
    EXPECT_EQ(IpAddress::parse(c.canonical), address) << c.canonical;
  }
}

TEST(IpAddressTest, RejectsAnythingButOneAddressInStandardForm) {
  static const std::string_view bad[] = {
      "",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4\n",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.256",
      "01.2.3.4",
      "1.2.3.04",
      "1.2.3.00",
      "1.2.3.",
      "1..3.4",
      "+1.2.3.4",
      "0x1.2.3.4",
      "1.2.3.4/24",
      "localhost",
      "example.test",
      ":",
      ":::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "1:2:3:4::5:6:7:8",
      "1::2::3",
      ":1::",
      "12345::",
      "g::1",
      "::1%eth0",
      "[::1]",
      "1.2.3.4::",
      "::1.2.3.4:5",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:01.2.3.4",
      "\xef\xbc\x91.2.3.4",  // a full-width digit
  };
  for (std::string_view text : bad)
    EXPECT_FALSE(IpAddress::parse(text).has_value()) << text;
}

TEST(IpAddressTest, EqualOnlyWithSameFamilyAndBytes) {
  auto v4 = IpAddress::ipv4({1, 2, 3, 4});
  EXPECT_EQ(v4, *IpAddress::parse("1.2.3.4"));
  EXPECT_NE(v4, IpAddress::ipv4({1, 2, 3, 5}));
  EXPECT_NE(v4, *IpAddress::parse("::ffff:1.2.3.4"));
  EXPECT_NE(v4, *IpAddress::parse("::1.2.3.4"));
  EXPECT_NE(*IpAddress::parse("0.0.0.0"), *IpAddress::parse("::"));
  EXPECT_EQ(*IpAddress::parse("2001:db8::1"), *IpAddress::parse("2001:DB8:0:0::0:1"));
  EXPECT_EQ(v4.bytes().size(), 4u);
  EXPECT_EQ(IpAddress::parse("::")->bytes().size(), 16u);
  EXPECT_EQ(v4.family(), IpAddress::Family::kIpv4);
  EXPECT_EQ(IpAddress::parse("::1")->family(), IpAddress::Family::kIpv6);
}

}  // namespace
}  // namespace quill::net
