// A bordered text table, drawn as terminals show it: "+---+" rules above,
// between and below the rows, "| cell |" rows, every column as wide as its
// widest cell in terminal display width (wide East Asian characters count
// two columns, combining marks none).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quill {

/// Returns the number of terminal columns `text` occupies; a byte that is
/// not UTF-8 counts as one replacement character.
std::size_t display_width(std::string_view text);

/// Returns the lines of the table of `rows` (the header is an ordinary
/// row). Rows shorter than the widest are padded with empty cells.
std::vector<std::string> render_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace quill
