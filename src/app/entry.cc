#include "app/entry.h"

#include <variant>

#include "cli/grammar.h"

namespace quill {

boost::asio::awaitable<void> main_task(std::vector<std::string> args) {
  CLI cli = parse_command_line(args);
  // Commands are dispatched here as they are built.
  (void)cli;
  co_return;
}

}  // namespace quill
