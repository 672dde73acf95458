#include "net/dns_resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <map>

#include "base/testing/fake_environment.h"

namespace quill::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(NameServerListTest, ParsesEveryFormOverItsPort) {
  auto ip = [](const char* text) { return *IpAddress::parse(text); };
  static const struct {
    std::string_view text;
    std::vector<NameServer> servers;
  } cases[] = {
      {"127.0.0.1", {{ip("127.0.0.1"), 53}}},
      {"127.0.0.1:5353", {{ip("127.0.0.1"), 5353}}},
      {"::1", {{ip("::1"), 53}}},
      {"[::1]:5353", {{ip("::1"), 5353}}},
      {"[2001:db8::1]", {{ip("2001:db8::1"), 53}}},
      {"::1:53", {{ip("::0.1.0.83"), 53}}},  // a whole IPv6 address: ports need brackets
      {"10.0.0.1:1, 10.0.0.2 ,[::1]:65535",
       {{ip("10.0.0.1"), 1}, {ip("10.0.0.2"), 53}, {ip("::1"), 65535}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_name_servers(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.servers) << c.text;
  }

  static const std::string_view bad[] = {
      "",
      "127.0.0.1,",
      ",127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:0",
      "127.0.0.1:65536",
      "127.0.0.1:53x",
      "127.0.0.1:-1",
      "[::1",
      "[::1]53",
      "[127.0.0.1]:53",
      "[::1]:",
      "localhost",
      "dns.example:53",
      "1.2.3.4:53:53",
  };
  for (std::string_view text : bad) {
    EXPECT_FALSE(parse_name_servers(text)) << text;
  }
  EXPECT_EQ(parse_name_servers("1.1.1.1, nope").error().message,
            "invalid name server \"nope\" (expected IPv4, IPv4:PORT, IPv6 or [IPv6]:PORT)");
}

TEST(NameServerListTest, EnvironmentOverridesThePublicServers) {
  auto defaults = default_resolver_settings();
  ASSERT_EQ(defaults.servers.size(), 4u);
  EXPECT_EQ(defaults.servers[0].address.to_string(), "8.8.8.8");
  EXPECT_EQ(defaults.servers[3].address.to_string(), "2001:4860:4860::8844");
  EXPECT_EQ(defaults.servers[3].port, 53);
  EXPECT_EQ(defaults.timeout, 5s);
  EXPECT_EQ(defaults.tries, 2);

  base::FakeEnvironment environment;
  EXPECT_EQ(resolver_settings_from_environment(environment)->servers.size(), 4u);
  environment.set("QUILLCTL_DNS_SERVERS", "127.0.0.1:5300");
  auto custom = resolver_settings_from_environment(environment);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->servers, (std::vector<NameServer>{{*IpAddress::parse("127.0.0.1"), 5300}}));
  environment.set("QUILLCTL_DNS_SERVERS", "  ");
  EXPECT_EQ(resolver_settings_from_environment(environment)->servers.size(), 4u);
  environment.set("QUILLCTL_DNS_SERVERS", "dns.google");
  EXPECT_FALSE(resolver_settings_from_environment(environment));
}

// A name server on 127.0.0.1 answering over UDP and TCP on one port from a
// table of names, and logging every question it gets.
class FakeDns {
 public:
  struct Zone {
    std::vector<std::string> a = {};
    std::vector<std::string> aaaa = {};
    std::string cname = {};     // answer with this alias first
    bool truncate_udp = false;  // answer UDP with the TC bit and nothing else
    bool fail_udp = false;      // answer UDP with SERVFAIL
    // Over UDP, first send replies carrying this address: one with another
    // id, one with the right id from another port.
    std::string forged = {};
  };
  struct Question {
    std::string name;
    std::string type;
    std::string transport;
  };

