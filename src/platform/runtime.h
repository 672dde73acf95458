// The asynchronous runtime: the main task runs on an io_context driven by the
// process's main thread; a small worker pool runs blocking calls (HTTP) and
// auxiliary tasks (the Ctrl+C watcher). Commands are coroutines on the main
// context and never share mutable data with the workers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace quill {

namespace asio = boost::asio;

/// The main context plus the worker pool. One per process (or per test).
class Runtime {
 public:
  /// Builds the runtime; throws std::system_error when threads or the
  /// reactor cannot be created.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The context of the main task.
  asio::io_context& main() { return main_; }
  /// The worker pool.
  asio::thread_pool& workers() { return workers_; }

  /// Runs `task` on the main context from the calling thread until it
  /// completes and returns the exit status: 0 when it returns, the status of
  /// an ExitRequest that escapes it. Other exceptions are fatal stops.
  int run(asio::awaitable<void> task);

 private:
  asio::io_context main_;
  asio::thread_pool workers_;
};

/// Returns the worker pool's executor of the runtime that is running.
asio::any_io_executor worker_executor();

/// Runs `f` (a blocking call) on a worker thread and resumes the caller on
/// its own executor with the result. `f` must not throw ExitRequest.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  auto home = co_await asio::this_coro::executor;
  // A plain post would resume the coroutine on its own executor again; the
  // bound completion token moves it to a worker thread and back.
  co_await asio::post(asio::bind_executor(worker_executor(), asio::use_awaitable));
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    f();
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  } else {
    auto result = f();
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    co_return result;
  }
}

}  // namespace quill
