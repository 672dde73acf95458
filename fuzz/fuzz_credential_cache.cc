// The times and cache files that kube-credential reads: never a crash or an
// overflow; a time read is one kubectl can read, and writes back as itself;
// a cached credential read is one whose expiry is such a time, and which
// the cache writes back as itself.
#include <string>

#include "fuzz_input.h"
#include "state/credential_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  std::string_view text = quill::fuzz::as_text(data, size);

  if (auto seconds = quill::state::parse_utc_time(text)) {
    check(quill::state::is_usable_expiry(*seconds), "a time read lies within 1970-9999");
    check(quill::state::parse_utc_time(quill::state::format_utc_time(*seconds)) == seconds,
          "a time read writes back as itself");
  }

  auto cached = quill::state::parse_cached_credential(text);
  if (!cached) return 0;
  if (cached->expires_at) {
    check(quill::state::is_usable_expiry(*cached->expires_at),
          "a cached expiry lies within 1970-9999");
  }
  check(quill::state::parse_cached_credential(quill::state::cached_credential_text(*cached)) ==
            cached,
        "a cached credential writes back as itself");
  std::string answer = quill::state::exec_credential_json(*cached, quill::state::kExecCredentialV1);
  check(!answer.empty() && answer.back() == '\n', "the answer is one line");
  return 0;
}