  explicit FakeDns(asio::io_context& io)
      : udp_(io),
        other_udp_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tcp_(io) {
    // The UDP port is picked by the system; TCP must get the same number.
    for (int attempt = 0; attempt < 20; ++attempt) {
      udp_ = asio::ip::udp::socket(io,
                                   asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      boost::system::error_code ec;
      tcp_ = asio::ip::tcp::acceptor(io);
      tcp_.open(asio::ip::tcp::v4());
      tcp_.set_option(asio::socket_base::reuse_address(true));
      tcp_.bind({asio::ip::make_address("127.0.0.1"), udp_.local_endpoint().port()}, ec);
      if (!ec) break;
    }
    tcp_.listen();
    asio::co_spawn(io, serve_udp(), asio::detached);
    asio::co_spawn(io, serve_tcp(), asio::detached);
  }

  std::uint16_t port() const { return udp_.local_endpoint().port(); }

  std::map<std::string, Zone> zones;
  bool silent = false;
  std::vector<Question> questions;

 private:
  asio::awaitable<void> serve_udp() {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      asio::ip::udp::endpoint peer;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buffer), peer,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      auto reply = answer({buffer.data(), n}, "udp");
      auto zone = zones.find(questions.empty() ? "" : questions.back().name);
      if (!reply.empty() && zone != zones.end() && !zone->second.forged.empty()) {
        auto forged_address = *IpAddress::parse(zone->second.forged);
        auto address = forged_address.bytes();
        auto forged = reply;
        for (std::size_t i = 0; i + 4 <= forged.size(); ++i) {
          if (forged[i] == 0 && forged[i + 1] == 4) {  // an A record's data length
            std::copy(address.begin(), address.end(), forged.begin() + static_cast<long>(i) + 2);
          }
        }
        co_await other_udp_.async_send_to(asio::buffer(forged), peer,
                                          asio::as_tuple(asio::use_awaitable));
        forged[1] ^= 1;
        co_await udp_.async_send_to(asio::buffer(forged), peer,
                                    asio::as_tuple(asio::use_awaitable));
      }
      if (!reply.empty()) {
        co_await udp_.async_send_to(asio::buffer(reply), peer, asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  asio::awaitable<void> serve_tcp() {
    for (;;) {
      auto [ec, socket] = co_await tcp_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(tcp_.get_executor(), serve_connection(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket) {
    for (;;) {
      std::uint8_t length[2];
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(length),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::vector<std::uint8_t> message(static_cast<std::size_t>(length[0] << 8 | length[1]));
      std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(message),
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto reply = answer(message, "tcp");
      if (reply.empty()) continue;
      std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(reply.size() >> 8),
                                       static_cast<std::uint8_t>(reply.size() & 0xff)};
      framed.insert(framed.end(), reply.begin(), reply.end());
      co_await asio::async_write(socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
    }
  }

  static void put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
  }

  static void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<std::uint8_t>(dot - start));
      out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
      start = dot + 1;
    }
    out.push_back(0);
  }

  static void put_record(std::vector<std::uint8_t>& out, const std::string& name, unsigned type,
                         const std::vector<std::uint8_t>& data) {
    put_name(out, name);
    put16(out, type);
    put16(out, 1);  // IN
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, static_cast<unsigned>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }

  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> query, const char* transport) {
    if (query.size() < 12) return {};
    std::string name;
    std::size_t pos = 12;
    while (pos < query.size() && query[pos] != 0) {
      std::size_t len = query[pos++];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&query[pos]), std::min(len, query.size() - pos));
      pos += len;
    }
    pos += 1;
    if (pos + 4 > query.size()) return {};
    unsigned type = static_cast<unsigned>(query[pos] << 8 | query[pos + 1]);
    pos += 4;
    questions.push_back({name,
                         type == 1    ? "A"
                         : type == 28 ? "AAAA"
                                      : std::to_string(type),
                         transport});
    if (silent) return {};

    std::vector<std::uint8_t> records;
    unsigned count = 0;
    unsigned flags = 0x8180;  // response, recursion desired and available
    auto zone = zones.find(name);
    if (zone == zones.end()) {
      flags |= 3;  // NXDOMAIN
    } else if (zone->second.truncate_udp && std::string_view(transport) == "udp") {
      flags |= 0x0200;
    } else if (zone->second.fail_udp && std::string_view(transport) == "udp") {
      flags |= 2;
    } else {
      std::string owner = name;
      if (!zone->second.cname.empty()) {
        std::vector<std::uint8_t> target;
        put_name(target, zone->second.cname);
        put_record(records, name, 5, target);
        ++count;
        owner = zone->second.cname;
        zone = zones.find(owner);
      }
      if (zone != zones.end()) {
        for (const auto& text : type == 1 ? zone->second.a : zone->second.aaaa) {
          auto address = IpAddress::parse(text);
          auto bytes = address->bytes();
          put_record(records, owner, type, {bytes.begin(), bytes.end()});
          ++count;
        }
      }
    }
    std::vector<std::uint8_t> reply{query[0], query[1]};
    put16(reply, flags);
    put16(reply, 1);
    put16(reply, count);
    put16(reply, 0);
    put16(reply, 0);
    reply.insert(reply.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(pos));
    reply.insert(reply.end(), records.begin(), records.end());
    return reply;
  }

