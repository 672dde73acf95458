// The parts of the file helpers that every platform shares.
#include "base/files.h"

#include "base/env.h"
#include "base/text_forms.h"

namespace quill {

std::string failure_text(const ReplaceFailure& failure) {
  return failure.refusal.empty() ? os_error_text(failure.error) : failure.refusal;
}

std::variant<std::string, ReadFailure> read_text_file(const std::filesystem::path& path) {
  auto read = read_file_bytes(path);
  if (auto* text = std::get_if<std::string>(&read)) {
    if (!is_valid_utf8(*text)) return ReadFailure{std::string(kNotUtf8Text), true};
  }
  return read;
}

}  // namespace quill
