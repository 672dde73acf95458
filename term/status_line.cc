#include "term/status_line.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "base/console.h"

namespace quill::term {

namespace asio = boost::asio;

struct StatusLine::State {
  State(asio::any_io_executor executor, base::Console& line_console)
      : timer(std::move(executor)), console(line_console) {}
  asio::steady_timer timer;
  base::Console& console;
  bool stopped = false;
};

namespace {

std::string two_digits(long long value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

asio::awaitable<void> tick(std::shared_ptr<StatusLine::State> state, std::string what) {
  const auto begin = std::chrono::steady_clock::now();
  for (long long second = 1;; ++second) {
    state->timer.expires_at(begin + std::chrono::seconds(second));
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped || ec) co_return;
    auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    state->console.status(status_text(what, elapsed));
  }
}

}  // namespace

std::string status_text(const std::string& what, std::chrono::seconds elapsed) {
  long long total = elapsed.count();
  long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  std::string clock =
      hours > 0 ? std::to_string(hours) + ":" + two_digits(minutes) : std::to_string(minutes);
  return what + " (" + clock + ":" + two_digits(seconds) + ")";
}

asio::awaitable<std::unique_ptr<StatusLine>> StatusLine::start(base::Console& console,
                                                               std::string what) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, console);
  console.status(status_text(what, std::chrono::seconds(0)));
  asio::co_spawn(executor, tick(state, std::move(what)), asio::detached);
  co_return std::unique_ptr<StatusLine>(new StatusLine(std::move(state)));
}

StatusLine::~StatusLine() {
  state_->stopped = true;
  state_->timer.cancel();
  state_->console.status("");
}

}  // namespace quill::term
