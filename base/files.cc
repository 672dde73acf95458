// The parts of the file helpers that every platform shares.
#include "base/files.h"

#include "base/env.h"
#include "base/text_forms.h"

namespace quill {

std::string failure_text(const ReplaceError& error) {
  return error.refusal.empty() ? os_error_text(error.number) : error.refusal;
}

Expected<std::string, ReadError> read_text_file(const std::filesystem::path& path) {
  auto read = read_file_bytes(path);
  if (read && !is_valid_utf8(*read)) return ReadError{std::string(kNotUtf8Text), true};
  return read;
}

}  // namespace quill
