#include "commands/ssl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "base/exit.h"
#include "base/testing/capturing_console.h"
#include "commands/testing/fake_context.h"

namespace quill::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

net::LookupResult addresses(std::initializer_list<const char*> texts) {
  std::vector<net::IpAddress> list;
  for (const char* text : texts)
    list.push_back(*net::IpAddress::parse(text));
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

CheckRun run_check(const std::string& parent_ip_text, std::deque<net::LookupResult> script,
                   std::chrono::milliseconds interval = 1ms) {
  base::CapturingConsole console;
  asio::io_context io;
  CheckRun run{};
  DomainResolver resolve = [&](std::string name) -> asio::awaitable<net::LookupResult> {
    run.lookups.push_back(name);
    if (script.empty()) throw std::runtime_error("more passes than scripted");
    net::LookupResult next = std::move(script.front());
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
    std::vector<net::LookupResult> script;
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

// The command as the entry runs it. The domain is an address, which
// resolves to itself without a query, so the readiness check runs whole.
TEST(GenSslTest, EachStepCanEndIt) {
  using notify::EventKind;
  const std::string domain = "203.0.113.7";
  const std::string cluster = std::string("GET ") + FakeContext::kProvisioner + "/cluster/c-1";
  const std::string ssl = std::string("POST ") + FakeContext::kProvisioner + "/ssl";
  static const struct {
    const char* name;
    bool saved_id;
    bool parent;      // The cluster has a parent server.
    bool skip_check;  // --skip-dns-check
    const char* dns_servers;
    EventKind event;
    int status;
    const char* line;
    bool requested;  // The certificate was asked for (and waited on).
  } cases[] = {
      {"made", true, true, false, nullptr, EventKind::kSslCreated, base::kSuccessStatus,
       "✅ Domain IP matches parent IP. Proceeding with SSL generation.", true},
      {"made without the check", true, true, true, "dns.google", EventKind::kSslCreated,
       base::kSuccessStatus, "⏭️ Skipping DNS check", true},
      {"refused by the service", true, true, false, nullptr, EventKind::kSslCreationFailed,
       base::kFailureStatus, "❌ SSL provisioning failed for domain: 203.0.113.7", true},
      {"no name servers to ask", true, true, false, "dns.google", EventKind::kSslCreated,
       base::kFailureStatus, "❌ Invalid QUILLCTL_DNS_SERVERS: ", false},
      {"no parent server", true, false, false, nullptr, EventKind::kSslCreated,
       base::kFailureStatus, "ℹ️ No parent FQDN provided.", false},
      {"no saved cluster", false, true, false, nullptr, EventKind::kSslCreated,
       base::kFailureStatus, "❌ Failed to read cluster ID from ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext fake;
    if (c.saved_id) fake.files.add_file("/home/me/.quillfen/k8", "c-1\n");
    if (c.dns_servers) fake.environment.set("QUILLCTL_DNS_SERVERS", c.dns_servers);
    fake.exchange->answer(
        cluster, 200,
        std::string(R"({"identifier":"c-1","name":"demo","group_id":"g","description":"",)"
                    R"("cpu_limit":2.0,"ram_limit":3.5,"disk_space":20,"do_not_delete":false,)"
                    R"("state":"running","id":7)") +
            (c.parent ? R"(,"parent_server_fqdn":"cu-1.test"})" : "}"));
    fake.exchange->answer(
        std::string("GET ") + FakeContext::kProvisioner + "/compute-unit/cu-1.test/ip", 200,
        R"({"ipv4":"203.0.113.7"})");
    fake.exchange->answer(
        std::string("POST ") + FakeContext::kProvisioner + "/dns/ensure-wildcard", 200,
        R"({"wildcard_domain":"*.203.0.113.7","target_ip":"203.0.113.7","message":"ready"})");
    fake.exchange->answer(ssl, 200, R"({"message":"SSL generation started","identifier":"s-1"})");
    notify::AwaitedEvent event = FakeContext::event(c.event, "s-1");
    event.event.domain = domain;
    fake.waiter.outcome = event;

    cli::GenSSLOptions options{domain, c.skip_check};
    EXPECT_EQ(c.status, fake.run(execute(fake.context, options, Session{"session-token", {}})));
    const std::string out = fake.console.out_text() + fake.console.err_text();
    EXPECT_NE(std::string::npos, out.find(c.line)) << out;
    const auto& requests = fake.exchange->requests();
    EXPECT_EQ(c.requested, std::find(requests.begin(), requests.end(), ssl) != requests.end());
    EXPECT_EQ(c.requested ? 1u : 0u, fake.waiter.waits.size());
    if (c.requested) {
      EXPECT_EQ(domain, fake.waiter.waits[0].wait_for) << "the outcome is known by the domain";
      EXPECT_EQ(std::nullopt, fake.waiter.waits[0].timeout);
    }
    EXPECT_EQ(c.saved_id, !requests.empty()) << "nothing asked without a saved cluster";
  }
}

}  // namespace
}  // namespace quill::commands
