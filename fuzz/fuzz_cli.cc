// The command line. The input is the arguments after the program name,
// separated by NUL bytes. Help and errors end the parse with a ParseStop.
#include <string>
#include <vector>

#include "base/console.h"
#include "cli/grammar.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  std::vector<std::string> args = {"quillctl"};
  if (size > 0) {
    for (std::string_view part : quill::fuzz::split(quill::fuzz::as_text(data, size), '\0'))
      args.emplace_back(part);
  }

  quill::CapturingConsole console;
  quill::ScopedConsole scoped(console);
  auto parsed = quill::parse_command_line(args);
  if (parsed) {
    check(console.out_text().empty() && console.err_text().empty(), "a parse prints nothing");
  } else {
    int status = parsed.error().status;
    check(status == 0 || status == 2, "help or a usage error");
    check(!(status == 2 && console.err_text().empty()), "a usage error says why");
  }
  return 0;
}
