#include "term/testing/scripted_prompter.h"

#include <algorithm>
#include <stdexcept>

namespace quill::term {

ScriptedPrompter::ScriptedPrompter(std::vector<Answer> answers)
    : answers_(answers.begin(), answers.end()) {}

ScriptedPrompter::Answer ScriptedPrompter::next(std::string_view what) {
  if (answers_.empty()) throw std::logic_error("no scripted answer left for " + std::string(what));
  Answer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

base::Expected<std::string, PromptError> ScriptedPrompter::select(const SelectPrompt& prompt) {
  selects_.push_back(prompt);
  Answer answer = next("select: " + prompt.question);
  if (auto* error = std::get_if<PromptError>(&answer)) return std::move(*error);
  auto* label = std::get_if<std::string>(&answer);
  if (label == nullptr) throw std::logic_error("a yes/no answer was scripted for a list prompt");
  if (std::find(prompt.labels.begin(), prompt.labels.end(), *label) == prompt.labels.end()) {
    throw std::logic_error("scripted answer is not an offered label: " + *label);
  }
  return std::move(*label);
}

base::Expected<bool, PromptError> ScriptedPrompter::confirm(std::string_view question,
                                                            bool default_answer) {
  confirms_.emplace_back(std::string(question), default_answer);
  Answer answer = next("confirm: " + std::string(question));
  if (auto* error = std::get_if<PromptError>(&answer)) return std::move(*error);
  auto* yes = std::get_if<bool>(&answer);
  if (yes == nullptr) throw std::logic_error("a label was scripted for a yes/no prompt");
  return *yes;
}

}  // namespace quill::term
