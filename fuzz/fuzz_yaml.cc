// The YAML reader and writer: reading never crashes and a refusal names a
// line of the text; what reads is written so that it reads back as the same
// tree, and writing that again gives the same text.
#include <algorithm>

#include "base/yaml.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  const std::string_view text = quill::fuzz::as_text(data, size);

  auto read = quill::base::read_yaml(text);
  if (!read) {
    const quill::base::YamlError& error = read.error();
    const auto lines = std::count(text.begin(), text.end(), '\n') + 1;
    check(error.line >= 1 && error.line <= lines, "a refusal names a line of the text");
    check(error.message.starts_with("line " + std::to_string(error.line) + ": "),
          "a refusal's message starts with its line");
    return 0;
  }
  const quill::base::YamlNode& tree = *read;
  const std::string written = quill::base::write_yaml(tree);
  auto back = quill::base::read_yaml(written);
  check(back.ok(), "what is written reads back");
  check(quill::base::same_yaml(*back, tree), "what is written reads back as the same tree");
  check(quill::base::write_yaml(*back) == written, "writing is stable");
  return 0;
}
