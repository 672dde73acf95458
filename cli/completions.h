// Shell completion scripts made from the grammar table: the commands, each
// command's options and the values the grammar lists for an argument. The
// package installs the bash, zsh and fish scripts; `quillctl completion`
// prints those and PowerShell's.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.h"

namespace quill::cli {

/// One word a completer may put in place of the word being completed.
struct Candidate {
  enum class Kind { kCommand, kOption, kValue };
  std::string text;
  Kind kind = Kind::kValue;
  std::string tip;  ///< What it is, for shells that show it; never empty.
};

/// What may stand in place of the word being completed.
struct Completion {
  std::vector<Candidate> candidates;
  /// The command line of its own that begins at this word (an index into the
  /// words, where the one being completed is words.size()), as after
  /// `run NAME --`: the shell completes it as it completes any command.
  std::optional<std::size_t> nested;
};

/// Returns what the grammar allows in place of `current` (the word being
/// completed, as typed so far) after `words` (the words before it, the
/// program's name first). Candidates start with `current`, ASCII letter
/// case aside.
Completion complete_words(std::span<const std::string> words, std::string_view current);

/// The words of a PowerShell command line as PowerShell passes them to a
/// program: blanks separate them outside quotes, '…' is literal ('' a
/// quote), "…" and the backtick escape. `starts` holds each word's first
/// byte in the line; the last word is the one at the end of the line (empty
/// when the line ends in a blank).
struct LineWords {
  std::vector<std::string> words;
  std::vector<std::size_t> starts;
};
LineWords split_powershell_line(std::string_view line);

/// The answer of `quillctl __complete powershell` to `line`, the command line
/// typed up to the cursor: one line per candidate, "TEXT<TAB>KIND<TAB>TIP"
/// (KIND a CompletionResultType name; TEXT and TIP in ASCII, other
/// characters and backslashes written as .NET regular expressions escape
/// them), or the one line "OFFSET<TAB>Nested" where a command line of its own
/// begins OFFSET UTF-16 units into `line`.
std::string powershell_candidates(std::string_view line);

/// Returns the completion script for `shell`, ending with a line break.
std::string completion_script(Shell shell);

/// Returns a PowerShell expression for `text`: single-quoted (quotes
/// doubled), each character beyond ASCII written as its code, so the script
/// reads the same whatever code page the console decodes it with, and no
/// typographic quote (PowerShell takes those for quote marks) ends a string.
std::string powershell_quoted(std::string_view text);

}  // namespace quill::cli
