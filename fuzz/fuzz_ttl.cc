// TTL values and the float literals of the command line.
#include "cli/ttl.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  const std::string_view text = quill::fuzz::as_text(data, size);

  auto ttl = quill::parse_ttl(text);
  if (auto* seconds = std::get_if<std::int32_t>(&ttl)) {
    check(*seconds >= 0, "a TTL is never negative");
  } else {
    check(!std::get<std::string>(ttl).empty(), "a refused TTL says why");
  }
  double value = 0;
  quill::parse_float_literal(text, value);
  return 0;
}
