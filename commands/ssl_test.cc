#include "commands/ssl.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "base/testing/capturing_console.h"

namespace quill {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

LookupResult addresses(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> list;
  for (const char* text : texts)
    list.push_back(*IpAddress::parse(text));
  return list;
}

// Runs the readiness check against lookups answered from `script`, one per
// pass, and returns its outcome, its output and the names looked up.
struct CheckRun {
  DnsCheckOutcome outcome;
  std::string out;
  std::string err;
  std::vector<std::string> lookups;
  std::chrono::steady_clock::duration elapsed;
};

CheckRun run_check(const std::string& parent_ip_text, std::deque<LookupResult> script,
                   std::chrono::milliseconds interval = 1ms) {
  CapturingConsole console;
  asio::io_context io;
  CheckRun run{};
  DomainResolver resolve = [&](std::string name) -> asio::awaitable<LookupResult> {
    run.lookups.push_back(name);
    if (script.empty()) throw std::runtime_error("more passes than scripted");
    LookupResult next = std::move(script.front());
    script.pop_front();
    co_return next;
  };
  auto start = std::chrono::steady_clock::now();
  std::optional<DnsCheckOutcome> outcome;
  asio::co_spawn(
      io, wait_for_domain_record(console, "app.example.test", parent_ip_text, resolve, interval),
      [&](std::exception_ptr error, DnsCheckOutcome value) {
        if (error) std::rethrow_exception(error);
        outcome = value;
      });
  io.run();
  run.elapsed = std::chrono::steady_clock::now() - start;
  run.outcome = outcome.value();
  run.out = console.out_text();
  run.err = console.err_text();
  return run;
}

const std::string kRetry = "🔁 Retrying in 15 seconds... Press Ctrl+C to cancel.\n";
const std::string kMatch = "✅ Domain IP matches parent IP. Proceeding with SSL generation.\n";

TEST(DnsReadinessCheckTest, PassesPrintTheirLinesUntilAMatch) {
  static const struct {
    const char* name;
    std::string parent_ip_text;
    std::vector<LookupResult> script;
    DnsCheckOutcome outcome;
    std::string out;
  } cases[] = {
      {"first pass matches",
       "203.0.113.7",
       {addresses({"203.0.113.7"})},
       DnsCheckOutcome::kMatched,
       "✅ Domain 'app.example.test' resolves to 203.0.113.7\n" + kMatch},
      {"failure and empty answer read alike; the add line shows the text as received",
       "203.0.113.7",
       {std::nullopt, addresses({}), addresses({"203.0.113.7"})},
       DnsCheckOutcome::kMatched,
       "❌ Domain 'app.example.test' does not resolve yet.\n"
       "👉 Please add an A record for 'app.example.test' pointing to 203.0.113.7\n" +
           kRetry +
           "❌ Domain 'app.example.test' does not resolve yet.\n"
           "👉 Please add an A record for 'app.example.test' pointing to 203.0.113.7\n" +
           kRetry + "✅ Domain 'app.example.test' resolves to 203.0.113.7\n" + kMatch},
      {"only the first address is compared",
       "203.0.113.7",
       {addresses({"198.51.100.1", "203.0.113.7"}), addresses({"203.0.113.7", "198.51.100.1"})},
       DnsCheckOutcome::kMatched,
       "✅ Domain 'app.example.test' resolves to 198.51.100.1\n"
       "❌ Domain IP (198.51.100.1) does not match parent IP (203.0.113.7).\n"
       "👉 Please update the A record for 'app.example.test' to point to 203.0.113.7\n" +
           kRetry + "✅ Domain 'app.example.test' resolves to 203.0.113.7\n" + kMatch},
      {"an IPv6 answer never equals an IPv4 parent, not even its mapped form",
       "203.0.113.7",
       {addresses({"2001:db8::1"}), addresses({"::ffff:203.0.113.7"}), addresses({"203.0.113.7"})},
       DnsCheckOutcome::kMatched,
       "✅ Domain 'app.example.test' resolves to 2001:db8::1\n"
       "❌ Domain IP (2001:db8::1) does not match parent IP (203.0.113.7).\n"
       "👉 Please update the A record for 'app.example.test' to point to 203.0.113.7\n" +
           kRetry +
           "✅ Domain 'app.example.test' resolves to ::ffff:203.0.113.7\n"
           "❌ Domain IP (::ffff:203.0.113.7) does not match parent IP (203.0.113.7).\n"
           "👉 Please update the A record for 'app.example.test' to point to 203.0.113.7\n" +
           kRetry + "✅ Domain 'app.example.test' resolves to 203.0.113.7\n" + kMatch},
      {"an IPv6 parent: text as received in the add line, standard form in the others",
       "2001:DB8:0::0001",
       {std::nullopt, addresses({"2001:db8::2"}), addresses({"2001:db8::1"})},
       DnsCheckOutcome::kMatched,
       "❌ Domain 'app.example.test' does not resolve yet.\n"
       "👉 Please add an A record for 'app.example.test' pointing to 2001:DB8:0::0001\n" +
           kRetry +
           "✅ Domain 'app.example.test' resolves to 2001:db8::2\n"
           "❌ Domain IP (2001:db8::2) does not match parent IP (2001:db8::1).\n"
           "👉 Please update the A record for 'app.example.test' to point to 2001:db8::1\n" +
           kRetry + "✅ Domain 'app.example.test' resolves to 2001:db8::1\n" + kMatch},
      {"a parent IP with blanks around it is no address: the check ends once the domain "
       "resolves",
       " 203.0.113.7",
       {std::nullopt, addresses({"203.0.113.7"})},
       DnsCheckOutcome::kUnparsableParentIp,
       "❌ Domain 'app.example.test' does not resolve yet.\n"
       "👉 Please add an A record for 'app.example.test' pointing to  203.0.113.7\n" +
           kRetry +
           "✅ Domain 'app.example.test' resolves to 203.0.113.7\n"
           "❌ Could not parse parent IP:  203.0.113.7\n"},
      {"an empty parent IP text",
       "",
       {addresses({"203.0.113.7"})},
       DnsCheckOutcome::kUnparsableParentIp,
       "✅ Domain 'app.example.test' resolves to 203.0.113.7\n"
       "❌ Could not parse parent IP: \n"},
  };
  for (const auto& c : cases) {
    CheckRun run = run_check(c.parent_ip_text, {c.script.begin(), c.script.end()});
    EXPECT_EQ(run.outcome, c.outcome) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.lookups, std::vector<std::string>(c.script.size(), "app.example.test")) << c.name;
  }
}

TEST(DnsReadinessCheckTest, WaitsTheIntervalBetweenPasses) {
  CheckRun run = run_check(
      "203.0.113.7", {std::nullopt, addresses({"198.51.100.1"}), addresses({"203.0.113.7"})}, 60ms);
  EXPECT_EQ(run.outcome, DnsCheckOutcome::kMatched);
  EXPECT_GE(run.elapsed, 120ms);
  EXPECT_LT(run.elapsed, 1000ms);
}

}  // namespace
}  // namespace quill
