/*
 * Asks list and yes/no questions, either on the terminal or from answers scripted in advance.
 * TerminalPrompter builds a state object and hands it to run_prompt, which decodes bytes into
 * keys, applies them to the state and redraws through FrameWriter until an outcome ends the loop.
 * The answer is then read from the state. Callers reach the prompter in use through prompter(),
 * and ScopedPrompter swaps it for a while.
 */
#include "term/prompt.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "platform/raw_terminal.h"
#include "term/prompt_state.h"
#include "term/table.h"

namespace quill {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kRed = "\x1b[31m";

// An empty style means the text is written without any escape sequences.
struct Piece {
  std::string_view style;
  std::string text;
};

// Lines are cut to the terminal's width so none wraps: the redraw moves the
// cursor up by the number of lines it drew, which wrapping would falsify.
struct Drawn {
  std::string text;
  // Counts screen cells, not bytes, and leaves out the escape sequences, so cursor moves can be
  // computed from it.
  std::size_t width = 0;
};

Drawn draw_pieces(const std::vector<Piece>& pieces, std::size_t columns) {
  Drawn drawn;
  for (const auto& piece : pieces) {
    // Each piece gets what the earlier ones left: with 10 columns, "? " takes 2 and the question
    // may use 8. The subtraction is unsigned, so the total must never exceed `columns`.
    std::string_view fitted = fit_width(piece.text, columns - drawn.width);
    if (fitted.empty()) continue;
    drawn.width += display_width(fitted);
    if (piece.style.empty()) {
      drawn.text += fitted;
    } else {
      drawn.text += piece.style;
      drawn.text += fitted;
      drawn.text += kReset;
    }
  }
  return drawn;
}

Drawn draw_line(const FrameLine& line, std::size_t columns) {
  switch (line.style) {
    case LineStyle::kQuestion:
      return draw_pieces({{kGreen, "? "}, {kBold, line.text}, {{}, " " + line.input}}, columns);
    case LineStyle::kAnswered:
      return draw_pieces({{kGreen, "? "}, {kBold, line.text}, {{}, " "}, {kCyan, line.input}},
                         columns);
    // The "> " here and the two blanks of kOption are equally wide, so labels do not shift as the
    // highlight moves.
    case LineStyle::kHighlighted:
      return draw_pieces({{kCyan, "> " + line.text}}, columns);
    case LineStyle::kOption:
      return draw_pieces({{{}, "  " + line.text}}, columns);
    case LineStyle::kHelp:
      return draw_pieces({{kCyan, "[" + line.text + "]"}}, columns);
    case LineStyle::kHint:
      return draw_pieces({{kYellow, line.text}}, columns);
  }
  return {};
}

// Draws frames in place: every frame starts where the previous one started
// (the cursor is kept at the end of the question line) and clears the rest
// of the screen below it first.
class FrameWriter {
 public:
  explicit FrameWriter(RawTerminal& terminal) : terminal_(terminal) {}

  bool draw(const std::vector<FrameLine>& lines, std::string& error) {
    // One column stays free, so a full line does not reach the right margin: 80 gives 79. The
    // lower bound of 2 keeps at least one usable column even if the terminal reports 0.
    std::size_t columns = static_cast<std::size_t>(std::max(terminal_.columns(), 2)) - 1;
    std::string out = "\r\x1b[J";
    std::size_t first_width = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      Drawn drawn = draw_line(lines[i], columns);
      if (i == 0) first_width = drawn.width;
      if (i > 0) out += "\r\n";
      out += drawn.text;
    }
    // The cursor is on the last line now; after 5 lines it goes up 4. A single line must skip
    // this, since terminals take a count of 0 as 1. The same holds for the move right below.
    if (lines.size() > 1) out += "\x1b[" + std::to_string(lines.size() - 1) + "A";
    out += "\r";
    // Puts the cursor just behind the question and its typed input, on the line where the next
    // draw expects it.
    if (first_width > 0) out += "\x1b[" + std::to_string(first_width) + "C";
    return terminal_.write(out, error);
  }

  // Replaces the frame with the one line that stays on the screen.
  bool finish(std::string_view question, std::string_view result, bool failed, std::string& error) {
    // The same width rule as in draw, but the line ends with a line break, so later output starts
    // below it.
    std::size_t columns = static_cast<std::size_t>(std::max(terminal_.columns(), 2)) - 1;
    Drawn drawn = draw_pieces({{kGreen, "? "},
                               {kBold, std::string(question)},
                               {{}, " "},
                               {failed ? kRed : kCyan, std::string(result)}},
                              columns);
    return terminal_.write("\r\x1b[J" + drawn.text + "\r\n", error);
  }

 private:
  RawTerminal& terminal_;
};

PromptError io_error(const std::string& error) {
  return PromptError{"IO error: " + error};
}

