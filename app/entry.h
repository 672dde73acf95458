// The program's main task: parse the command line, select and validate the
// session token, and run exactly one command. The one place (with main) where
// an outcome becomes the process's exit status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace quill::app {

/// Runs one whole invocation of quillctl for the process arguments `args`
/// and returns the process's exit status.
boost::asio::awaitable<int> main_task(std::vector<std::string> args);

}  // namespace quill::app
