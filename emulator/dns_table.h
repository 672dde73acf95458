// The names the emulator's DNS face knows: A, AAAA and CNAME records per
// name, with "*.domain" wildcards. Filled from a scenario or by the stateful
// service (wildcard records, compute units).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

/// Records of one name.
struct DnsRecords {
  std::vector<std::array<std::uint8_t, 4>> a;
  std::vector<std::array<std::uint8_t, 16>> aaaa;
  std::string cname;  ///< empty: no alias
};

/// Name → records. Names are compared without case and without a final dot.
class DnsTable {
 public:
  /// Replaces the records of `name` ("*.x" for a wildcard under x).
  void set(std::string_view name, DnsRecords records);
  /// Adds an address (IPv4 or IPv6 text) to `name`; false when it does not parse.
  bool add_address(std::string_view name, std::string_view address);
  /// The records for `name`: the exact name first, then the closest wildcard.
  /// The entry found counts as looked up.
  const DnsRecords* find(std::string_view name) const;
  /// Every name with records, normalized.
  std::vector<std::string> names() const;
  /// Whether find() has found the entry of `name` ("*.x" for a wildcard).
  bool looked_up(std::string_view name) const;

  /// Lower case, final dot removed.
  static std::string normalize(std::string_view name);

 private:
  std::map<std::string, DnsRecords> names_;
  mutable std::set<std::string> looked_up_;
};

}  // namespace emulator