// Runs one prompt on the terminal: draws `frame(state)`, feeds keys to
// `state` until it answers or fails, and leaves one summary line behind.
template <class State, class Frame, class Summary>
std::variant<State*, PromptError> run_prompt(State& state, std::string_view question, Frame frame,
                                             Summary summary) {
  // `opened` owns the terminal until this function returns, so it must outlive `terminal` and
  // `writer`, which only refer to it.
  auto opened = RawTerminal::open();
  if (auto* failure = std::get_if<TerminalOpenError>(&opened)) {
    if (failure->not_a_tty) return PromptError{std::string(kPromptNotATty)};
    return io_error(failure->error);
  }
  RawTerminal& terminal = *std::get<std::unique_ptr<RawTerminal>>(opened);
  FrameWriter writer(terminal);
  std::string error;
  if (!writer.draw(frame(state), error)) return io_error(error);

  KeyDecoder decoder;
  std::vector<Key> keys;
  for (;;) {
    std::string bytes;
    // An escape byte may be the Escape key or the start of a longer sequence. While the decoder is
    // undecided the read gets a short limit, and an empty result then tells it that nothing
    // followed.
    int timeout = decoder.waiting() ? kLoneEscapeDelayMs : -1;
    if (!terminal.read(timeout, bytes, error)) {
      // A separate string keeps the read's error from being overwritten by this write.
      std::string ignored;
      terminal.write("\r\n", ignored);
      return io_error(error);
    }
    keys.clear();
    if (bytes.empty()) {
      decoder.timeout(keys);
    } else {
      decoder.feed(bytes, keys);
    }
    // One read can bring several keys. They are applied in order and the frame is redrawn once
    // afterwards; keys behind the one that ends the prompt are dropped.
    for (const Key& key : keys) {
      switch (state.apply(key)) {
        case PromptOutcome::kPending:
          continue;
        case PromptOutcome::kAnswered:
          // A failed write turns an answer into an error, while the two cases below ignore it, so
          // that the cancel or interrupt is still what the caller sees.
          if (!writer.finish(question, summary(state), false, error)) return io_error(error);
          return &state;
        case PromptOutcome::kCanceled:
          writer.finish(question, "<canceled>", true, error);
          return PromptError{std::string(kPromptCanceled)};
        case PromptOutcome::kInterrupted:
          writer.finish(question, "<interrupted>", true, error);
          return PromptError{std::string(kPromptInterrupted)};
      }
    }
    if (!writer.draw(frame(state), error)) return io_error(error);
  }
}

class TerminalPrompter : public Prompter {
 public:
  std::variant<std::string, PromptError> select(const SelectPrompt& prompt) override {
    SelectState state(prompt.labels, prompt.start, prompt.page_size);
    auto result = run_prompt(
        state, prompt.question,
        [&](const SelectState& s) { return select_frame(prompt.question, prompt.help, s); },
        // The summary drops the label's leading blanks (list markers).
        [](const SelectState& s) {
          // Dereferenced unchecked, here and after the prompt: the state may answer only while a
          // label is highlighted.
          std::string_view label = *s.highlighted();
          // "  * a" becomes "* a". For a label of blanks only, the search gives npos, which the
          // min turns into the length, so substr returns an empty string instead of throwing.
          return std::string(label.substr(std::min(label.find_first_not_of(' '), label.size())));
        });
    if (auto* error = std::get_if<PromptError>(&result)) return std::move(*error);
    // Returns the label unshortened, leading blanks included, so it equals an entry of
    // prompt.labels.
    return *state.highlighted();
  }

  std::variant<bool, PromptError> confirm(std::string_view question, bool default_answer) override {
    ConfirmState state(default_answer);
    auto result = run_prompt(
        state, question, [&](const ConfirmState& s) { return confirm_frame(question, s); },
        [](const ConfirmState& s) { return std::string(s.answer() ? "Yes" : "No"); });
    if (auto* error = std::get_if<PromptError>(&result)) return std::move(*error);
    return state.answer();
  }
};

TerminalPrompter terminal_prompter;
Prompter* current = &terminal_prompter;

}  // namespace

Prompter& prompter() {
  return *current;
}

// As each scope restores what it found, nested ones must end in reverse order.
ScopedPrompter::ScopedPrompter(Prompter& prompter) : previous_(current) {
  current = &prompter;
}
ScopedPrompter::~ScopedPrompter() {
  current = previous_;
}

ScriptedPrompter::ScriptedPrompter(std::vector<Answer> answers)
    : answers_(answers.begin(), answers.end()) {}

ScriptedPrompter::Answer ScriptedPrompter::next(std::string_view what) {
  // Mistakes in the script throw logic_error, which keeps them apart from a PromptError that was
  // scripted on purpose.
  if (answers_.empty()) throw std::logic_error("no scripted answer left for " + std::string(what));
  Answer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::variant<std::string, PromptError> ScriptedPrompter::select(const SelectPrompt& prompt) {
  // Recorded before the answer is taken, so a prompt that runs out of answers still shows up in
  // the record.
  selects_.push_back(prompt);
  Answer answer = next("select: " + prompt.question);
  if (auto* error = std::get_if<PromptError>(&answer)) return std::move(*error);
  auto* label = std::get_if<std::string>(&answer);
  if (label == nullptr) throw std::logic_error("a yes/no answer was scripted for a list prompt");
  // The match is exact, so a scripted label needs the same leading blanks as the offered one.
  if (std::find(prompt.labels.begin(), prompt.labels.end(), *label) == prompt.labels.end()) {
    throw std::logic_error("scripted answer is not an offered label: " + *label);
  }
  return std::move(*label);
}

std::variant<bool, PromptError> ScriptedPrompter::confirm(std::string_view question,
                                                          bool default_answer) {
  confirms_.emplace_back(std::string(question), default_answer);
  Answer answer = next("confirm: " + std::string(question));
  if (auto* error = std::get_if<PromptError>(&answer)) return std::move(*error);
  auto* yes = std::get_if<bool>(&answer);
  if (yes == nullptr) throw std::logic_error("a label was scripted for a yes/no prompt");
  return *yes;
}

}  // namespace quill
