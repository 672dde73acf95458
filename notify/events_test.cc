#include "notify/events.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/console.h"
#include "base/exit.h"

namespace quill::notify {
namespace {

namespace asio = boost::asio;

// What one call of the handler did.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // -1: returned to the listener
  std::vector<std::string> fetched;
};

Outcome handle(
    const WsMessage& message, const std::string& wait_for,
    std::variant<std::string, FetchFailure> fetch_result = std::string("apiVersion: v1")) {
  Outcome outcome;
  CapturingConsole captured;
  ScopedConsole scoped(captured);
  KubeconfigFetch fetch =
      [&](const std::string& id) -> asio::awaitable<std::variant<std::string, FetchFailure>> {
    outcome.fetched.push_back(id);
    co_return fetch_result;
  };
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, handle_message(message, wait_for, fetch),
                 [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const ExitRequest& exit) {
      outcome.status = exit.status;
    }
  }
  outcome.out = captured.out_text();
  outcome.err = captured.err_text();
  return outcome;
}

WsMessage text(std::string data) {
  return WsMessage{FrameKind::kText, std::move(data)};
}

// The JSON string holding `event` (as the envelope's message carries it).
std::string envelope(const std::string& event) {
  std::string escaped;
  for (char c : event) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"channel_id":"quillfen_infra_user-1","message":")" + escaped + "\"}";
}

TEST(MessageTextTest, TextOfEveryFrameKind) {
  EXPECT_EQ("hi", message_text({FrameKind::kText, "hi"}));
  EXPECT_EQ("{}", message_text({FrameKind::kBinary, "{}"}));
  EXPECT_EQ("", message_text({FrameKind::kBinary, "\xff\xfe"}));
  EXPECT_EQ("", message_text({FrameKind::kPing, ""}));
  EXPECT_EQ("p\xC3\xA9", message_text({FrameKind::kPong, "p\xC3\xA9"}));
  EXPECT_EQ("bye", message_text({FrameKind::kClose, "bye"}));
}

