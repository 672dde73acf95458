// Reading one secret line from standard input (a token piped in or typed),
// so it stays out of shell history and the process list.
#pragma once

#include <string>

#include "base/expected.h"

namespace quill::platform {

/// Why no line could be read: the operating system's error number.
struct StdinReadError {
  int number;
};

/// Reads standard input up to the first line break or its end (at most
/// `limit` bytes; more is an error, EMSGSIZE). When standard input is a
/// terminal, typing is not echoed and the line break is echoed afterwards.
base::Expected<std::string, StdinReadError> read_stdin_line(std::size_t limit);

/// Standard input as a command reads it. Abstract so that tests can type
/// the line themselves.
class StandardInput {
 public:
  virtual ~StandardInput() = default;
  /// True iff standard input is a terminal.
  virtual bool is_terminal() const = 0;
  /// Reads one line as read_stdin_line() does.
  virtual base::Expected<std::string, StdinReadError> read_line(std::size_t limit) = 0;
};

/// Returns the process's own standard input.
StandardInput& standard_input();

}  // namespace quill::platform
