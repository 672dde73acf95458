#include "notify/reconnect.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "base/console.h"
#include "base/text_forms.h"
#include "notify/ctrl_c_watcher.h"
#include "platform/runtime.h"

namespace quill::notify {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// What one pass of the receive loop got.
struct Shutdown {};
using Step = std::variant<Shutdown, WsItem>;

// Items that arrived in the same pass as the one acted on; kept so that a
// Ctrl+C or a message racing with the other branch is never lost.
struct Pending {
  bool shutdown = false;
  std::optional<WsItem> item;
};

asio::awaitable<Step> next_step(WsConnection& connection, ShutdownChannel& channel,
                                Pending& pending, bool shutdown_first) {
  auto take_shutdown = [&] {
    if (pending.shutdown) return true;
    return channel.try_receive([](error_code) {});
  };
  auto item_ready = [&] { return pending.item.has_value() || connection.ready(); };
  auto take_item = [&]() -> asio::awaitable<Step> {
    if (pending.item) {
      WsItem item = std::move(*pending.item);
      pending.item.reset();
      co_return item;
    }
    co_return co_await connection.next();
  };

  // Whatever is ready already is taken without waiting; when both are, the
  // coin decides which goes first.
  if (shutdown_first && take_shutdown()) co_return Shutdown{};
  if (item_ready()) co_return co_await take_item();
  if (!shutdown_first && take_shutdown()) co_return Shutdown{};

  // Neither is ready: wait for the first, cancel the other, and keep
  // whatever the other had already delivered.
  auto executor = co_await asio::this_coro::executor;
  auto [order, receive_error, next_error, item] =
      co_await asio::experimental::make_parallel_group(
          channel.async_receive(asio::deferred),
          asio::co_spawn(executor, connection.next(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  bool got_shutdown = !receive_error;
  bool got_item = !next_error;
  if (got_shutdown && got_item) {
    if (order[0] == 0) co_return Shutdown{};
    pending.shutdown = true;
    co_return std::move(item);
  }
  if (got_item) co_return std::move(item);
  if (got_shutdown) co_return Shutdown{};
  // Neither completed normally: a closed channel counts as a shutdown item
  // (it cannot happen while we hold the channel).
  if (next_error) std::rethrow_exception(next_error);
  co_return Shutdown{};
}

// Runs one open connection. Returns how the wait ended, or nothing when the
// connection was lost.
asio::awaitable<std::optional<WaitOutcome>> receive_loop(WsConnection& connection,
                                                         const ListenerParts& parts) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ShutdownChannel>(executor, 1);
  std::unique_ptr<Watcher> watcher = co_await parts.start_watcher(channel);
  Pending pending;
  for (;;) {
    Step step = co_await next_step(connection, *channel, pending, parts.shutdown_first());
    if (std::holds_alternative<Shutdown>(step)) {
      console().out("Received shutdown signal. Closing WebSocket connection...");
      co_await connection.close();
      co_await watcher->stop();
      channel->close();
      co_return WaitOutcome(WaitError{WaitError::kInterrupted, ""});
    }
    WsItem& item = std::get<WsItem>(step);
    if (auto* message = std::get_if<WsMessage>(&item)) {
      std::optional<AwaitedEvent> awaited = parts.handle(*message);
      if (!awaited) continue;
      // The outcome is in: Ctrl+C takes its default action again while the
      // command finishes, and the connection is simply dropped.
      co_await watcher->stop();
      channel->close();
      co_return WaitOutcome(std::move(*awaited));
    }
    if (std::holds_alternative<WsEnded>(item)) {
      console().out("WebSocket connection closed. Reconnecting...");
    } else {
      console().err("WebSocket error: " + displayable(std::get<WsFailure>(item).text) +
                    ". Reconnecting...");
    }
    co_await watcher->stop();
    channel->close();
    co_return std::nullopt;
  }
}

}  // namespace

std::chrono::seconds reconnect_delay(std::uint32_t failures) {
  if (failures >= 6) return std::chrono::seconds(60);
  return std::chrono::seconds(std::uint64_t{1} << failures);
}

asio::awaitable<WaitOutcome> listen(const ChannelAddress& address, const ListenerParts& parts) {
  std::uint32_t failures = 0;
  for (;;) {
    console().out("Attempting to connect to WebSocket (try #" + std::to_string(failures + 1ull) +
                  ")...");
    ConnectResult result = co_await parts.connector->connect(address);
    if (auto* failure = std::get_if<WsFailure>(&result)) {
      console().err("Failed to connect to WebSocket: " + displayable(failure->text));
    } else {
      console().out("WebSocket connection established");
      failures = 0;
      auto connection = std::move(std::get<std::unique_ptr<WsConnection>>(result));
      std::optional<WaitOutcome> outcome = co_await receive_loop(*connection, parts);
      if (outcome) co_return std::move(*outcome);
    }
    if (failures < UINT32_MAX) ++failures;
    auto delay = reconnect_delay(failures);
    console().out("Reconnecting in " + std::to_string(delay.count()) + " seconds...");
    co_await parts.sleep(delay);
  }
}

ListenerParts production_parts(WsConnector* connector, MessageHandler handle) {
  ListenerParts parts;
  parts.connector = connector;
  parts.handle = std::move(handle);
  parts.sleep = [](std::chrono::seconds delay) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  };
  parts.start_watcher = [](std::shared_ptr<ShutdownChannel> channel) {
    return start_ctrl_c_watcher(worker_executor(), std::move(channel));
  };
  parts.shutdown_first = [] {
    static thread_local std::mt19937 engine{std::random_device{}()};
    return std::bernoulli_distribution(0.5)(engine);
  };
  return parts;
}

}  // namespace quill::notify
