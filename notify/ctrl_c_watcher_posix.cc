#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "base/console.h"
#include "notify/ctrl_c_watcher.h"

namespace quill::notify {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The Ctrl+C watcher: a SIGINT signal_set on a strand of the worker pool.
// While it exists Ctrl+C is intercepted; once it has passed one on, or has
// been stopped, the default action (ending the process) applies again.
class CtrlCWatcher : public Watcher {
 public:
  /// Registers for SIGINT and starts waiting; returns once registered.
  static asio::awaitable<std::unique_ptr<Watcher>> start(asio::any_io_executor pool,
                                                         std::shared_ptr<ShutdownChannel> channel) {
    auto home = co_await asio::this_coro::executor;
    auto watcher = std::unique_ptr<CtrlCWatcher>(new CtrlCWatcher(pool));
    std::shared_ptr<State> state = watcher->state_;
    co_await asio::post(state->strand, asio::use_awaitable);
    error_code error;
    state->signals.add(SIGINT, error);
    if (error) {
      // Only the watcher gives up; the listener goes on without Ctrl+C.
      base::console().err("Failed to listen for ctrl_c: " + error.message());
    } else {
      asio::co_spawn(state->strand, wait(state, std::move(channel)), asio::detached);
    }
    co_await asio::post(home, asio::use_awaitable);
    co_return watcher;
  }

  ~CtrlCWatcher() override {
    if (!stopped_) asio::post(state_->strand, [state = state_] { release(*state); });
  }

  asio::awaitable<void> stop() override {
    auto home = co_await asio::this_coro::executor;
    co_await asio::post(state_->strand, asio::use_awaitable);
    release(*state_);
    stopped_ = true;
    co_await asio::post(home, asio::use_awaitable);
  }

 private:
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(s), signals(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::signal_set signals;
  };

  explicit CtrlCWatcher(asio::any_io_executor pool)
      : state_(std::make_shared<State>(asio::make_strand(pool))) {}

  // Runs on the strand: removes the handler and ends a pending wait.
  static void release(State& state) {
    error_code ignored;
    state.signals.clear(ignored);
    state.signals.cancel(ignored);
  }

  static asio::awaitable<void> wait(std::shared_ptr<State> state,
                                    std::shared_ptr<ShutdownChannel> channel) {
    auto [wait_error, signal_number] =
        co_await state->signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait_error) co_return;
    release(*state);  // one Ctrl+C only: the next one takes the default action
    co_await channel->async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
  }

  std::shared_ptr<State> state_;
  bool stopped_ = false;
};

}  // namespace

asio::awaitable<std::unique_ptr<Watcher>> start_ctrl_c_watcher(
    asio::any_io_executor pool, std::shared_ptr<ShutdownChannel> channel) {
  return CtrlCWatcher::start(std::move(pool), std::move(channel));
}

}  // namespace quill::notify