  asio::ip::udp::socket udp_;
  asio::ip::udp::socket other_udp_;
  asio::ip::tcp::acceptor tcp_;
};

class ResolverTest : public testing::Test {
 protected:
  ResolverSettings settings(std::chrono::milliseconds timeout = 2000ms) {
    return ResolverSettings{{{*IpAddress::parse("127.0.0.1"), dns_.port()}}, timeout, 2};
  }

  LookupResult resolve(std::string domain, ResolverSettings settings) {
    std::optional<LookupResult> result;
    asio::co_spawn(io_, resolve_domain_ip(std::move(domain), std::move(settings)),
                   [&](std::exception_ptr error, LookupResult value) {
                     if (error) std::rethrow_exception(error);
                     result = std::move(value);
                   });
    while (!result)
      io_.run_one();
    return *result;
  }

  static std::vector<std::string> texts(const LookupResult& result) {
    std::vector<std::string> out;
    for (const auto& address : *result)
      out.push_back(address.to_string());
    return out;
  }

  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& q : dns_.questions)
      out.push_back(q.name + " " + q.type + " " + q.transport);
    return out;
  }

  asio::io_context io_;
  FakeDns dns_{io_};
};

using Strings = std::vector<std::string>;

TEST_F(ResolverTest, KeepsTheAnswerOrderAndFollowsAliases) {
  dns_.zones["multi.test"] = {.a = {"10.0.0.3", "10.0.0.1", "10.0.0.2"}, .aaaa = {"::1"}};
  dns_.zones["alias.test"] = {.cname = "target.test"};
  dns_.zones["target.test"] = {.a = {"10.0.0.9"}};

  auto multi = resolve("multi.test", settings());
  ASSERT_TRUE(multi);
  EXPECT_EQ(texts(multi), (Strings{"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  auto alias = resolve("alias.test", settings());
  ASSERT_TRUE(alias);
  EXPECT_EQ(texts(alias), (Strings{"10.0.0.9"}));
  // IPv6 is not asked for when IPv4 answered; every name is asked as given.
  EXPECT_EQ(asked(), (Strings{"multi.test A udp", "alias.test A udp"}));
}

TEST_F(ResolverTest, AsksForIpv6OnlyWhenIpv4BringsNothing) {
  dns_.zones["v6.test"] = {.aaaa = {"2001:db8::2", "2001:db8::1"}};
  auto v6 = resolve("v6.test", settings());
  ASSERT_TRUE(v6);
  EXPECT_EQ(texts(v6), (Strings{"2001:db8::2", "2001:db8::1"}));

  dns_.zones["empty.test"] = {};
  EXPECT_FALSE(resolve("empty.test", settings()));
  EXPECT_FALSE(resolve("missing.test", settings()));
  EXPECT_EQ(asked(),
            (Strings{"v6.test A udp", "v6.test AAAA udp", "empty.test A udp", "empty.test AAAA udp",
                     "missing.test A udp", "missing.test AAAA udp"}));
}

TEST_F(ResolverTest, LiteralAddressesAnswerThemselvesWithoutAQuery) {
  for (const char* literal : {"10.1.2.3", "::1", "2001:db8::7", "::ffff:1.2.3.4"}) {
    auto result = resolve(literal, settings());
    ASSERT_TRUE(result) << literal;
    EXPECT_EQ(*result, std::vector<IpAddress>{*IpAddress::parse(literal)});
  }
  // Not standard form, so these are names, and so is localhost (no hosts file).
  EXPECT_FALSE(resolve("010.1.2.3", settings()));
  EXPECT_FALSE(resolve("1.2.3", settings()));
  dns_.zones["localhost"] = {.a = {"10.9.9.9"}};
  auto localhost = resolve("localhost", settings());
  ASSERT_TRUE(localhost);
  EXPECT_EQ(texts(localhost), (Strings{"10.9.9.9"}));
  EXPECT_EQ(asked(), (Strings{"010.1.2.3 A udp", "010.1.2.3 AAAA udp", "1.2.3 A udp",
                              "1.2.3 AAAA udp", "localhost A udp"}));
}

TEST_F(ResolverTest, TruncatedUdpAnswerIsAskedAgainOverTcp) {
  dns_.zones["big.test"] = {.a = {"10.0.0.7", "10.0.0.8"}, .truncate_udp = true};
  auto result = resolve("big.test", settings());
  ASSERT_TRUE(result);
  EXPECT_EQ(texts(result), (Strings{"10.0.0.7", "10.0.0.8"}));
  EXPECT_EQ(asked(), (Strings{"big.test A udp", "big.test A tcp"}));
}

TEST_F(ResolverTest, FailedUdpQueryIsAskedAgainOverTcp) {
  dns_.zones["broken.test"] = {.a = {"10.0.0.4"}, .fail_udp = true};
  auto result = resolve("broken.test", settings());
  ASSERT_TRUE(result);
  EXPECT_EQ(texts(result), (Strings{"10.0.0.4"}));
  EXPECT_EQ(asked(), (Strings{"broken.test A udp", "broken.test A tcp"}));
}

TEST_F(ResolverTest, RepliesWithAnotherIdOrFromAnotherPortAreIgnored) {
  dns_.zones["spoofed.test"] = {.a = {"10.0.0.6"}, .forged = "10.6.6.6"};
  auto result = resolve("spoofed.test", settings());
  ASSERT_TRUE(result);
  EXPECT_EQ(texts(result), (Strings{"10.0.0.6"}));
}

TEST_F(ResolverTest, AsksTwoServersAtATimeAndTheNextPairOnTheSecondTry) {
  FakeDns quiet1(io_), quiet2(io_);
  quiet1.silent = quiet2.silent = true;
  dns_.zones["third.test"] = {.a = {"10.0.0.3"}};
  auto local = [](std::uint16_t port) { return NameServer{*IpAddress::parse("127.0.0.1"), port}; };
  ResolverSettings three{
      {local(quiet1.port()), local(quiet2.port()), local(dns_.port())}, 400ms, 2};
  auto start = std::chrono::steady_clock::now();
  auto result = resolve("third.test", three);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result);
  EXPECT_EQ(texts(result), (Strings{"10.0.0.3"}));
  // The first two side by side for one timeout, then the third with the
  // first again.
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 780ms);
  EXPECT_EQ(quiet1.questions.size(), 2u);
  EXPECT_EQ(quiet2.questions.size(), 1u);
  EXPECT_EQ(asked(), (Strings{"third.test A udp"}));
}

TEST_F(ResolverTest, SilentServerFailsAfterTriesTimesTimeoutPerQuery) {
  dns_.silent = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(resolve("quiet.test", settings(150ms)));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Two queries (A, then AAAA), each with two tries of 150 ms; a server
  // that is merely silent is not asked over TCP.
  EXPECT_GE(elapsed, 550ms);
  EXPECT_LT(elapsed, 1000ms);
  EXPECT_EQ(asked(), (Strings{"quiet.test A udp", "quiet.test A udp", "quiet.test AAAA udp",
                              "quiet.test AAAA udp"}));
}

TEST_F(ResolverTest, RefusingServerIsSkippedForTheNextOne) {
  dns_.zones["next.test"] = {.a = {"10.0.0.5"}};
  // A port with nothing behind it: the first query gets "connection refused".
  asio::ip::udp::socket probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t dead_port = probe.local_endpoint().port();
  probe.close();
  ResolverSettings two{
      {{*IpAddress::parse("127.0.0.1"), dead_port}, {*IpAddress::parse("127.0.0.1"), dns_.port()}},
      5000ms,
      2};
  auto start = std::chrono::steady_clock::now();
  auto result = resolve("next.test", two);
  ASSERT_TRUE(result);
  EXPECT_EQ(texts(result), (Strings{"10.0.0.5"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_F(ResolverTest, ChannelWithoutServersFails) {
  EXPECT_FALSE(resolve("any.test", ResolverSettings{{}, 100ms, 2}));
  EXPECT_TRUE(dns_.questions.empty());
}

}  // namespace
}  // namespace quill::net
