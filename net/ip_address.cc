#include "net/ip_address.h"

#include <algorithm>
#include <cstdio>

namespace quill::net {
namespace {

// A cursor over the text. Every read_* either consumes what it read and
// returns it, or leaves the cursor where it was and returns nullopt, so
// alternatives can be tried one after another.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool read_char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A decimal octet: 1 to 3 digits, no leading zero unless it is "0".
  std::optional<std::uint8_t> read_octet() {
    std::size_t start = pos_;
    unsigned value = 0;
    std::size_t digits = 0;
    while (digits < 3 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (digits > 0 && value == 0) break;  // "01" is not standard form
      value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    if (digits == 0 || value > 255 ||
        (value == 0 && digits == 1 && pos_ < text_.size() && text_[pos_] >= '0' &&
         text_[pos_] <= '9')) {
      pos_ = start;
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
  }

  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    std::size_t start = pos_;
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
      std::optional<std::uint8_t> octet;
      if (i == 0 || read_char('.')) octet = read_octet();
      if (!octet) {
        pos_ = start;
        return std::nullopt;
      }
      bytes[i] = *octet;
    }
    return bytes;
  }

  // An IPv6 group: 1 to 4 hex digits, either case.
  std::optional<std::uint16_t> read_group() {
    std::size_t start = pos_;
    unsigned value = 0;
    std::size_t digits = 0;
    while (digits < 4 && pos_ < text_.size()) {
      int d = hex_digit(text_[pos_]);
      if (d < 0) break;
      value = value * 16 + static_cast<unsigned>(d);
      ++pos_;
      ++digits;
    }
    if (digits == 0) {
      pos_ = start;
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }

  // Reads up to `groups.size()` groups separated by ':'; the last two may
  // be an IPv4 tail. Returns how many groups were filled and whether an
  // IPv4 tail ended them.
  std::pair<std::size_t, bool> read_groups(std::span<std::uint16_t> groups) {
    std::size_t limit = groups.size();
    for (std::size_t i = 0; i < limit; ++i) {
      std::size_t before = pos_;
      if (i + 1 < limit) {
        if (i == 0 || read_char(':')) {
          if (auto v4 = read_ipv4()) {
            groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            return {i + 2, true};
          }
        }
        pos_ = before;
      }
      std::optional<std::uint16_t> group;
      if (i == 0 || read_char(':')) group = read_group();
      if (!group) {
        pos_ = before;
        return {i, false};
      }
      groups[i] = *group;
    }
    return {limit, false};
  }

  std::optional<std::array<std::uint16_t, 8>> read_ipv6() {
    std::size_t start = pos_;
    std::array<std::uint16_t, 8> head{};
    auto [head_size, head_v4] = read_groups(head);
    if (head_size == 8) return head;
    // An IPv4 tail can only end the address; "::" after it is wrong.
    if (head_v4 || !read_char(':') || !read_char(':')) {
      pos_ = start;
      return std::nullopt;
    }
    // "::" stands for at least one zero group, so at most 7 - head remain.
    std::array<std::uint16_t, 7> tail{};
    auto [tail_size, tail_v4] = read_groups(std::span<std::uint16_t>(tail.data(), 7 - head_size));
    (void)tail_v4;
    std::array<std::uint16_t, 8> groups{};
    std::copy_n(head.begin(), head_size, groups.begin());
    std::copy_n(tail.begin(), tail_size, groups.end() - static_cast<std::ptrdiff_t>(tail_size));
    return groups;
  }

 private:
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string ipv4_text(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
         std::to_string(d);
}

}  // namespace

IpAddress IpAddress::ipv4(const std::array<std::uint8_t, 4>& bytes) {
  std::array<std::uint8_t, 16> all{};
  std::copy(bytes.begin(), bytes.end(), all.begin());
  return IpAddress(Family::kIpv4, all);
}

IpAddress IpAddress::ipv6(const std::array<std::uint8_t, 16>& bytes) {
  return IpAddress(Family::kIpv6, bytes);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  {
    Reader reader(text);
    if (auto v4 = reader.read_ipv4(); v4 && reader.at_end()) return ipv4(*v4);
  }
  Reader reader(text);
  auto groups = reader.read_ipv6();
  if (!groups || !reader.at_end()) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>((*groups)[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>((*groups)[i] & 0xff);
  }
  return ipv6(bytes);
}

std::span<const std::uint8_t> IpAddress::bytes() const {
  return std::span<const std::uint8_t>(bytes_.data(), family_ == Family::kIpv4 ? 4 : 16);
}

std::string IpAddress::to_string() const {
  const auto& b = bytes_;
  if (family_ == Family::kIpv4) return ipv4_text(b[0], b[1], b[2], b[3]);

  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);

  // IPv4-mapped addresses keep their IPv4 part readable (RFC 5952, section 5).
  if (std::all_of(groups.begin(), groups.begin() + 5, [](unsigned g) { return g == 0; }) &&
      groups[5] == 0xffff) {
    return "::ffff:" + ipv4_text(b[12], b[13], b[14], b[15]);
  }

  // The longest run of two or more zero groups becomes "::"; on a tie the
  // first run wins.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0)
      ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = 8;

  std::string text;
  char buffer[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      i += best_len - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
    text += buffer;
  }
  return text;
}

}  // namespace quill::net
