// IP addresses as the gen-ssl readiness check reads, compares and shows
// them. Text is accepted only in the standard form (dotted decimal without
// leading zeros; IPv6 groups of up to four hex digits, one "::", an IPv4
// tail) with nothing around it, and is printed in dotted decimal or the
// compressed lowercase form of RFC 5952. Pure value code, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quill::net {

/// An IPv4 or IPv6 address: a family and its bytes in network order.
class IpAddress {
 public:
  enum class Family { kIpv4, kIpv6 };

  /// Returns the IPv4 address with these four bytes.
  static IpAddress ipv4(const std::array<std::uint8_t, 4>& bytes);
  /// Returns the IPv6 address with these sixteen bytes.
  static IpAddress ipv6(const std::array<std::uint8_t, 16>& bytes);
  /// Parses `text` in standard form; nullopt when it is not exactly one
  /// address (surrounding blanks, zone ids and brackets do not parse).
  static std::optional<IpAddress> parse(std::string_view text);

  /// Returns the address family.
  Family family() const { return family_; }
  /// Returns the 4 or 16 bytes of the address.
  std::span<const std::uint8_t> bytes() const;
  /// Returns the standard text form (RFC 5952 for IPv6; IPv4-mapped
  /// addresses as "::ffff:a.b.c.d").
  std::string to_string() const;

  /// Equal only with the same family and the same bytes: 1.2.3.4 differs
  /// from ::ffff:1.2.3.4.
  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress(Family family, const std::array<std::uint8_t, 16>& bytes)
      : family_(family), bytes_(bytes) {}

  Family family_;
  std::array<std::uint8_t, 16> bytes_;  // IPv4 uses the first four; the rest stay zero.
};

}  // namespace quill::net
