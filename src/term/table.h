// A bordered text table, drawn as terminals show it: "+---+" rules above,
// between and below the rows, "| cell |" rows, every column as wide as its
// widest cell in terminal display width (wide East Asian characters count
// two columns, combining marks none; see display_width in prompt_state.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quill {

/// Returns the lines of the table of `rows` (the header is an ordinary
/// row). Rows shorter than the widest are padded with empty cells.
std::vector<std::string> render_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace quill
