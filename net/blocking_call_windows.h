// Runs blocking calls (WinHTTP's synchronous functions) on threads of their
// own and resumes the awaiting coroutine on its executor with the result.
// WinHTTP's synchronous mode is used rather than its callback-driven
// asynchronous mode: each request is a straight line of steps and its
// errors come back where they happen. A call that overstays its time limit
// is answered by a watch on another thread; some WinHTTP implementations
// keep a blocking call running even after its handle is closed, so the
// answer never waits for it.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quill::net {

/// Hands one result to a waiting coroutine, from any thread.
template <class T>
class Delivery {
 public:
  virtual ~Delivery() = default;
  /// Delivers `result` unless a result was delivered already; returns
  /// false (and drops `result`) then.
  virtual bool deliver(T result) = 0;
};

namespace detail {

template <class T, class Handler>
class HandlerDelivery : public Delivery<T> {
 public:
  explicit HandlerDelivery(Handler handler)
      : guard_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  bool deliver(T result) override {
    std::optional<Handler> handler;
    std::optional<Guard> guard;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return false;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      guard.emplace(std::move(*guard_));
      guard_.reset();
    }
    // The work guard goes along with the handler: it is released on the
    // executor's own thread, when the handler has run (or when the context
    // drops it unrun), never from this thread once the handler is posted.
    // Work released from another thread can come after the awaiting task
    // has ended the context, and Asio's I/O completion port context then
    // misses the wake-up: its destructor waits for ever for work already
    // finished.
    auto executor = guard->get_executor();
    boost::asio::post(executor, [handler = std::move(*handler), result = std::move(result),
                                 guard = std::move(*guard)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(result));
    });
    return true;
  }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>;
  std::mutex mutex_;
  std::optional<Guard> guard_;
  std::optional<Handler> handler_;
};

}  // namespace detail

/// Calls `start` with a Delivery and waits for the first result delivered
/// through it; `start` starts the threads that deliver. The executor's work
/// count holds its context running meanwhile. When the awaiting operation
/// is cancelled, `cancel` (if any) is called from the executor's thread and
/// should make a result arrive soon.
template <class T>
boost::asio::awaitable<T> run_blocking(std::function<void(std::shared_ptr<Delivery<T>>)> start,
                                       std::function<void()> cancel) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [](auto handler, std::function<void(std::shared_ptr<Delivery<T>>)> start,
         std::function<void()> cancel) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected() && cancel) {
          slot.assign([cancel = std::move(cancel)](asio::cancellation_type) { cancel(); });
        }
        using Impl = detail::HandlerDelivery<T, decltype(handler)>;
        start(std::make_shared<Impl>(std::move(handler)));
      },
      asio::use_awaitable, std::move(start), std::move(cancel));
}

/// Runs `work` on a thread of its own and waits for its result.
template <class T>
boost::asio::awaitable<T> run_blocking(std::function<T()> work) {
  std::function<void(std::shared_ptr<Delivery<T>>)> start =
      [work = std::move(work)](std::shared_ptr<Delivery<T>> delivery) {
        std::thread([work, delivery] { delivery->deliver(work()); }).detach();
      };
  return run_blocking<T>(std::move(start), std::function<void()>());
}

}  // namespace quill::net
