#include "commands/run_supervision.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "base/console.h"
#include "base/text_forms.h"
#include "state/credential_cache.h"

namespace quill::commands {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::int64_t kRenewalMarginSeconds = 5 * 60;
constexpr std::chrono::seconds kLateRenewal{30};

// Where a renewal started by supervise() reports how it went.
using RenewalChannel =
    asio::experimental::channel<void(error_code, base::Expected<std::string, FetchError>)>;

}  // namespace

std::optional<std::chrono::seconds> renewal_delay(const std::string& expires_at, std::int64_t now) {
  std::optional<std::int64_t> expires = state::parse_utc_time(expires_at);
  if (!expires) return std::nullopt;
  const std::int64_t until_renewal = *expires - kRenewalMarginSeconds - now;
  if (until_renewal <= 0) return kLateRenewal;
  return std::chrono::seconds(until_renewal);
}

asio::awaitable<int> supervise(base::Console& console, SupervisedCommand& command,
                               platform::InterruptionChannel& interruptions,
                               SupervisionClock& clock, const KubeconfigRenewal& renew,
                               std::optional<std::chrono::seconds> renew_in,
                               std::optional<platform::Interruption>& interrupted) {
  using TimePoint = SupervisionClock::TimePoint;
  auto executor = co_await asio::this_coro::executor;
  // Both outlive this coroutine while a renewal is under way: its
  // completion holds them.
  auto renewal = std::make_shared<KubeconfigRenewal>(renew);
  auto renewed = std::make_shared<RenewalChannel>(executor, 1);

  std::optional<TimePoint> renew_at;
  if (renew_in) renew_at = clock.now() + *renew_in;
  bool renewing = false;
  std::optional<TimePoint> kill_at;
  std::chrono::seconds grace{0};
  bool killed = false;
  auto kill = [&](std::string line) {
    console.err(line);
    command.kill();
    killed = true;
    kill_at.reset();
  };
  for (;;) {
    std::optional<TimePoint> alarm = renewing ? std::nullopt : renew_at;
    if (kill_at && (!alarm || *kill_at < *alarm)) alarm = kill_at;
    clock.set_alarm(alarm);
    auto [order, end_error, status, interruption_error, kind, alarm_error, renewal_error,
          renewal_result] =
        co_await asio::experimental::make_parallel_group(
            command.ended().async_receive(asio::deferred),
            interruptions.async_receive(asio::deferred),
            clock.alarms().async_receive(asio::deferred), renewed->async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Each of them may have completed before the others were cancelled:
    // every result is read, not only the first.
    if (!interruption_error) {
      if (!interrupted) {
        interrupted = kind;
        grace = command.grace(kind);
        kill_at = clock.now() + grace;
        console.err("⚠️ " + interruption_name(kind) + ": passed on to the command, which has " +
                    std::to_string(grace.count()) + " s to end");
        command.interrupt(kind);
      } else if (!killed) {
        kill("⚠️ " + interruption_name(kind) + " again: the command is killed now");
      }
    }
    if (!end_error) {
      clock.set_alarm(std::nullopt);
      co_return status;
    }
    if (!renewal_error) {
      renewing = false;
      if (!renewal_result) {
        console.err("⚠️ Could not renew the kubeconfig: " +
                    base::displayable(renewal_result.error().message));
        renew_at = clock.now() + kRenewalRetry;
      } else if (auto delay = renewal_delay(*renewal_result, clock.seconds_since_epoch())) {
        renew_at = clock.now() + *delay;
      } else {
        renew_at.reset();
      }
    }
    // Whatever woke us, the deadlines are read against the time now.
    const TimePoint now = clock.now();
    if (kill_at && now >= *kill_at) {
      kill("⚠️ The command did not end within " + std::to_string(grace.count()) + " s: killed");
    }
    if (!renewing && renew_at && now >= *renew_at) {
      renewing = true;
      renew_at.reset();
      asio::co_spawn(executor, (*renewal)(),
                     [renewal, renewed](std::exception_ptr error,
                                        base::Expected<std::string, FetchError> result) {
                       if (error) result = FetchError{"internal error"};
                       renewed->async_send(error_code{}, std::move(result), [](error_code) {});
                     });
    }
  }
}

SupervisedChild::SupervisedChild(platform::Program& child, asio::any_io_executor executor,
                                 asio::any_io_executor pool)
    : child_(child), ended_(std::make_shared<CommandEndChannel>(executor, 1)) {
  asio::post(pool, [&child, ended = ended_] {
    int status = child.wait();
    ended->async_send(error_code{}, status, [](error_code) {});
  });
}

SteadySupervisionClock::SteadySupervisionClock(asio::any_io_executor executor,
                                               const base::Clock& wall)
    : wall_(wall), timer_(executor), alarms_(std::make_shared<AlarmChannel>(executor, 1)) {}

void SteadySupervisionClock::set_alarm(std::optional<TimePoint> when) {
  timer_.cancel();
  if (!when) return;
  timer_.expires_at(*when);
  timer_.async_wait([alarms = alarms_](error_code error) {
    // (Not try_send: Asio 1.81 refuses it once a receive was cancelled.)
    if (!error) alarms->async_send(error_code{}, [](error_code) {});
  });
}

}  // namespace quill::commands
