// Reading one secret line from standard input (a token piped in or typed),
// so it stays out of shell history and the process list.
#pragma once

#include <string>

#include "base/expected.h"

namespace quill {

/// Why no line could be read: the operating system's error number.
struct StdinReadError {
  int number;
};

/// Reads standard input up to the first line break or its end (at most
/// `limit` bytes; more is an error, EMSGSIZE). When standard input is a
/// terminal, typing is not echoed and the line break is echoed afterwards.
Expected<std::string, StdinReadError> read_stdin_line(std::size_t limit);

}  // namespace quill
