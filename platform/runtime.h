// The asynchronous runtime: the main task runs on an io_context driven by the
// process's main thread (requests included: they are Asio coroutines too); a
// small worker pool runs auxiliary tasks (the Ctrl+C watcher). Commands are
// coroutines on the main context and never share mutable data with the
// workers. On POSIX systems the pool's threads start when a task first asks
// for them: most commands (--version, a cached kube-credential, ps) never do,
// and kubectl runs kube-credential on every call. On Windows they start with
// the runtime (runtime_windows.cc says why).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>

namespace quill::platform {

namespace asio = boost::asio;

/// The main context plus the worker pool. One per process (or per test).
class Runtime {
 public:
  /// Builds the runtime; throws std::system_error when the reactor, or the
  /// threads of a pool that starts with it, cannot be created.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The context of the main task.
  asio::io_context& main() { return main_; }
  /// The worker pool, its threads started by the first call (from the main
  /// thread) if they are not yet. Failing to start them is a fatal stop of
  /// run().
  asio::thread_pool& workers();

  /// Runs `task` on the main context from the calling thread until it
  /// completes and returns the status it returned. An exception that escapes
  /// it is a fatal stop.
  int run(asio::awaitable<int> task);

 private:
  asio::io_context main_;
  // Whether the pool starts with the runtime (per platform).
  static bool workers_start_with_runtime();

  std::optional<asio::thread_pool> workers_;
};

/// Returns the worker pool's executor of the runtime that is running,
/// starting its threads if they are not yet.
asio::any_io_executor worker_executor();

}  // namespace quill::platform
