// Terminal input bytes through the key decoder into both prompts. The first
// byte sets how the rest arrives: bits 0-2 the chunk size (1 to 8 bytes),
// bit 3 a quiet pause (the lone-ESC timeout) after each chunk, bits 4-7 the
// list's page size.
#include <algorithm>

#include "base/text_forms.h"
#include "fuzz_input.h"
#include "term/prompt_state.h"

namespace {

const std::vector<std::string> kLabels = {
    "2 vCPU / 4 GB RAM / 20 GB Storage",
    "8 vCPU / 14 GB RAM / 80 GB Storage",
    "pr-42",
    "Ünïcödé ÄÖÜ",
    "日本語のクラスタ",
    "",
    "e\xCC\x81t\xC3\xA9",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  if (size == 0) return 0;
  const std::size_t chunk = (data[0] & 7u) + 1;
  const bool pause = (data[0] & 8u) != 0;
  const std::size_t page_size = data[0] >> 4;
  std::string_view input = quill::fuzz::as_text(data + 1, size - 1);

  quill::term::KeyDecoder decoder;
  quill::term::SelectState select(kLabels, 1, page_size);
  quill::term::ConfirmState confirm(true);
  std::vector<quill::term::Key> keys;
  while (!input.empty() || decoder.waiting()) {
    keys.clear();
    if (input.empty()) {
      decoder.timeout(keys);
    } else {
      decoder.feed(input.substr(0, chunk), keys);
      input.remove_prefix(std::min(chunk, input.size()));
      if (pause && decoder.waiting()) decoder.timeout(keys);
    }
    for (const quill::term::Key& key : keys) {
      if (key.kind == quill::term::KeyKind::kText) {
        check(!key.text.empty() && quill::base::is_valid_utf8(key.text), "text keys are UTF-8");
      }
      if (select.apply(key) != quill::term::PromptOutcome::kPending) {
        select = quill::term::SelectState(kLabels, 0, page_size);
      }
      if (confirm.apply(key) != quill::term::PromptOutcome::kPending)
        confirm = quill::term::ConfirmState(false);

      check(quill::base::is_valid_utf8(select.filter()), "the filter stays UTF-8");
      check(quill::base::is_valid_utf8(confirm.input()), "the answer stays UTF-8");
      const auto visible = select.visible();
      check(visible.size() <= std::max<std::size_t>(page_size, 1), "one page at most");
      if (const std::string* on = select.highlighted()) {
        check(std::any_of(visible.begin(), visible.end(),
                          [&](std::size_t i) { return &select.label(i) == on; }),
              "the cursor is on the page");
      } else {
        check(visible.empty(), "no cursor, no rows");
      }
      quill::term::select_frame("Pick one", "help", select);
      quill::term::confirm_frame("Sure?", confirm);
    }
  }
  return 0;
}
