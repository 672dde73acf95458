#include "notify/reconnect.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "base/testing/capturing_console.h"

namespace quill::notify {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

TEST(ReconnectDelayTest, DoublesUpToAMinute) {
  static const struct {
    std::uint32_t failures;
    long seconds;
  } cases[] = {{1, 2},  {2, 4},  {3, 8},   {4, 16},         {5, 32},
               {6, 60}, {7, 60}, {64, 60}, {UINT32_MAX, 60}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.seconds, reconnect_delay(c.failures).count()) << c.failures;
  }
}

// A connection fed by the test: items are pushed now or later; next()
// waits like the real one and can be cancelled without losing anything.
class FakeConnection : public net::WsConnection {
 public:
  explicit FakeConnection(asio::any_io_executor executor) : wake_(executor, 1) {}
  void push(net::WsItem item) {
    items_.push_back(std::move(item));
    wake_.try_send(error_code{});
  }
  asio::awaitable<net::WsItem> next() override {
    while (items_.empty())
      co_await wake_.async_receive(asio::use_awaitable);
    net::WsItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }
  bool ready() const override { return !items_.empty(); }
  asio::awaitable<void> close() override {
    *closed = true;
    co_return;
  }
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);

 private:
  std::deque<net::WsItem> items_;
  asio::experimental::channel<void(error_code)> wake_;
};

// Hands out scripted attempt results in order.
class FakeConnector : public net::WsConnector {
 public:
  std::deque<net::ConnectResult> attempts;
  std::vector<std::string> targets;
  asio::awaitable<net::ConnectResult> connect(const net::ChannelAddress& address) override {
    targets.push_back(address.target);
    net::ConnectResult result = std::move(attempts.front());
    attempts.pop_front();
    co_return result;
  }
};

class FakeWatcher : public Watcher {
 public:
  explicit FakeWatcher(int* stops) : stops_(stops) {}
  asio::awaitable<void> stop() override {
    ++*stops_;
    co_return;
  }

 private:
  int* stops_;
};

// Sends the Ctrl+C item as the watcher does. (try_send is not used: Asio
// 1.81 refuses it after a receive on the channel was cancelled.)
void send(ShutdownChannel& channel) {
  channel.async_send(error_code{}, [](error_code) {});
}

net::WsMessage text(std::string data) {
  return net::WsMessage{net::FrameKind::kText, std::move(data)};
}

// Runs the listener with fakes; records what it did.
struct ListenerFixture : ::testing::Test {
  asio::io_context io;
  base::CapturingConsole captured;
  FakeConnector connector;
  std::vector<std::string> handled;
  std::vector<long> sleeps;
  std::vector<std::shared_ptr<ShutdownChannel>> channels;
  int watcher_stops = 0;
  bool shutdown_first = false;
  // Called with each new connection's shutdown channel.
  std::function<void(ShutdownChannel&)> on_watch = [](ShutdownChannel&) {};
  // Decides about each message; the default waits on.
  MessageHandler on_message = [](const net::WsMessage&) { return std::optional<AwaitedEvent>(); };
  // How the last run's wait ended.
  std::optional<WaitOutcome> outcome;
  // The end channel handed to the listener; null: none.
  std::shared_ptr<EndChannel> end;
  // Runs in each pause between attempts, before it returns.
  std::function<asio::awaitable<void>()> in_pause = []() -> asio::awaitable<void> { co_return; };
  ConnectedHook on_connected;

  void make_end() { end = std::make_shared<EndChannel>(io.get_executor(), 1); }
  void send_end(WaitError::Kind kind) {
    end->async_send(error_code{}, kind, [](error_code) {});
  }

  FakeConnection* add_connection() {
    auto connection = std::make_unique<FakeConnection>(io.get_executor());
    FakeConnection* raw = connection.get();
    connector.attempts.push_back(std::move(connection));
    return raw;
  }

  void run() {
    ListenerParts parts;
    parts.console = &captured;
    parts.connector = &connector;
    parts.handle = [this](const net::WsMessage& m) {
      handled.push_back(m.data);
      return on_message(m);
    };
    parts.sleep = [this](std::chrono::seconds s) -> asio::awaitable<void> {
      sleeps.push_back(s.count());
      co_await in_pause();
    };
    parts.end = end;
    parts.on_connected = on_connected;
    parts.start_watcher =
        [this](
            std::shared_ptr<ShutdownChannel> channel) -> asio::awaitable<std::unique_ptr<Watcher>> {
      channels.push_back(channel);
      on_watch(*channel);
      co_return std::make_unique<FakeWatcher>(&watcher_stops);
    };
    parts.shutdown_first = [this] { return shutdown_first; };
    net::ChannelAddress address{net::Origin{true, "h", "443"}, "/t"};
    bool done = false;
    std::exception_ptr failure;
    // Stops once the outcome is in: what the test left pending (an end
    // sent after it, a connection still open) need not run out first.
    asio::co_spawn(io, listen(address, parts), [&](std::exception_ptr e, WaitOutcome ended) {
      done = true;
      failure = e;
      if (!e) outcome = std::move(ended);
      io.stop();
    });
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(done) << captured.out_text();
    if (failure) std::rethrow_exception(failure);
  }
};

