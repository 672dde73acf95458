// The asynchronous runtime: the main task runs on an io_context driven by the
// process's main thread (requests included: they are Asio coroutines too); a
// small worker pool runs auxiliary tasks (the Ctrl+C watcher). Commands are
// coroutines on the main context and never share mutable data with the
// workers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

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
  /// completes and returns the status it returned. An exception that escapes
  /// it is a fatal stop.
  int run(asio::awaitable<int> task);

 private:
  asio::io_context main_;
  asio::thread_pool workers_;
};

/// Returns the worker pool's executor of the runtime that is running.
asio::any_io_executor worker_executor();

}  // namespace quill
