// The command line. The input is the arguments after the program name,
// separated by NUL bytes. Help and errors end the parse with a ParseStop.
// The same words are completed, and joined by blanks they are the line the
// PowerShell completer hands over.
#include <string>
#include <vector>

#include "base/testing/capturing_console.h"
#include "cli/completions.h"
#include "cli/grammar.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  std::vector<std::string> args = {"quillctl"};
  if (size > 0) {
    for (std::string_view part : quill::fuzz::split(quill::fuzz::as_text(data, size), '\0'))
      args.emplace_back(part);
  }

  quill::base::CapturingConsole console;
  quill::base::ScopedConsole scoped(console);
  auto parsed = quill::cli::parse_command_line(args);
  if (parsed) {
    check(console.out_text().empty() && console.err_text().empty(), "a parse prints nothing");
  } else {
    int status = parsed.error().status;
    check(status == 0 || status == 2, "help or a usage error");
    check(!(status == 2 && console.err_text().empty()), "a usage error says why");
  }

  std::vector<std::string> before(args.begin(), args.end() - 1);
  const quill::cli::Completion completion = quill::cli::complete_words(before, args.back());
  check(!completion.nested || *completion.nested <= before.size(),
        "a nested line within the words");
  for (const quill::cli::Candidate& c : completion.candidates)
    check(!c.tip.empty(), "every candidate has a tip");
  std::string line;
  for (std::size_t i = 1; i < args.size(); ++i)
    line += (i > 1 ? " " : "") + args[i];
  for (char c : quill::cli::powershell_candidates(line)) {
    check(static_cast<unsigned char>(c) < 0x80 && (c >= ' ' || c == '\t' || c == '\n'),
          "the completer's answer is printable ASCII lines");
  }
  return 0;
}
