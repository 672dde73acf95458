// A prompter that answers from a script, for running commands that ask the
// user in-process. Test support: linked into the unit tests only, never
// into quillctl.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "term/prompt.h"

namespace quill::term {

/// Answers prompts from a script, in order, and records what was asked. A
/// prompt without a fitting scripted answer, or a select answer that is not
/// one of the offered labels, throws std::logic_error (a broken test).
class ScriptedPrompter : public Prompter {
 public:
  /// One scripted answer: a label for select, a bool for confirm, or a failure.
  using Answer = std::variant<std::string, bool, PromptError>;

  ScriptedPrompter() = default;
  explicit ScriptedPrompter(std::vector<Answer> answers);

  /// Appends an answer to the script.
  void add(Answer answer) { answers_.push_back(std::move(answer)); }

  base::Expected<std::string, PromptError> select(const SelectPrompt& prompt) override;
  base::Expected<bool, PromptError> confirm(std::string_view question,
                                            bool default_answer) override;

  /// The list prompts shown so far.
  const std::vector<SelectPrompt>& selects() const { return selects_; }
  /// The yes/no questions asked so far, with their defaults.
  const std::vector<std::pair<std::string, bool>>& confirms() const { return confirms_; }
  /// True when every scripted answer was used.
  bool done() const { return answers_.empty(); }

 private:
  Answer next(std::string_view what);

  std::deque<Answer> answers_;
  std::vector<SelectPrompt> selects_;
  std::vector<std::pair<std::string, bool>> confirms_;
};

}  // namespace quill::term