// Whoever reacts to "WebSocket connection established" with a Ctrl+C must
// meet an armed watcher, not Ctrl+C's default action.
TEST_F(ListenerFixture, ArmsTheWatcherBeforeSayingTheConnectionIsEstablished) {
  add_connection();
  std::string printed_when_armed;
  on_watch = [&](ShutdownChannel& channel) {
    printed_when_armed = captured.out_text();
    send(channel);
  };
  run();
  EXPECT_EQ("Attempting to connect to WebSocket (try #1)...\n", printed_when_armed);
}

TEST_F(ListenerFixture, NumbersAttemptsAndResetsAfterSuccess) {
  connector.attempts.push_back(net::WsError{"name lookup failed: Host not found"});
  connector.attempts.push_back(net::WsError{"TCP connect failed: Connection refused"});
  auto* first = add_connection();
  first->push(text("one"));
  first->push(net::WsMessage{net::FrameKind::kClose, "bye"});
  first->push(net::WsEnded{});
  auto* second = add_connection();
  second->push(net::WsError{"protocol error: bad frame"});
  auto third_closed = add_connection()->closed;
  on_watch = [&](ShutdownChannel& channel) {
    if (channels.size() == 3) send(channel);
  };
  run();

  EXPECT_EQ(
      "Attempting to connect to WebSocket (try #1)...\n"
      "Reconnecting in 2 seconds...\n"
      "Attempting to connect to WebSocket (try #2)...\n"
      "Reconnecting in 4 seconds...\n"
      "Attempting to connect to WebSocket (try #3)...\n"
      "WebSocket connection established\n"
      "WebSocket connection closed. Reconnecting...\n"
      "Reconnecting in 2 seconds...\n"
      "Attempting to connect to WebSocket (try #2)...\n"
      "WebSocket connection established\n"
      "Reconnecting in 2 seconds...\n"
      "Attempting to connect to WebSocket (try #2)...\n"
      "WebSocket connection established\n"
      "Received shutdown signal. Closing WebSocket connection...\n",
      captured.out_text());
  EXPECT_EQ(
      "Failed to connect to WebSocket: name lookup failed: Host not found\n"
      "Failed to connect to WebSocket: TCP connect failed: Connection refused\n"
      "WebSocket error: protocol error: bad frame. Reconnecting...\n",
      captured.err_text());
  EXPECT_EQ((std::vector<std::string>{"one", "bye"}), handled);
  EXPECT_EQ((std::vector<long>{2, 4, 2, 2}), sleeps);
  EXPECT_TRUE(*third_closed);
  ASSERT_TRUE(outcome && !outcome->ok());
  EXPECT_EQ(WaitError::kInterrupted, outcome->error().kind);
  EXPECT_EQ(3, watcher_stops);
  EXPECT_EQ(5u, connector.targets.size());
}

TEST_F(ListenerFixture, CoinOrdersAShutdownAndAMessageThatAreBothReady) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first);
    handled.clear();
    channels.clear();
    shutdown_first = first;
    auto* connection = add_connection();
    connection->push(text("ready"));
    auto closed = connection->closed;
    on_watch = [](ShutdownChannel& channel) { send(channel); };
    run();
    io.restart();
    EXPECT_EQ(first ? std::vector<std::string>{} : std::vector<std::string>{"ready"}, handled);
    EXPECT_TRUE(*closed);
  }
}

TEST_F(ListenerFixture, WaitsForWhicheverComesFirst) {
  // Messages arrive while the listener waits; the Ctrl+C comes during the
  // handling of the second one and is acted on after it.
  auto* connection = add_connection();
  auto closed = connection->closed;
  asio::steady_timer timer(io);
  on_watch = [&](ShutdownChannel& channel) {
    timer.expires_after(std::chrono::milliseconds(5));
    timer.async_wait([connection](error_code) { connection->push(text("late")); });
    on_message = [&channel, connection](const net::WsMessage& m) {
      if (m.data == "late") connection->push(text("second"));
      if (m.data == "second") send(channel);
      return std::optional<AwaitedEvent>();
    };
  };
  run();
  EXPECT_EQ((std::vector<std::string>{"late", "second"}), handled);
  EXPECT_TRUE(*closed);
}

