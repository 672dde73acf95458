// The program's main task: parse the command line, select and validate the
// session token, and run exactly one command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace quill {

/// Runs one whole invocation of quillctl for the process arguments `args`.
/// Ends the process with ExitRequest where a status other than 0 is due.
boost::asio::awaitable<void> main_task(std::vector<std::string> args);

}  // namespace quill
