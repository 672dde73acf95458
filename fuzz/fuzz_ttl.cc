// TTL values and the float literals of the command line.
#include "cli/ttl.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  const std::string_view text = quill::fuzz::as_text(data, size);

  auto ttl = quill::cli::parse_ttl(text);
  if (ttl) {
    check(*ttl >= 0, "a TTL is never negative");
  } else {
    check(!ttl.error().message.empty(), "a refused TTL says why");
  }
  (void)quill::cli::parse_float_literal(text);
  return 0;
}
