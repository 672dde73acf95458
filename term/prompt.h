// Terminal prompts: a single-choice list with type-to-filter and a yes/no
// question with a default. They are drawn inline on the terminal (not on
// standard output, which stays clean for scripts) and read keys in raw mode.
// Written here because no well-kept C++ library offers these two inline
// prompts; the logic lives in prompt_state.h, the terminal in
// platform/raw_terminal.h. Commands reach the prompts through the Prompter
// their context holds, so tests answer them with a ScriptedPrompter
// (term/testing/scripted_prompter.h). Prompts block and are shown from the
// main task only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace quill::term {

/// Why a prompt gave no answer; `message` is the text users see.
struct PromptError {
  std::string message;
};

inline constexpr std::string_view kPromptCanceled = "Operation was canceled by the user";
inline constexpr std::string_view kPromptInterrupted = "Operation was interrupted by the user";
inline constexpr std::string_view kPromptNotATty = "The input device is not a TTY";

/// A single-choice list prompt. Fields state their defaults.
struct SelectPrompt {
  std::string question;
  std::vector<std::string> labels;
  std::size_t start = 0;  ///< Option under the cursor at first.
  std::size_t page_size = 7;
  std::string help = "↑↓ to move, enter to select, type to filter";
};

/// Asks the user. Abstract so commands can be tested with scripted answers.
class Prompter {
 public:
  virtual ~Prompter() = default;
  /// Shows the list and returns the chosen label, or why there is none.
  virtual base::Expected<std::string, PromptError> select(const SelectPrompt& prompt) = 0;
  /// Asks a yes/no question; an empty answer means `default_answer`.
  virtual base::Expected<bool, PromptError> confirm(std::string_view question,
                                                    bool default_answer) = 0;
};

/// Returns the terminal's prompter, which the entry hands to the commands.
Prompter& prompter();

}  // namespace quill::term
