// Runs blocking calls (WinHTTP's synchronous functions) on threads of their
// own and resumes the awaiting coroutine on its executor with the result.
// WinHTTP's synchronous mode is used rather than its callback-driven
// asynchronous mode: each request is a straight line of steps and its
// errors come back where they happen. A call that overstays its time limit
// is answered by a watch on another thread; some WinHTTP implementations
// keep a blocking call running even after its handle is closed, so the
// answer never waits for it.
// A thread that delivers the result is joined before the coroutine resumes:
// once the command that waited has its answer, the thread has ended, so the
// program's end never meets one still ending (or not yet started, on a busy
// machine). Only a thread whose result came too late is left to end alone.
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
#include <vector>

namespace quill::net {

/// Hands one result to a waiting coroutine, from any thread.
template <class T>
class Delivery {
 public:
  virtual ~Delivery() = default;
  /// Delivers `result` unless a result was delivered already; returns
  /// false (and drops `result`) then.
  virtual bool deliver(T result) = 0;
  /// Runs `work` on a thread of its own. When that thread delivers the
  /// result, the waiting coroutine resumes only once the thread has ended.
  virtual void start_thread(std::function<void()> work) = 0;
  /// The same for a thread started elsewhere (an empty one is ignored): called
  /// from that thread before it delivers.
  virtual void adopt_thread(std::thread thread) = 0;
};

namespace detail {

template <class T, class Handler>
class HandlerDelivery : public Delivery<T> {
 public:
  explicit HandlerDelivery(Handler handler)
      : guard_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  ~HandlerDelivery() override {
    // Threads that delivered nothing (their result came too late, or
    // another's came first) end alone; the one that delivered went with the
    // result.
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.detach();
    }
  }

  void start_thread(std::function<void()> work) override {
    // Started under the lock, so that the thread's own delivery finds it.
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(work));
  }

  void adopt_thread(std::thread thread) override {
    if (!thread.joinable()) return;
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }

  bool deliver(T result) override {
    std::optional<Handler> handler;
    std::optional<Guard> guard;
    Ended delivering;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return false;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      guard.emplace(std::move(*guard_));
      guard_.reset();
      for (std::thread& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) delivering.thread = std::move(thread);
      }
    }
    // The work guard goes along with the handler: it is released on the
    // executor's own thread, when the handler has run (or when the context
    // drops it unrun), never from this thread once the handler is posted.
    // Work released from another thread can come after the awaiting task
    // has ended the context, and Asio's I/O completion port context then
    // misses the wake-up: its destructor waits for ever for work already
    // finished.
    // The delivering thread goes along too, and is joined before the handler
    // runs (it is about to end: it only lets go of what it held).
    auto executor = guard->get_executor();
    boost::asio::post(executor,
                      [handler = std::move(*handler), result = std::move(result),
                       guard = std::move(*guard), delivering = std::move(delivering)]() mutable {
                        delivering.join();
                        auto slot = boost::asio::get_associated_cancellation_slot(handler);
                        if (slot.is_connected()) slot.clear();
                        std::move(handler)(std::move(result));
                      });
    return true;
  }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>;

  // A thread that has delivered, joined when the handler runs, or when the
  // handler is dropped unrun (a context destroyed with it still queued).
  struct Ended {
    Ended() = default;
    Ended(Ended&&) = default;
    Ended& operator=(Ended&&) = default;
    ~Ended() { join(); }
    void join() {
      if (!thread.joinable()) return;
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // dropped by the thread itself: nothing to wait for
      } else {
        thread.join();
      }
    }
    std::thread thread;
  };

  std::mutex mutex_;
  std::optional<Guard> guard_;
  std::optional<Handler> handler_;
  std::vector<std::thread> threads_;  // started or adopted here, under mutex_
};

}  // namespace detail

/// Calls `start` with a Delivery and waits for the first result delivered
/// through it; `start` starts the threads that deliver. The executor's work
/// count holds its context running meanwhile; threads started through the
/// Delivery's start_thread() go with it. When the awaiting operation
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
        delivery->start_thread([work, delivery] { delivery->deliver(work()); });
      };
  return run_blocking<T>(std::move(start), std::function<void()>());
}

}  // namespace quill::net
