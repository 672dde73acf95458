// Shell completion scripts made from the grammar table: the commands, each
// command's options and the values the grammar lists for an argument. The
// package installs the bash, zsh and fish scripts; `quillctl completion`
// prints those and PowerShell's.
#pragma once

#include <string>
#include <string_view>

#include "cli/grammar.h"

namespace quill {

/// Returns the completion script for `shell`, ending with a line break.
std::string completion_script(Shell shell);

/// Returns a PowerShell expression for `text`: single-quoted (quotes
/// doubled), each character beyond ASCII written as its code, so the script
/// reads the same whatever code page the console decodes it with, and no
/// typographic quote (PowerShell takes those for quote marks) ends a string.
std::string powershell_quoted(std::string_view text);

}  // namespace quill
