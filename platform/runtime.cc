#include "platform/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>

#include "base/console.h"
#include "base/exit.h"

namespace quill {
namespace {

Runtime* active = nullptr;

}  // namespace

Runtime::Runtime() : main_(1), workers_(2) {
  active = this;
}

Runtime::~Runtime() {
  workers_.stop();
  workers_.join();
  if (active == this) active = nullptr;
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
