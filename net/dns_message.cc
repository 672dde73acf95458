#include "net/dns_message.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quill::net {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameSize = 255;  // in wire form, root label included
constexpr std::size_t kMaxLabelSize = 63;
// Longer chains than this are no answer a sane server gives.
constexpr int kMaxAliasHops = 16;

constexpr unsigned kFlagResponse = 0x8000;
constexpr unsigned kFlagTruncated = 0x0200;
constexpr unsigned kFlagRecursionDesired = 0x0100;

void put16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

char fold(std::uint8_t byte) {
  return static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
}

std::string folded(std::string_view wire) {
  std::string out;
  out.reserve(wire.size());
  for (char c : wire)
    out += fold(static_cast<std::uint8_t>(c));
  return out;
}

// Reads the message without ever stepping outside it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> message) : message_(message) {}

  std::size_t size() const { return message_.size(); }

  bool read16(std::size_t& at, unsigned& value) const {
    if (at > message_.size() || message_.size() - at < 2) return false;
    value = static_cast<unsigned>(message_[at] << 8 | message_[at + 1]);
    at += 2;
    return true;
  }

  // Reads the name at `at` into `name` in wire form with ASCII letters in
  // lower case, and moves `at` past it. A compression pointer must point
  // into the message body and before the piece of name that holds it, so
  // every jump goes strictly backwards and no chain of pointers can loop.
  bool read_name(std::size_t& at, std::string& name) const {
    name.clear();
    std::size_t pos = at;
    std::size_t piece_start = at;
    bool jumped = false;
    for (;;) {
      if (pos >= message_.size()) return false;
      unsigned length = message_[pos];
      if ((length & 0xc0) == 0xc0) {
        if (pos + 1 >= message_.size()) return false;
        std::size_t target = (length & 0x3f) << 8 | message_[pos + 1];
        if (target < kHeaderSize || target >= piece_start) return false;
        if (!jumped) at = pos + 2;
        jumped = true;
        piece_start = target;
        pos = target;
        continue;
      }
      if (length & 0xc0) return false;  // label types other than plain ones
      if (name.size() + 1 + length > kMaxNameSize) return false;
      name += static_cast<char>(length);
      if (length == 0) {
        if (!jumped) at = pos + 1;
        return true;
      }
      if (message_.size() - pos - 1 < length) return false;
      for (std::size_t i = 0; i < length; ++i)
        name += fold(message_[pos + 1 + i]);
      pos += 1 + length;
    }
  }

  std::span<const std::uint8_t> bytes(std::size_t at, std::size_t count) const {
    return message_.subspan(at, count);
  }

 private:
  std::span<const std::uint8_t> message_;
};

struct Record {
  std::string owner;
  unsigned type = 0;
  unsigned klass = 0;
  std::size_t data_at = 0;
  std::size_t data_size = 0;
  std::string alias;  // a CNAME's target, folded
};

// The counts and flags of a message's header.
struct Header {
  unsigned id = 0;
  unsigned flags = 0;
  unsigned questions = 0;
  unsigned answers = 0;
};

// The header of a message of at least kHeaderSize bytes.
Header read_header(const Reader& in) {
  Header header;
  std::size_t at = 0;
  in.read16(at, header.id);
  in.read16(at, header.flags);
  in.read16(at, header.questions);
  in.read16(at, header.answers);
  return header;
}

// Reads the one question at `at` (moving past it); true iff it is `query`'s.
bool read_question(const Reader& in, std::size_t& at, const Query& query) {
  std::string name;
  unsigned type = 0, klass = 0;
  if (!in.read_name(at, name) || !in.read16(at, type) || !in.read16(at, klass)) return false;
  return name == folded(query.name) && type == query.type && klass == kClassIn;
}

// Reads the resource record at `at` and moves past it; false when it does
// not fit the message, or its data does not fit an A, AAAA or CNAME record
// of class IN.
bool read_record(const Reader& in, std::size_t& at, Record& record) {
  unsigned ttl_high = 0, ttl_low = 0, size = 0;
  if (!in.read_name(at, record.owner) || !in.read16(at, record.type) ||
      !in.read16(at, record.klass) || !in.read16(at, ttl_high) || !in.read16(at, ttl_low) ||
      !in.read16(at, size) || in.size() - at < size) {
    return false;
  }
  record.data_at = at;
  record.data_size = size;
  if (record.klass == kClassIn) {
    bool fits = true;
    if (record.type == kTypeA) fits = size == 4;
    if (record.type == kTypeAaaa) fits = size == 16;
    if (record.type == kTypeCname) {
      std::size_t alias_at = at;
      fits = in.read_name(alias_at, record.alias) && alias_at == at + size;
    }
    if (!fits) return false;
  }
  at += size;
  return true;
}

