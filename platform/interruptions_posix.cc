#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "base/console.h"
#include "platform/interruptions.h"
#include "platform/process_start.h"

namespace quill::platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// SIGINT, SIGTERM and SIGHUP on a strand of the worker pool, waited for
// again and again until the watcher goes.
class SignalWatcher : public InterruptionWatcher {
 public:
  SignalWatcher(asio::any_io_executor pool, std::shared_ptr<InterruptionChannel> channel)
      : state_(std::make_shared<State>(asio::make_strand(pool), std::move(channel))) {}

  // Registers on the strand and returns the error, if any.
  error_code start() {
    std::promise<error_code> registered;
    asio::post(state_->strand, [state = state_, &registered] {
      error_code error;
      for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        // Started by nohup: hang-ups stay ignored.
        if (number == SIGHUP && hangups_ignored_at_start()) continue;
        state->signals.add(number, error);
        if (error) break;
      }
      if (!error) wait(state);
      registered.set_value(error);
    });
    return registered.get_future().get();
  }

  ~SignalWatcher() override {
    asio::post(state_->strand, [state = state_] {
      error_code ignored;
      state->signals.clear(ignored);
      state->signals.cancel(ignored);
    });
  }

 private:
  struct State {
    State(asio::strand<asio::any_io_executor> s, std::shared_ptr<InterruptionChannel> c)
        : strand(s), signals(strand), channel(std::move(c)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::signal_set signals;
    std::shared_ptr<InterruptionChannel> channel;
  };

  static void wait(std::shared_ptr<State> state) {
    state->signals.async_wait([state](error_code error, int number) {
      if (error) return;
      Interruption kind = number == SIGTERM  ? Interruption::kTerminate
                          : number == SIGHUP ? Interruption::kHangup
                                             : Interruption::kInterrupt;
      // (Not try_send: Asio 1.81 refuses it once a receive was cancelled.)
      state->channel->async_send(error_code{}, kind, [](error_code) {});
      wait(state);
    });
  }

  std::shared_ptr<State> state_;
};

// The signals and the parent, watched together.
class Watchers : public InterruptionWatcher {
 public:
  Watchers(std::unique_ptr<InterruptionWatcher> signals,
           std::unique_ptr<InterruptionWatcher> parent)
      : signals_(std::move(signals)), parent_(std::move(parent)) {}

 private:
  std::unique_ptr<InterruptionWatcher> signals_;
  std::unique_ptr<InterruptionWatcher> parent_;
};

}  // namespace

std::chrono::seconds interruption_grace(Interruption) {
  return std::chrono::seconds(5);
}

std::string interruption_name(Interruption kind) {
  switch (kind) {
    case Interruption::kInterrupt:
      return "SIGINT";
    case Interruption::kTerminate:
      return "SIGTERM";
    case Interruption::kHangup:
      return "SIGHUP";
    case Interruption::kParentEnded:
      break;
  }
  return "The parent process ended (a hang-up)";
}

std::unique_ptr<InterruptionWatcher> watch_interruptions(
    asio::any_io_executor pool, std::shared_ptr<InterruptionChannel> channel) {
  auto signals = std::make_unique<SignalWatcher>(pool, channel);
  if (error_code error = signals->start()) {
    base::console().err("Failed to listen for signals: " + error.message());
    return nullptr;
  }
  auto parent =
      watch_parent(std::move(pool), std::move(channel), process_parent(), kParentCheckInterval);
  return std::make_unique<Watchers>(std::move(signals), std::move(parent));
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace quill::platform
