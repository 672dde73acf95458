#include "net/dns_message.h"

#include <gtest/gtest.h>

namespace quill::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DnsQueryTest, EncodesOneRecursiveQuestionAsWritten) {
  auto query = make_query(0xbeef, "Ab.example.", kTypeAaaa);
  ASSERT_TRUE(query);
  Bytes expected = {
      0xbe, 0xef, 0x01, 0x00, 0,   1,   0,   0,   0,   0,   0,   0,  // id, RD, one question
      2,    'A',  'b',  7,    'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 28, 0, 1};
  EXPECT_EQ(query->message, expected);
  EXPECT_EQ(make_query(0xbeef, "Ab.example", kTypeAaaa)->message, expected);

  std::string label63(63, 'x');
  EXPECT_TRUE(make_query(1, label63 + ".test", kTypeA));
  // Four 63-byte labels take 257 bytes in wire form; two bytes less is the
  // longest name there is.
  std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63;
  EXPECT_TRUE(make_query(1, long_name.substr(2), kTypeA));
  EXPECT_FALSE(make_query(1, long_name.substr(1), kTypeA));
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string("a..b"), std::string(".a"),
        std::string("a.."), label63 + "x.test", long_name}) {
    EXPECT_FALSE(make_query(1, bad, kTypeA)) << bad;
  }
}

