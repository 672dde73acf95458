// Display width and case folding of single code points, from tables that
// the build generates out of the Unicode Character Database. Every platform
// uses the same tables; nothing depends on the locale or the C library.
// Pure functions, thread-safe.
#pragma once

#include <string_view>

namespace quill::base {

/// Returns the columns a terminal gives `cp`: 0 for controls, combining
/// marks and zero-width characters, 2 for wide and fullwidth characters and
/// emoji shown as emoji, 1 for the rest (ambiguous width and unassigned
/// code points included).
int display_width(char32_t cp);

/// Returns the simple lowercase mapping of `cp`, or `cp` when it has none.
char32_t simple_lowercase(char32_t cp);

/// Returns the version of the Unicode data behind both, e.g. "15.0.0".
std::string_view unicode_version();

}  // namespace quill::base
