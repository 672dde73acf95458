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
struct Ended {
  WaitError::Kind kind;
};
using Step = std::variant<Shutdown, Ended, net::WsItem>;

// Items that arrived in the same pass as the one acted on; kept so that a
// Ctrl+C, an end or a message racing with another branch is never lost.
struct Pending {
  bool shutdown = false;
  std::optional<WaitError::Kind> ended;
  std::optional<net::WsItem> item;
};

// Takes an item waiting on the end channel, without waiting.
std::optional<WaitError::Kind> take_end(EndChannel& end) {
  std::optional<WaitError::Kind> kind;
  end.try_receive([&](error_code error, WaitError::Kind k) {
    if (!error) kind = k;
  });
  return kind;
}

asio::awaitable<Step> next_step(net::WsConnection& connection, ShutdownChannel& channel,
                                EndChannel& end, Pending& pending, bool shutdown_first) {
  auto take_shutdown = [&] {
    if (pending.shutdown) return true;
    return channel.try_receive([](error_code) {});
  };
  auto item_ready = [&] { return pending.item.has_value() || connection.ready(); };
  auto take_item = [&]() -> asio::awaitable<Step> {
    if (pending.item) {
      net::WsItem item = std::move(*pending.item);
      pending.item.reset();
      co_return item;
    }
    co_return co_await connection.next();
  };
  auto take_ended = [&]() -> std::optional<WaitError::Kind> {
    if (pending.ended) return pending.ended;
    return take_end(end);
  };

  // Whatever is ready already is taken without waiting; when Ctrl+C and a
  // message both are, the coin decides which goes first. A message that is
  // in already goes before an end from outside.
  if (shutdown_first && take_shutdown()) co_return Shutdown{};
  if (item_ready()) co_return co_await take_item();
  if (!shutdown_first && take_shutdown()) co_return Shutdown{};
  if (auto kind = take_ended()) co_return Ended{*kind};

  // Nothing is ready: wait for the first, cancel the others, and keep
  // whatever the others had already delivered.
  auto executor = co_await asio::this_coro::executor;
  auto [order, receive_error, next_error, item, end_error, end_kind] =
      co_await asio::experimental::make_parallel_group(
          channel.async_receive(asio::deferred),
          asio::co_spawn(executor, connection.next(), asio::deferred),
          end.async_receive(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const bool got_shutdown = !receive_error;
  const bool got_item = !next_error;
  const bool got_end = !end_error;
  std::optional<Step> first;
  for (std::size_t branch : order) {
    if (branch == 0 && got_shutdown) {
      if (first)
        pending.shutdown = true;
      else
        first = Shutdown{};
    } else if (branch == 1 && got_item) {
      if (first)
        pending.item = std::move(item);
      else
        first = std::move(item);
    } else if (branch == 2 && got_end) {
      if (first)
        pending.ended = end_kind;
      else
        first = Ended{end_kind};
    }
  }
  if (first) co_return std::move(*first);
  // Nothing completed normally: a closed channel counts as a shutdown item
  // (it cannot happen while we hold the channel).
  if (next_error) std::rethrow_exception(next_error);
  co_return Shutdown{};
}

// Runs `work` unless an item arrives on `end` first; then `work` is
// cancelled and the wait ends with the item's kind.
template <class T>
asio::awaitable<base::Expected<T, WaitError>> unless_ended(asio::awaitable<T> work,
                                                           EndChannel& end) {
  if (auto kind = take_end(end)) co_return WaitError{*kind, ""};
  auto executor = co_await asio::this_coro::executor;
  auto [order, work_error, value, end_error, end_kind] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(work), asio::deferred),
          end.async_receive(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!end_error) co_return WaitError{end_kind, ""};
  if (work_error) std::rethrow_exception(work_error);
  co_return std::move(value);
}

// The pause between attempts as a value, for unless_ended.
asio::awaitable<bool> pause(const ListenerParts& parts, std::chrono::seconds delay) {
  co_await parts.sleep(delay);
  co_return true;
}

// Runs one open connection, with the Ctrl+C watcher that was armed for it
// (on `channel`). Returns how the wait ended, or nothing when the connection
// was lost.
asio::awaitable<std::optional<WaitOutcome>> receive_loop(net::WsConnection& connection,
                                                         const ListenerParts& parts,
                                                         EndChannel& end,
                                                         std::shared_ptr<ShutdownChannel> channel,
                                                         std::unique_ptr<Watcher> watcher) {
  if (parts.on_connected) {
    std::optional<WaitOutcome> settled = co_await parts.on_connected();
    if (settled) {
      co_await watcher->stop();
      channel->close();
      co_return std::move(settled);
    }
  }
  Pending pending;
  for (;;) {
    Step step = co_await next_step(connection, *channel, end, pending, parts.shutdown_first());
    if (std::holds_alternative<Shutdown>(step)) {
      parts.console->out("Received shutdown signal. Closing WebSocket connection...");
      co_await connection.close();
      co_await watcher->stop();
      channel->close();
      co_return WaitOutcome(WaitError{WaitError::kInterrupted, ""});
    }
    if (auto* ended = std::get_if<Ended>(&step)) {
      co_await watcher->stop();
      channel->close();
      co_return WaitOutcome(WaitError{ended->kind, ""});
    }
    net::WsItem& item = std::get<net::WsItem>(step);
    if (auto* message = std::get_if<net::WsMessage>(&item)) {
      std::optional<AwaitedEvent> awaited = parts.handle(*message);
      if (!awaited) continue;
      // The outcome is in: Ctrl+C takes its default action again while the
      // command finishes, and the connection is simply dropped.
      co_await watcher->stop();
      channel->close();
      co_return WaitOutcome(std::move(*awaited));
    }
    if (std::holds_alternative<net::WsEnded>(item)) {
      parts.console->out("WebSocket connection closed. Reconnecting...");
    } else {
      parts.console->err(
          "WebSocket error: " + base::displayable(std::get<net::WsError>(item).message) +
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

asio::awaitable<WaitOutcome> listen(const net::ChannelAddress& address,
                                    const ListenerParts& parts) {
  // Without an end channel of the caller's, one that nothing sends on.
  // (The executor is fetched apart: GCC 12 mishandles a co_await inside ?:.)
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<EndChannel> end = parts.end;
  if (!end) end = std::make_shared<EndChannel>(executor, 1);
  std::uint32_t failures = 0;
  for (;;) {
    if (auto kind = take_end(*end)) co_return WaitError{*kind, ""};
    parts.console->out("Attempting to connect to WebSocket (try #" +
                       std::to_string(failures + 1ull) + ")...");
    auto attempt = co_await unless_ended(parts.connector->connect(address), *end);
    if (!attempt) co_return std::move(attempt).error();
    net::ConnectResult& result = *attempt;
    if (!result) {
      parts.console->err("Failed to connect to WebSocket: " +
                         base::displayable(result.error().message));
    } else {
      // Armed before the line is printed: whoever reacts to the line with a
      // Ctrl+C gets the clean close, not the default action.
      auto channel = std::make_shared<ShutdownChannel>(executor, 1);
      std::unique_ptr<Watcher> watcher = co_await parts.start_watcher(channel);
      parts.console->out("WebSocket connection established");
      failures = 0;
      auto connection = *std::move(result);
      std::optional<WaitOutcome> outcome =
          co_await receive_loop(*connection, parts, *end, std::move(channel), std::move(watcher));
      if (outcome) co_return std::move(*outcome);
    }
    if (failures < UINT32_MAX) ++failures;
    auto delay = reconnect_delay(failures);
    parts.console->out("Reconnecting in " + std::to_string(delay.count()) + " seconds...");
    auto paused = co_await unless_ended(pause(parts, delay), *end);
    if (!paused) co_return std::move(paused).error();
  }
}

ListenerParts production_parts(base::Console& console, net::WsConnector* connector,
                               MessageHandler handle) {
  ListenerParts parts;
  parts.console = &console;
  parts.connector = connector;
  parts.handle = std::move(handle);
  parts.sleep = [](std::chrono::seconds delay) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  };
  parts.start_watcher = [](std::shared_ptr<ShutdownChannel> channel) {
    return start_ctrl_c_watcher(platform::worker_executor(), std::move(channel));
  };
  parts.shutdown_first = [] {
    static thread_local std::mt19937 engine{std::random_device{}()};
    return std::bernoulli_distribution(0.5)(engine);
  };
  return parts;
}

}  // namespace quill::notify