TEST(DecodeTest, StrictRecords) {
  const std::string event = R"({"resource_id":"c1","event":"cluster_created"})";
  static const struct {
    std::string text;
    bool decodes;
  } cases[] = {
      {event, true},
      {envelope(event), true},
      {" \n" + event + "\t ", true},
      {R"({"resource_id":"c1","event":"x","extra":[1,{"resource_id":2}],"domain":null})", true},
      {R"({"resource_id":"c1","event":"x","reason":""})", true},
      {event + "x", false},
      {event + event, false},
      {R"({"resource_id":"c1"})", false},
      {R"({"resource_id":7,"event":"x"})", false},
      {R"({"resource_id":"c1","event":"x","domain":5})", false},
      {R"({"resource_id":"c1","event":"x","reason":["r"]})", false},
      {R"({"resource_id":"c1","resource_id":"c2","event":"x"})", false},
      {R"(["c1","cluster_created"])", false},
      {R"("text")", false},
      {"", false},
      // An envelope is final: its own keys are never read as an event.
      {R"({"channel_id":"c","message":"not json","resource_id":"c1","event":"x"})", false},
      // A message that is an object is no envelope, and no event either.
      {R"({"channel_id":"c","message":{"resource_id":"c1","event":"x"}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decodes, decode_event(c.text).has_value()) << c.text;
  }
  auto decoded = decode_event(envelope(
      R"({"resource_id":"r","event":"e","domain":"d","cluster_id":null,"timestamp":"t"})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(R"(WatchContent { resource_id: "r", event: "e", domain: Some("d"), cluster_id: None, )"
            R"(timestamp: Some("t"), reason: None })",
            decoded->debug());
}

TEST(HandlerTest, ReportsAndDecides) {
  static const struct {
    std::string text;
    std::string wait_for;
    std::string lines;  // after the "Received event" line, if any
    int status;
  } cases[] = {
      // Cluster failures: reason missing, empty, given.
      {R"({"resource_id":"c1","event":"cluster_creation_failed"})", "c1",
       "❌ Cluster creation failed for resource_id: c1\n   - Reason: unknown\n"
       "💡 Check your account balance/quota and try again with `quillctl create`.\n",
       1},
      {R"({"resource_id":"c1","event":"CLUSTER_CREATION_FAILED","reason":""})", "c1",
       "❌ Cluster creation failed for resource_id: c1\n   - Reason: \n"
       "💡 Check your account balance/quota and try again with `quillctl create`.\n",
       1},
      // Another resource, or an id differing in case only: reported as unhandled.
      {R"({"resource_id":"c2","event":" cluster_created "})", "c1",
       "⚠️ Unhandled event type:  cluster_created \n", -1},
      {R"({"resource_id":"C1","event":"cluster_creation_failed"})", "c1",
       "⚠️ Unhandled event type: cluster_creation_failed\n", -1},
      {R"({"resource_id":"c1","event":"cluster_deleted"})", "c1",
       "⚠️ Unhandled event type: cluster_deleted\n", -1},
      // SSL events are matched by domain, exactly.
      {R"({"resource_id":"s","event":"ssl_created","domain":null})", "a.test",
       "⚠️ SSL event received but no domain field found\n", -1},
      {R"({"resource_id":"s","event":"ssl_created","domain":" a.test"})", "a.test",
       "🔒 SSL created for different domain:  a.test (waiting for: a.test)\n", -1},
      {R"({"resource_id":"s","event":"Ssl_Created","domain":"a.test","timestamp":"now"})", "a.test",
       "🔒 SSL certificate created for domain: a.test\n✅ SSL Details:\n   - Domain: a.test\n"
       "   - Cluster ID: unknown\n   - Timestamp: now\n",
       0},
      {R"({"resource_id":"s","event":"ssl_creation_failed"})", "a.test",
       "⚠️ ssl_creation_failed event received but no domain field found\n", -1},
      {R"({"resource_id":"s","event":"ssl_creation_failed","domain":"b.test"})", "a.test",
       "⚠️ SSL failure for different domain: b.test (waiting for: a.test)\n", -1},
      {R"({"resource_id":"s","event":"ssl_creation_failed","domain":"a.test","cluster_id":"c1",)"
       R"("reason":"no A record"})",
       "a.test",
       "❌ SSL provisioning failed for domain: a.test\n   - Cluster ID: c1\n"
       "   - Reason: no A record\n   - Timestamp: unknown\n"
       "💡 Check your DNS records and try again with `quillctl gen-ssl`.\n",
       1},
  };
  for (const auto& c : cases) {
    for (const std::string& frame : {c.text, envelope(c.text)}) {
      SCOPED_TRACE(frame);
      Outcome outcome = handle(text(frame), c.wait_for);
      std::string first = "Received event: " + decode_event(frame)->debug() + "\n";
      EXPECT_EQ(first + c.lines, outcome.out);
      EXPECT_EQ("", outcome.err);
      EXPECT_EQ(c.status, outcome.status);
      EXPECT_TRUE(outcome.fetched.empty());
    }
  }
}

TEST(HandlerTest, NonEventsAreShownWhole) {
  static const struct {
    FrameKind kind;
    const char* data;
    const char* line;
  } cases[] = {
      {FrameKind::kPing, "", "💬 Non-JSON WS message: \n"},
      {FrameKind::kClose, "", "💬 Non-JSON WS message: \n"},
      {FrameKind::kClose, "going away", "💬 Non-JSON WS message: going away\n"},
      {FrameKind::kBinary, "\xff", "💬 Non-JSON WS message: \n"},
      {FrameKind::kText, R"({"channel_id":"c","message":{"resource_id":"c1","event":"x"}})",
       R"(💬 Non-JSON WS message: {"channel_id":"c","message":{"resource_id":"c1","event":"x"}})"
       "\n"},
      {FrameKind::kText, R"({"channel_id":"c","message":"{}"})",
       R"(💬 Non-JSON WS message: {"channel_id":"c","message":"{}"})"
       "\n"},
  };
  for (const auto& c : cases) {
    Outcome outcome = handle(WsMessage{c.kind, c.data}, "c1");
    EXPECT_EQ(c.line, outcome.out);
    EXPECT_EQ(-1, outcome.status);
  }
  // A binary frame carrying an event is an event.
  Outcome binary = handle({FrameKind::kBinary, R"({"resource_id":"c2","event":"x"})"}, "c1");
  EXPECT_NE(std::string::npos, binary.out.find("⚠️ Unhandled event type: x\n"));
}

// The cluster exists, but without its kubeconfig the run did not do what was asked.
TEST(HandlerTest, KubeconfigFetchFailureExitsOne) {
  Outcome outcome = handle(text(R"({"resource_id":"c1","event":"cluster_created"})"), "c1",
                           FetchFailure{"error in response: status code 404 Not Found"});
  EXPECT_EQ((std::vector<std::string>{"c1"}), outcome.fetched);
  EXPECT_NE(std::string::npos,
            outcome.out.find("\n❌ Could not get the kubeconfig file: error in response: status "
                             "code 404 Not Found\n"));
  EXPECT_EQ(1, outcome.status);
}

// Points HOME and KUBECONFIG at a fresh directory for one test.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/quill-events-XXXXXX";
    dir_ = mkdtemp(tmpl);
    save("HOME", home_);
    save("KUBECONFIG", kubeconfig_);
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("KUBECONFIG");
  }
  ~TempHome() {
    restore("HOME", home_);
    restore("KUBECONFIG", kubeconfig_);
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* value = getenv(name)) slot = value;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      setenv(name, slot->c_str(), 1);
    else
      unsetenv(name);
  }
  std::filesystem::path dir_;
  std::optional<std::string> home_, kubeconfig_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(HandlerTest, CreatedClusterBecomesCurrent) {
  TempHome home;
  Outcome outcome = handle(text(envelope(R"({"resource_id":"c1","event":"  Cluster_Created\n"})")),
                           "c1", std::string("kind: Config\n"));
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ((std::vector<std::string>{"c1"}), outcome.fetched);
  auto kubeconfig = home.dir() / ".kube/config";
  auto id_file = home.dir() / ".quillfen" / "k8";
  EXPECT_EQ("kind: Config\n", read_file(kubeconfig));
  EXPECT_EQ("c1", read_file(id_file));
  EXPECT_NE(std::string::npos, outcome.out.find("\n✅ Kubeconfig saved to \"" + kubeconfig.string() +
                                                "\"\n📝 Saved resource_id to \"" + id_file.string() +
                                                "\", it will expire in 1 hour\n"));
}

}  // namespace
}  // namespace quill::notify
