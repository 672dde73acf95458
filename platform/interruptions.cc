#include "platform/interruptions.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "platform/process_start.h"

namespace quill::platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class ThisProcessParent : public ParentWatch {
 public:
  bool hangups_ignored() const override { return hangups_ignored_at_start(); }
  bool parent_ended() override { return parent_has_ended(); }
};

// Looks at the parent on a strand of the pool, again and again, until it
// has ended or the watcher goes.
class ParentWatcher : public InterruptionWatcher {
 public:
  ParentWatcher(asio::any_io_executor pool, std::shared_ptr<InterruptionChannel> channel,
                ParentWatch& parent, std::chrono::milliseconds every)
      : state_(
            std::make_shared<State>(asio::make_strand(pool), std::move(channel), parent, every)) {
    asio::post(state_->strand, [state = state_] { look(state); });
  }
  ~ParentWatcher() override {
    asio::post(state_->strand, [state = state_] {
      state->stopped = true;
      state->timer.cancel();
    });
  }

 private:
  struct State {
    State(asio::strand<asio::any_io_executor> s, std::shared_ptr<InterruptionChannel> c,
          ParentWatch& p, std::chrono::milliseconds e)
        : strand(s), timer(strand), channel(std::move(c)), parent(p), every(e) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::shared_ptr<InterruptionChannel> channel;
    ParentWatch& parent;
    std::chrono::milliseconds every;
    bool stopped = false;
  };

  static void look(std::shared_ptr<State> state) {
    if (state->stopped) return;
    if (state->parent.parent_ended()) {
      // (Not try_send: Asio 1.81 refuses it once a receive was cancelled.)
      state->channel->async_send(error_code{}, Interruption::kParentEnded, [](error_code) {});
      return;
    }
    state->timer.expires_after(state->every);
    state->timer.async_wait([state](error_code error) {
      if (!error) look(state);
    });
  }

  std::shared_ptr<State> state_;
};

// Nothing to watch: a watcher all the same, so callers need not tell.
class NoWatcher : public InterruptionWatcher {};

}  // namespace

int interrupted_status(Interruption kind) {
  // 128 + SIGINT, SIGTERM, SIGHUP, as POSIX numbers them (also on Windows,
  // where scripts read the same statuses).
  switch (kind) {
    case Interruption::kInterrupt:
      return 130;
    case Interruption::kTerminate:
      return 143;
    case Interruption::kHangup:
    case Interruption::kParentEnded:
      return 129;
  }
  return 130;
}

std::unique_ptr<InterruptionWatcher> watch_parent(asio::any_io_executor pool,
                                                  std::shared_ptr<InterruptionChannel> channel,
                                                  ParentWatch& parent,
                                                  std::chrono::milliseconds every) {
  if (parent.hangups_ignored()) return std::make_unique<NoWatcher>();
  return std::make_unique<ParentWatcher>(std::move(pool), std::move(channel), parent, every);
}

ParentWatch& process_parent() {
  static ThisProcessParent parent;
  return parent;
}

}  // namespace quill::platform