// Reads the `count` records from `at`. Every record must fit, even those
// that are not used: nothing when one does not, as a reply that does not
// hold together is not trusted for any of its parts.
std::optional<std::vector<Record>> read_records(const Reader& in, std::size_t at, unsigned count) {
  std::vector<Record> records;
  for (unsigned i = 0; i < count; ++i) {
    Record record;
    if (!read_record(in, at, record)) return std::nullopt;
    records.push_back(std::move(record));
  }
  return records;
}

// The last name of the chain of aliases (CNAME of class IN) among
// `records` that starts at `name` (folded); nothing when the chain is
// longer than kMaxAliasHops.
std::optional<std::string> last_alias(const std::vector<Record>& records, std::string name) {
  for (int hops = 0;; ++hops) {
    const Record* alias = nullptr;
    for (const auto& record : records) {
      if (record.type == kTypeCname && record.klass == kClassIn && record.owner == name) {
        alias = &record;
        break;
      }
    }
    if (alias == nullptr) return name;
    if (hops == kMaxAliasHops) return std::nullopt;
    name = alias->alias;
  }
}

// The addresses of type `type` (A or AAAA) that `records` hold for
// `owner`, in answer order.
std::vector<IpAddress> addresses(const Reader& in, const std::vector<Record>& records,
                                 const std::string& owner, unsigned type) {
  std::vector<IpAddress> out;
  for (const auto& record : records) {
    if (record.klass != kClassIn || record.type != type || record.owner != owner) continue;
    auto data = in.bytes(record.data_at, record.data_size);
    if (record.type == kTypeA) {
      std::array<std::uint8_t, 4> bytes;
      std::memcpy(bytes.data(), data.data(), bytes.size());
      out.push_back(IpAddress::ipv4(bytes));
    } else if (record.type == kTypeAaaa) {
      std::array<std::uint8_t, 16> bytes;
      std::memcpy(bytes.data(), data.data(), bytes.size());
      out.push_back(IpAddress::ipv6(bytes));
    }
  }
  return out;
}

}  // namespace

std::optional<Query> make_query(std::uint16_t id, std::string_view domain, std::uint16_t type) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.empty()) return std::nullopt;
  Query query;
  query.id = id;
  query.type = type;
  while (true) {
    std::size_t dot = domain.find('.');
    std::string_view label = domain.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelSize) return std::nullopt;
    query.name += static_cast<char>(label.size());
    query.name += label;
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  query.name += '\0';
  if (query.name.size() > kMaxNameSize) return std::nullopt;

  auto& out = query.message;
  put16(out, id);
  put16(out, kFlagRecursionDesired);
  put16(out, 1);  // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), query.name.begin(), query.name.end());
  put16(out, type);
  put16(out, kClassIn);
  return query;
}

Reply read_reply(std::span<const std::uint8_t> message, const Query& query) {
  Reader in(message);
  if (message.size() < kHeaderSize) return {};
  const Header header = read_header(in);
  // Only a standard-query response with our id can be ours.
  if (header.id != query.id || !(header.flags & kFlagResponse) ||
      ((header.flags >> 11) & 0x0f) != 0) {
    return {};
  }

  Reply reply;
  reply.rcode = static_cast<int>(header.flags & 0x0f);
  bool error_code = reply.rcode != kRcodeNoError && reply.rcode != kRcodeNxDomain;
  // Some servers leave the question out of an error reply; such a reply
  // gives nothing away, it only sends the lookup to the next server.
  if (header.questions == 0 && error_code) {
    reply.kind = ReplyKind::kFailed;
    return reply;
  }
  std::size_t at = kHeaderSize;
  if (header.questions != 1 || !read_question(in, at, query)) return {};

  if (header.flags & kFlagTruncated) {
    reply.kind = ReplyKind::kTruncated;
    return reply;
  }
  if (error_code) {
    reply.kind = ReplyKind::kFailed;
    return reply;
  }
  reply.kind = ReplyKind::kAnswer;
  if (reply.rcode == kRcodeNxDomain) return reply;

  const std::optional<std::vector<Record>> records = read_records(in, at, header.answers);
  if (!records) return Reply{ReplyKind::kMalformed, reply.rcode, {}};
  const std::optional<std::string> owner = last_alias(*records, folded(query.name));
  if (!owner) return Reply{ReplyKind::kMalformed, reply.rcode, {}};
  reply.addresses = addresses(in, *records, *owner, query.type);
  return reply;
}

}  // namespace quill::net
