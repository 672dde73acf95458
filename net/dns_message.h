// DNS messages as the gen-ssl readiness check sends and reads them: one
// recursive question for the A or AAAA records of a name, and the reading of
// the reply that a name server (or anyone else) sends back. The reply is
// outside data: every length is checked against the message, compression
// pointers may only point backwards (so they cannot loop), and a reply is
// taken only when it carries the id and the question that were sent.
// Pure code without I/O, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.h"

namespace quill::net {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr int kRcodeNoError = 0;
inline constexpr int kRcodeNxDomain = 3;

/// A question as sent: its id, its name in wire form (length-prefixed
/// labels, letters as given, root label included), its type, and the whole
/// encoded message.
struct Query {
  std::uint16_t id = 0;
  std::string name;
  std::uint16_t type = kTypeA;
  std::vector<std::uint8_t> message;
};

/// Builds a recursive query for the `type` records of `domain` ("a.example"
/// or "a.example."; asked as written, no search domains). Returns nullopt
/// when `domain` is no valid name: empty, an empty label, a label over 63
/// bytes or a name over 255 bytes in wire form.
std::optional<Query> make_query(std::uint16_t id, std::string_view domain, std::uint16_t type);

/// What a received message means for the query it is read against.
enum class ReplyKind {
  kNotOurs,    ///< Not a reply to this query (id, question, flags): ignore it.
  kMalformed,  ///< Claims to be the reply but does not hold together.
  kTruncated,  ///< The reply did not fit (TC set); ask again over TCP.
  kFailed,     ///< The server answered with an error code (SERVFAIL, REFUSED, ...).
  kAnswer,     ///< A final answer: the addresses (maybe none) or no such name.
};

/// A message read against a query.
struct Reply {
  ReplyKind kind = ReplyKind::kNotOurs;
  int rcode = 0;                     ///< Response code, when the header was ours.
  std::vector<IpAddress> addresses;  ///< For kAnswer: in answer order.
};

/// Reads `message` as the reply to `query`. Aliases (CNAME) are followed
/// from the question's name; the addresses of the query's type held by the
/// last name of the chain are returned in the order the answer lists them.
/// Names compare without regard to ASCII letter case. Never reads outside
/// `message`, whatever it holds.
Reply read_reply(std::span<const std::uint8_t> message, const Query& query);

}  // namespace quill::net
