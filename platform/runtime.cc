#include "platform/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <system_error>

#include "base/console.h"
#include "base/exit.h"

namespace quill {
namespace {

Runtime* active = nullptr;

// The worker threads could not be started: the same fatal stop as a runtime
// that cannot be built at all.
struct WorkersUnavailable {
  std::string text;
};

}  // namespace

Runtime::Runtime() : main_(1) {
  if (workers_start_with_runtime()) workers_.emplace(2);
  active = this;
}

Runtime::~Runtime() {
  if (workers_) {
    workers_->stop();
    workers_->join();
  }
  if (active == this) active = nullptr;
}

asio::thread_pool& Runtime::workers() {
  if (!workers_) {
    try {
      workers_.emplace(2);
    } catch (const std::system_error& e) {
      throw WorkersUnavailable{e.what()};
    }
  }
  return *workers_;
}

asio::any_io_executor worker_executor() {
  return active->workers().get_executor();
}

int Runtime::run(asio::awaitable<int> task) {
  int status = kFatalStatus;
  asio::co_spawn(main_, std::move(task), [&](std::exception_ptr error, int returned) {
    status = returned;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const WorkersUnavailable& e) {
        status = fatal_stop(console(), "Failed building the Runtime", e.text);
      } catch (const std::exception& e) {
        console().err(std::string("internal error: ") + e.what());
        status = kFatalStatus;
      }
    }
    // Ending the main task ends the process: nothing else may keep running.
    main_.stop();
  });
  main_.run();
  main_.restart();
  return status;
}

}  // namespace quill