// Reply bytes put together piece by piece.
struct Message {
  Bytes bytes;
  Message& u8(unsigned v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Message& u16(unsigned v) { return u8(v >> 8).u8(v & 0xff); }
  Message& name(std::string_view dotted) {
    while (!dotted.empty()) {
      auto dot = dotted.find('.');
      auto label = dotted.substr(0, dot);
      u8(static_cast<unsigned>(label.size()));
      bytes.insert(bytes.end(), label.begin(), label.end());
      dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
    }
    return u8(0);
  }
  Message& pointer(unsigned offset) { return u16(0xc000 | offset); }
  Message& header(unsigned id, unsigned flags, unsigned questions, unsigned answers) {
    return u16(id).u16(flags).u16(questions).u16(answers).u16(0).u16(0);
  }
  // Type, class IN, TTL and the data length; the owner name comes before.
  Message& record(unsigned type, unsigned size) {
    return u16(type).u16(1).u16(0).u16(60).u16(size);
  }
  Message& a(std::uint8_t last) { return record(kTypeA, 4).u8(192).u8(0).u8(2).u8(last); }
};

constexpr unsigned kOk = 0x8180;  // response, RD, RA, NOERROR
constexpr unsigned kQuestionAt = 12;

// A reply to the A query for "www.example" with id 7: header and question.
Message reply_head(unsigned answers, unsigned flags = kOk, std::string_view name = "www.example",
                   unsigned type = kTypeA, unsigned klass = 1) {
  Message m;
  m.header(7, flags, 1, answers).name(name).u16(type).u16(klass);
  return m;
}

std::vector<std::string> texts(const Reply& reply) {
  std::vector<std::string> out;
  for (const auto& address : reply.addresses)
    out.push_back(address.to_string());
  return out;
}

TEST(DnsReplyTest, ReadsAnswersInOrderAndFollowsAliases) {
  auto query = *make_query(7, "www.example", kTypeA);
  using Strings = std::vector<std::string>;

  // Two addresses of the name, an AAAA and an unrelated name in between.
  Message plain = reply_head(4);
  plain.pointer(kQuestionAt).a(9);
  plain.pointer(kQuestionAt).record(kTypeAaaa, 16);
  for (int i = 0; i < 16; ++i)
    plain.u8(1);
  plain.name("other.example").a(5);
  plain.pointer(kQuestionAt).a(1);
  Reply read = read_reply(plain.bytes, query);
  EXPECT_EQ(read.kind, ReplyKind::kAnswer);
  EXPECT_EQ(texts(read), (Strings{"192.0.2.9", "192.0.2.1"}));

  // www -> cdn.example (compressed against the question) -> edge.test; the
  // records listed out of chain order, the question in another letter case.
  Message chain = reply_head(3, kOk, "WWW.Example");
  std::size_t cdn_at = chain.bytes.size() + 12;  // after owner pointer and fixed fields
  chain.pointer(kQuestionAt).record(kTypeCname, 6).u8(3).u8('c').u8('d').u8('n').pointer(16);
  std::size_t edge_owner_at = chain.bytes.size();
  chain.name("edge.test").a(3);
  chain.pointer(static_cast<unsigned>(cdn_at))
      .record(kTypeCname, 2)
      .pointer(static_cast<unsigned>(edge_owner_at));
  read = read_reply(chain.bytes, query);
  EXPECT_EQ(read.kind, ReplyKind::kAnswer) << static_cast<int>(read.kind);
  EXPECT_EQ(texts(read), (Strings{"192.0.2.3"}));

  Message none = reply_head(0, 0x8183);  // NXDOMAIN
  read = read_reply(none.bytes, query);
  EXPECT_EQ(read.kind, ReplyKind::kAnswer);
  EXPECT_EQ(read.rcode, kRcodeNxDomain);
  EXPECT_TRUE(read.addresses.empty());
}

TEST(DnsReplyTest, HostileAndForeignMessages) {
  auto query = *make_query(7, "www.example", kTypeA);
  auto good = [] {
    Message m = reply_head(1);
    m.pointer(kQuestionAt).a(1);
    return m;
  };
  auto with = [&](std::size_t at, std::uint8_t value) {
    Message m = good();
    m.bytes[at] = value;
    return m;
  };
  Message loop_self = reply_head(1);
  loop_self.pointer(static_cast<unsigned>(loop_self.bytes.size())).a(1);
  Message loop_pair = reply_head(2);
  std::size_t first = loop_pair.bytes.size();
  loop_pair.pointer(static_cast<unsigned>(first + 16)).a(1);  // points at the next owner
  loop_pair.pointer(static_cast<unsigned>(first)).a(2);
  Message into_header = reply_head(1);
  into_header.pointer(2).a(1);
  Message bad_label = reply_head(1);
  bad_label.u8(0x40).u8(0).a(1);  // extended label type
  Message too_many = reply_head(0xffff);
  too_many.pointer(kQuestionAt).a(1);
  Message wide_a = reply_head(1);
  wide_a.pointer(kQuestionAt).record(kTypeA, 5).u8(1).u8(2).u8(3).u8(4).u8(5);
  Message overrun = reply_head(1);
  overrun.pointer(kQuestionAt).record(kTypeA, 200).u8(1).u8(2).u8(3).u8(4);
  Message alias_loop = reply_head(2);
  alias_loop.pointer(kQuestionAt).record(kTypeCname, 2).pointer(kQuestionAt + 4);
  alias_loop.name("example").record(kTypeCname, 2).pointer(kQuestionAt);
  Message failed_bare;
  failed_bare.header(7, 0x8182, 0, 0);  // SERVFAIL without the question
  Message two_questions;
  two_questions.header(7, kOk, 2, 0).name("www.example").u16(1).u16(1).pointer(12).u16(1).u16(1);
  Message long_name;
  long_name.header(7, kOk, 1, 0);
  for (int i = 0; i < 5; ++i)
    long_name.name(std::string(60, 'a')).bytes.pop_back();
  long_name.u8(0).u16(1).u16(1);

  static const std::string_view kinds[] = {"not ours", "malformed", "truncated", "failed",
                                           "answer"};
  const struct {
    const char* what;
    Bytes bytes;
    ReplyKind kind;
  } cases[] = {
      {"empty", {}, ReplyKind::kNotOurs},
      {"header only", Message().header(7, kOk, 0, 0).bytes, ReplyKind::kNotOurs},
      {"another id", with(1, 8).bytes, ReplyKind::kNotOurs},
      {"a query, not a response", with(2, 0x01).bytes, ReplyKind::kNotOurs},
      {"another opcode", with(2, 0x81 | 0x08).bytes, ReplyKind::kNotOurs},
      {"another name", reply_head(0, kOk, "www.examplf").bytes, ReplyKind::kNotOurs},
      {"another type", reply_head(0, kOk, "www.example", kTypeAaaa).bytes, ReplyKind::kNotOurs},
      {"another class", reply_head(0, kOk, "www.example", kTypeA, 3).bytes, ReplyKind::kNotOurs},
      {"two questions", two_questions.bytes, ReplyKind::kNotOurs},
      {"question name over 255 bytes", long_name.bytes, ReplyKind::kNotOurs},
      {"truncated", reply_head(0, kOk | 0x0200).bytes, ReplyKind::kTruncated},
      {"server failure", reply_head(0, 0x8182).bytes, ReplyKind::kFailed},
      {"refused", reply_head(0, 0x8185).bytes, ReplyKind::kFailed},
      {"server failure without question", failed_bare.bytes, ReplyKind::kFailed},
      {"pointer to itself", loop_self.bytes, ReplyKind::kMalformed},
      {"pointer forwards", loop_pair.bytes, ReplyKind::kMalformed},
      {"pointer into the header", into_header.bytes, ReplyKind::kMalformed},
      {"extended label", bad_label.bytes, ReplyKind::kMalformed},
      {"more answers than bytes", too_many.bytes, ReplyKind::kMalformed},
      {"A record of five bytes", wide_a.bytes, ReplyKind::kMalformed},
      {"record longer than the message", overrun.bytes, ReplyKind::kMalformed},
      {"aliases in a circle", alias_loop.bytes, ReplyKind::kMalformed},
      {"well formed", good().bytes, ReplyKind::kAnswer},
  };
  for (const auto& c : cases) {
    Reply reply = read_reply(c.bytes, query);
    EXPECT_EQ(kinds[static_cast<int>(reply.kind)], kinds[static_cast<int>(c.kind)]) << c.what;
    if (reply.kind != ReplyKind::kAnswer) {
      EXPECT_TRUE(reply.addresses.empty()) << c.what;
    }
  }

  // Cut anywhere, a good reply is never taken for an answer.
  Bytes whole = good().bytes;
  for (std::size_t size = 0; size < whole.size(); ++size) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_NE(read_reply(cut, query).kind, ReplyKind::kAnswer) << size;
  }
}

}  // namespace
}  // namespace quill::net
