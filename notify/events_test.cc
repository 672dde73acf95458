#include "notify/events.h"

#include <gtest/gtest.h>

#include "base/testing/capturing_console.h"

namespace quill::notify {
namespace {

// What one call of the handler did.
struct Outcome {
  std::string out;
  std::string err;
  std::optional<AwaitedEvent> awaited;  // nothing: the wait goes on
};

Outcome handle(const net::WsMessage& message, const std::string& wait_for) {
  Outcome outcome;
  base::CapturingConsole captured;
  outcome.awaited = handle_message(captured, message, wait_for);
  outcome.out = captured.out_text();
  outcome.err = captured.err_text();
  return outcome;
}

net::WsMessage text_frame(std::string data) {
  return net::WsMessage{net::FrameKind::kText, std::move(data)};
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
  EXPECT_EQ("hi", message_text({net::FrameKind::kText, "hi"}));
  EXPECT_EQ("{}", message_text({net::FrameKind::kBinary, "{}"}));
  EXPECT_EQ("", message_text({net::FrameKind::kBinary, "\xff\xfe"}));
  EXPECT_EQ("", message_text({net::FrameKind::kPing, ""}));
  EXPECT_EQ("p\xC3\xA9", message_text({net::FrameKind::kPong, "p\xC3\xA9"}));
  EXPECT_EQ("bye", message_text({net::FrameKind::kClose, "bye"}));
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
  constexpr std::optional<EventKind> kWaitOn;
  static const struct {
    std::string text;
    std::string wait_for;
    std::string lines;  // after the "Received event" line, if any
    std::optional<EventKind> ends;
  } cases[] = {
      // Cluster outcomes: the awaited id, the event's name in any case and spacing.
      {R"({"resource_id":"c1","event":"cluster_creation_failed"})", "c1", "",
       EventKind::kClusterCreationFailed},
      {R"({"resource_id":"c1","event":"CLUSTER_CREATION_FAILED","reason":""})", "c1", "",
       EventKind::kClusterCreationFailed},
      {R"({"resource_id":"c1","event":"  Cluster_Created\n"})", "c1", "",
       EventKind::kClusterCreated},
      // Another resource, or an id differing in case only: reported as unhandled.
      {R"({"resource_id":"c2","event":" cluster_created "})", "c1",
       "⚠️ Unhandled event type:  cluster_created \n", kWaitOn},
      {R"({"resource_id":"C1","event":"cluster_creation_failed"})", "c1",
       "⚠️ Unhandled event type: cluster_creation_failed\n", kWaitOn},
      {R"({"resource_id":"c1","event":"cluster_deleted"})", "c1",
       "⚠️ Unhandled event type: cluster_deleted\n", kWaitOn},
      // SSL events are matched by domain, exactly.
      {R"({"resource_id":"s","event":"ssl_created","domain":null})", "a.test",
       "⚠️ SSL event received but no domain field found\n", kWaitOn},
      {R"({"resource_id":"s","event":"ssl_created","domain":" a.test"})", "a.test",
       "🔒 SSL created for different domain:  a.test (waiting for: a.test)\n", kWaitOn},
      {R"({"resource_id":"s","event":"Ssl_Created","domain":"a.test","timestamp":"now"})", "a.test",
       "", EventKind::kSslCreated},
      {R"({"resource_id":"s","event":"ssl_creation_failed"})", "a.test",
       "⚠️ ssl_creation_failed event received but no domain field found\n", kWaitOn},
      {R"({"resource_id":"s","event":"ssl_creation_failed","domain":"b.test"})", "a.test",
       "⚠️ SSL failure for different domain: b.test (waiting for: a.test)\n", kWaitOn},
      {R"({"resource_id":"s","event":"ssl_creation_failed","domain":"a.test","cluster_id":"c1",)"
       R"("reason":"no A record"})",
       "a.test", "", EventKind::kSslCreationFailed},
  };
  for (const auto& c : cases) {
    for (const std::string& frame : {c.text, envelope(c.text)}) {
      SCOPED_TRACE(frame);
      Outcome outcome = handle(text_frame(frame), c.wait_for);
      auto decoded = decode_event(frame);
      std::string first = "Received event: " + decoded->debug() + "\n";
      EXPECT_EQ(first + c.lines, outcome.out);
      EXPECT_EQ("", outcome.err);
      ASSERT_EQ(c.ends.has_value(), outcome.awaited.has_value());
      if (c.ends) {
        EXPECT_EQ(*c.ends, outcome.awaited->kind);
        // The whole record goes to the command, which reports it.
        EXPECT_EQ(decoded->debug(), outcome.awaited->event.debug());
      }
    }
  }
}

TEST(HandlerTest, NonEventsAreShownWhole) {
  static const struct {
    net::FrameKind kind;
    const char* data;
    const char* line;
  } cases[] = {
      {net::FrameKind::kPing, "", "💬 Non-JSON WS message: \n"},
      {net::FrameKind::kClose, "", "💬 Non-JSON WS message: \n"},
      {net::FrameKind::kClose, "going away", "💬 Non-JSON WS message: going away\n"},
      {net::FrameKind::kBinary, "\xff", "💬 Non-JSON WS message: \n"},
      {net::FrameKind::kText, R"({"channel_id":"c","message":{"resource_id":"c1","event":"x"}})",
       R"(💬 Non-JSON WS message: {"channel_id":"c","message":{"resource_id":"c1","event":"x"}})"
       "\n"},
      {net::FrameKind::kText, R"({"channel_id":"c","message":"{}"})",
       R"(💬 Non-JSON WS message: {"channel_id":"c","message":"{}"})"
       "\n"},
  };
  for (const auto& c : cases) {
    Outcome outcome = handle(net::WsMessage{c.kind, c.data}, "c1");
    EXPECT_EQ(c.line, outcome.out);
    EXPECT_FALSE(outcome.awaited);
  }
  // A binary frame carrying an event is an event.
  Outcome binary = handle({net::FrameKind::kBinary, R"({"resource_id":"c2","event":"x"})"}, "c1");
  EXPECT_NE(std::string::npos, binary.out.find("⚠️ Unhandled event type: x\n"));
}

}  // namespace
}  // namespace quill::notify
