#include "term/table.h"

#include <algorithm>

#include "base/text_forms.h"
#include "base/unicode.h"

namespace quill::term {

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = base::decode_utf8(text, pos).value_or(0xFFFD);
    width += static_cast<std::size_t>(base::display_width(cp));
  }
  return width;
}

std::string cut_to_width(std::string_view text, std::size_t columns) {
  const std::size_t room = columns > 0 ? columns - 1 : 0;  // Keeps a column for the "…".
  std::size_t width = 0;
  std::size_t kept = 0;        // Bytes of the longest prefix that fits in `room`.
  std::size_t kept_width = 0;  // Its width.
  bool room_full = false;
  std::size_t pos = 0;
  // One pass that stops as soon as the text is known to be too wide.
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = base::decode_utf8(text, pos).value_or(0xFFFD);
    width += static_cast<std::size_t>(base::display_width(cp));
    if (!room_full && width > room) {
      room_full = true;
      kept = start;
    }
    if (!room_full) kept_width = width;
    if (width > columns) {
      std::string cut(text.substr(0, kept));
      cut.append(room - kept_width, ' ');
      cut += "…";
      return cut;
    }
  }
  return std::string(text);
}

void write_table(const std::vector<std::vector<std::string>>& rows, const TableSink& sink) {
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
  rule += '\n';

  sink(rule);
  std::string piece;
  for (const auto& row : rows) {
    piece = "|";
    for (std::size_t c = 0; c < columns; ++c) {
      std::string_view cell = c < row.size() ? std::string_view(row[c]) : std::string_view();
      piece.append(" ").append(cell);
      piece.append(widths[c] - display_width(cell) + 1, ' ').append("|");
    }
    piece += '\n';
    piece += rule;
    sink(piece);
  }
}

}  // namespace quill::term
