// Shell completion scripts made from the grammar table: the commands, each
// command's options and the values the grammar lists for an argument. The
// package installs the bash, zsh and fish scripts; `quillctl completion`
// prints any of them.
#pragma once

#include <string>

#include "cli/grammar.h"

namespace quill {

/// Returns the completion script for `shell`, ending with a line break.
std::string completion_script(Shell shell);

}  // namespace quill