TEST_F(ListenerFixture, ShutdownWhileIdle) {
  auto closed = add_connection()->closed;
  asio::steady_timer timer(io);
  on_watch = [&](ShutdownChannel& channel) {
    timer.expires_after(std::chrono::milliseconds(5));
    timer.async_wait([&channel](error_code) { send(channel); });
  };
  run();
  EXPECT_TRUE(handled.empty());
  EXPECT_TRUE(*closed);
}

TEST_F(ListenerFixture, TheAwaitedEventEndsTheListener) {
  auto* connection = add_connection();
  connection->push(text("done"));
  connection->push(text("never read"));
  auto closed = connection->closed;
  on_message = [](const net::WsMessage& m) -> std::optional<AwaitedEvent> {
    if (m.data != "done") return std::nullopt;
    WatchContent event;
    event.resource_id = "r";
    event.event = "ssl_created";
    return AwaitedEvent{EventKind::kSslCreated, event};
  };
  run();
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(EventKind::kSslCreated, (*outcome)->kind);
  EXPECT_EQ("r", (*outcome)->event.resource_id);
  EXPECT_EQ(std::vector<std::string>{"done"}, handled);
  // The connection is dropped, not closed, and the watcher no longer
  // intercepts Ctrl+C while the command finishes.
  EXPECT_FALSE(*closed);
  EXPECT_EQ(1, watcher_stops);
  EXPECT_EQ(std::string::npos, captured.out_text().find("Reconnecting"));
}

TEST_F(ListenerFixture, AnEndFromOutsideEndsAnIdleConnectionQuietly) {
  make_end();
  auto* connection = add_connection();
  connection->push(text("before"));
  auto closed = connection->closed;
  asio::steady_timer timer(io);
  on_watch = [&](ShutdownChannel&) {
    timer.expires_after(std::chrono::milliseconds(5));
    timer.async_wait([&](error_code) { send_end(WaitError::kTimedOut); });
  };
  run();
  ASSERT_TRUE(outcome && !outcome->ok());
  EXPECT_EQ(WaitError::kTimedOut, outcome->error().kind);
  EXPECT_EQ(std::vector<std::string>{"before"}, handled);
  // Dropped, not closed; Ctrl+C is no longer intercepted; nothing said.
  EXPECT_FALSE(*closed);
  EXPECT_EQ(1, watcher_stops);
  EXPECT_EQ(
      "Attempting to connect to WebSocket (try #1)...\n"
      "WebSocket connection established\n",
      captured.out_text());
}

TEST_F(ListenerFixture, AMessageInAlreadyGoesBeforeAnEnd) {
  // The awaited event and the deadline are both in: the event wins.
  make_end();
  auto* connection = add_connection();
  connection->push(text("done"));
  on_watch = [&](ShutdownChannel&) { send_end(WaitError::kTimedOut); };
  on_message = [](const net::WsMessage&) -> std::optional<AwaitedEvent> {
    return AwaitedEvent{EventKind::kClusterCreated, WatchContent{}};
  };
  run();
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(EventKind::kClusterCreated, (*outcome)->kind);
}

TEST_F(ListenerFixture, AnEndDuringThePauseOrBeforeAnAttemptStopsTheAttempts) {
  // In the pause after a failed attempt: no further attempt is made.
  make_end();
  connector.attempts.push_back(net::WsError{"TCP connect failed: Connection refused"});
  in_pause = [this]() -> asio::awaitable<void> {
    send_end(WaitError::kInterrupted);
    asio::steady_timer forever(io, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  };
  run();
  ASSERT_TRUE(outcome && !outcome->ok());
  EXPECT_EQ(WaitError::kInterrupted, outcome->error().kind);
  EXPECT_EQ(1u, connector.targets.size());

  // Already there when the wait begins: not even one attempt.
  io.restart();
  outcome.reset();
  send_end(WaitError::kTimedOut);
  run();
  ASSERT_TRUE(outcome && !outcome->ok());
  EXPECT_EQ(WaitError::kTimedOut, outcome->error().kind);
  EXPECT_EQ(1u, connector.targets.size());
}

TEST_F(ListenerFixture, TheConnectedHookRunsOnEachConnectionAndMayEndTheWait) {
  auto* first = add_connection();
  first->push(net::WsEnded{});
  auto* second = add_connection();
  second->push(text("never read"));
  int calls = 0;
  on_connected = [&]() -> asio::awaitable<std::optional<WaitOutcome>> {
    // It runs before any message of its connection is read.
    EXPECT_TRUE(handled.empty());
    if (++calls == 1) co_return std::nullopt;
    co_return WaitOutcome(AwaitedEvent{EventKind::kClusterCreated, WatchContent{}});
  };
  run();
  EXPECT_EQ(2, calls);
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(EventKind::kClusterCreated, (*outcome)->kind);
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(2, watcher_stops);
}

}  // namespace
}  // namespace quill::notify
