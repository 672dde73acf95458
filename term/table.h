// A bordered text table, drawn as terminals show it: "+---+" rules above,
// between and below the rows, "| cell |" rows, every column as wide as its
// widest cell in terminal display width (wide East Asian characters count
// two columns, combining marks none). The table is written a row at a time,
// never held whole, and cells can be cut to a bounded width first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::term {

/// Returns the number of terminal columns `text` occupies; a byte that is
/// not UTF-8 counts as one replacement character.
std::size_t display_width(std::string_view text);

/// Returns `text` when it is at most `columns` wide (`columns` >= 2), else
/// its longest prefix that fits in `columns` - 1 columns followed by "…",
/// with a blank before the "…" where a wide character left a column over,
/// so the result is exactly `columns` wide. The cut falls between
/// characters: zero-width characters (combining marks) stay with the
/// character they follow and go with the one that no longer fits.
std::string cut_to_width(std::string_view text, std::size_t columns);

/// Receives the table's text piece by piece, in order; each piece is one or
/// more whole lines ending with a line break.
using TableSink = std::function<void(std::string_view)>;

/// Writes the table of `rows` (the header is an ordinary row) to `sink`:
/// the top rule, then each row line with the rule below it, as it is drawn.
/// Rows shorter than the widest are padded with empty cells.
void write_table(const std::vector<std::vector<std::string>>& rows, const TableSink& sink);

}  // namespace quill::term
