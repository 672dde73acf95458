#include "platform/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <system_error>

#include "base/console.h"
#include "base/exit.h"

namespace quill::platform {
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
  int status = base::kFatalStatus;
  asio::co_spawn(main_, std::move(task), [&](std::exception_ptr error, int returned) {
    status = returned;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const WorkersUnavailable& e) {
        status = fatal_stop(base::console(), "Failed building the Runtime", e.text);
      } catch (const std::exception& e) {
        base::console().err(std::string("internal error: ") + e.what());
        status = base::kFatalStatus;
      }
    }
    // Ending the main task ends the process: nothing else may keep running.
    main_.stop();
  });
  main_.run();
  main_.restart();
  return status;
}

}  // namespace quill::platform
