#include "term/table.h"

#include <algorithm>

#include "base/text_forms.h"
#include "base/unicode.h"

namespace quill {

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = decode_utf8(text, pos).value_or(0xFFFD);
    width += static_cast<std::size_t>(display_width(cp));
  }
  return width;
}

std::vector<std::string> render_table(const std::vector<std::vector<std::string>>& rows) {
  std::size_t columns = 0;
  for (const auto& row : rows)
    columns = std::max(columns, row.size());
  std::vector<std::size_t> widths(columns, 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      widths[c] = std::max(widths[c], display_width(row[c]));
    }
  }

  std::string rule = "+";
  for (std::size_t w : widths)
    rule.append(w + 2, '-').append("+");

  std::vector<std::string> lines;
  lines.push_back(rule);
  for (const auto& row : rows) {
    std::string line = "|";
    for (std::size_t c = 0; c < columns; ++c) {
      std::string_view cell = c < row.size() ? std::string_view(row[c]) : std::string_view();
      line.append(" ").append(cell);
      line.append(widths[c] - display_width(cell) + 1, ' ').append("|");
    }
    lines.push_back(std::move(line));
    lines.push_back(rule);
  }
  return lines;
}

}  // namespace quill
