// The process's standard streams as devices: whether they are terminals, how
// wide the terminal is, and how they are set up when the program starts.
// One implementation per platform (std_streams_posix.cc, std_streams_windows.cc).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace quill::base {

/// Sets the standard streams up for the program's lines: bytes pass as they
/// are written (no line-ending rewriting), a terminal shows UTF-8 and takes
/// escape sequences, and Ctrl+C takes its default course until a part of the
/// program handles it. Called once, before the first line is written.
void prepare_standard_streams();

/// True iff standard input is a terminal (a console on Windows).
bool stdin_is_terminal();

/// True iff standard error is a terminal.
bool stderr_is_terminal();

/// The width in columns of the terminal on standard error; 0 when unknown.
std::size_t stderr_columns();

/// Writes `text` to `stream` (stdout or stderr) and flushes it. A console
/// gets the text as one piece of characters, so it never sees a character or
/// an escape sequence cut in two.
void write_standard(std::FILE* stream, std::string_view text);

/// Writes `size` bytes straight to standard error's device, without the C
/// library's buffers; safe to call from a signal or console handler.
void write_stderr_unbuffered(const char* data, std::size_t size);

}  // namespace quill::base
