// The text forms that print outside text: quoted and debug forms, the
// table, UTF-8 helpers, base64 decoding, and the two float forms (from the
// first 8 bytes).
#include <cmath>
#include <cstring>

#include "base/base64.h"
#include "base/text_forms.h"
#include "fuzz_input.h"
#include "term/prompt_state.h"
#include "term/table.h"

namespace {

// True iff `text` holds a C0 or C1 control character or DEL.
bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = quill::base::decode_utf8(text, pos);
    if (cp && (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F))) return true;
  }
  return false;
}

// True iff `text` holds an invisible format character that can reorder or
// hide text (bidirectional controls, zero widths, separators, the BOM).
bool has_invisible_format(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = quill::base::decode_utf8(text, pos);
    if (!cp) continue;
    char32_t c = *cp;
    if (c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  const std::string_view text = quill::fuzz::as_text(data, size);

  const std::string q = quill::base::quoted(text);
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted form has its quotes");
  check(quill::base::is_valid_utf8(q) && !has_control(q), "quoted form is printable UTF-8");
  check(!has_invisible_format(q), "quoted form shows no invisible format character raw");
  quill::base::DebugStruct("Record")
      .field("a", q)
      .field("b", quill::base::debug_optional(std::string(text)))
      .finish();

  if (auto decoded = quill::base::decode_base64(text)) {
    check(decoded->size() <= text.size() / 4 * 3 + 2, "base64 decodes to three bytes per four");
  }

  const bool valid = quill::base::is_valid_utf8(text);
  std::string again;
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = quill::base::decode_utf8(text, pos);
    if (cp) quill::base::append_utf8(again, *cp);
  }
  check(!valid || again == text, "UTF-8 decodes and encodes back");

  const std::string_view trimmed = quill::base::trim_unicode_whitespace(text);
  check(quill::base::trim_unicode_whitespace(trimmed) == trimmed, "trimming twice changes nothing");
  check(quill::base::ascii_lowercase(text).size() == text.size(), "lower case keeps the length");
  check(quill::base::is_valid_utf8(quill::term::fold_case(text)), "folded text is UTF-8");

  const std::size_t width = quill::term::display_width(text);
  const std::string_view fitted = quill::term::fit_width(text, size % 40);
  check(quill::term::display_width(fitted) <= size % 40 && fitted.size() <= text.size(),
        "fit_width");
  check(width >= quill::term::display_width(fitted), "a prefix is never wider");

  // Rows are lines, cells are separated by tabs.
  std::vector<std::vector<std::string>> rows;
  for (std::string_view line : quill::fuzz::split(text, '\n')) {
    std::vector<std::string> row;
    for (std::string_view cell : quill::fuzz::split(line, '\t'))
      row.emplace_back(cell);
    rows.push_back(std::move(row));
  }
  std::string table;
  quill::term::write_table(rows, [&](std::string_view piece) {
    check(!piece.empty() && piece.back() == '\n', "the table comes in whole lines");
    table += piece;
  });
  const auto lines = quill::fuzz::split(table, '\n');
  check(lines.size() == 2 * rows.size() + 2 && lines.back().empty(), "a rule between rows");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    check(quill::term::display_width(lines[i]) == quill::term::display_width(lines.front()),
          "columns align");
  }

  const std::size_t columns = 2 + size % 40;
  const std::string cut = quill::term::cut_to_width(text, columns);
  check(cut == text || (quill::term::display_width(cut) == columns && cut.ends_with("…")),
        "a cut text is exactly as wide as the limit and ends with an ellipsis");

  if (size >= sizeof(double)) {
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    const std::string json = quill::base::json_float(value);
    check(!std::isfinite(value) || std::strtod(json.c_str(), nullptr) == value,
          "the JSON float reads back");
    const std::string table = quill::base::table_float(value);
    check(!std::isfinite(value) || std::strtod(table.c_str(), nullptr) == value,
          "the table float reads back");
  }
  return 0;
}
