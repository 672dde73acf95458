#include "term/prompt.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/raw_terminal.h"
#include "term/prompt_state.h"
#include "term/table.h"

namespace quill::term {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kRed = "\x1b[31m";

struct Piece {
  std::string_view style;
  std::string text;
};

// Colour and bold only where the user did not turn them off: NO_COLOR set
// to anything non-empty, or a terminal that declares itself dumb.
bool styled() {
  static const bool value = [] {
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    if (no_color != nullptr && *no_color != '\0') return false;
    return term == nullptr || std::string_view(term) != "dumb";
  }();
  return value;
}

// Option lines are cut to the terminal's width; the question wraps onto as
// many rows as it needs, so its answer hint stays visible. Either way the
// writer knows every row it drew: the redraw moves the cursor by them, which
// the terminal's own wrapping would falsify.
struct Drawn {
  std::string text;
  std::size_t width = 0;
};

void append_piece(Drawn& row, std::string_view style, std::string_view text) {
  row.width += display_width(text);
  if (style.empty() || !styled()) {
    row.text += text;
  } else {
    row.text += style;
    row.text += text;
    row.text += kReset;
  }
}

Drawn draw_pieces(const std::vector<Piece>& pieces, std::size_t columns) {
  Drawn drawn;
  for (const auto& piece : pieces) {
    std::string_view fitted = fit_width(piece.text, columns - drawn.width);
    if (fitted.empty()) continue;
    append_piece(drawn, piece.style, fitted);
  }
  return drawn;
}

std::vector<Drawn> wrap_pieces(const std::vector<Piece>& pieces, std::size_t columns) {
  std::vector<Drawn> rows(1);
  for (const auto& piece : pieces) {
    std::string_view rest = piece.text;
    while (!rest.empty()) {
      std::string_view fitted = fit_width(rest, columns - rows.back().width);
      if (fitted.size() < rest.size()) {
        // Break after the last blank that fits, unless that leaves nothing.
        std::size_t blank = fitted.rfind(' ');
        if (blank != std::string_view::npos && blank > 0) {
          fitted = fitted.substr(0, blank + 1);
        } else if (rows.back().width > 0) {
          fitted = {};
        }
      }
      if (fitted.empty() && rows.back().width == 0) {
        // Not even one character fits an empty row: give up on the rest.
        rest = {};
        break;
      }
      if (!fitted.empty()) append_piece(rows.back(), piece.style, fitted);
      rest.remove_prefix(fitted.size());
      if (!rest.empty()) rows.emplace_back();
    }
  }
  return rows;
}

std::vector<Drawn> draw_line(const FrameLine& line, std::size_t columns) {
  switch (line.style) {
    case LineStyle::kQuestion:
      return wrap_pieces({{kGreen, "? "}, {kBold, line.text}, {{}, " " + line.input}}, columns);
    case LineStyle::kAnswered:
      return wrap_pieces({{kGreen, "? "}, {kBold, line.text}, {{}, " "}, {kCyan, line.input}},
                         columns);
    case LineStyle::kHighlighted:
      return {draw_pieces({{kCyan, "> " + line.text}}, columns)};
    case LineStyle::kOption:
      return {draw_pieces({{{}, "  " + line.text}}, columns)};
    case LineStyle::kHelp:
      return {draw_pieces({{kCyan, "[" + line.text + "]"}}, columns)};
    case LineStyle::kHint:
      return {draw_pieces({{kYellow, line.text}}, columns)};
  }
  return {};
}

// Draws frames in place: every frame starts where the previous one started
// (the cursor is kept at the end of the question, `rows_above_` rows below
// the frame's first row) and clears the rest of the screen below it first.
class FrameWriter {
 public:
  explicit FrameWriter(platform::RawTerminal& terminal) : terminal_(terminal) {}

  base::Expected<void, platform::TerminalIoError> draw(const std::vector<FrameLine>& lines) {
    std::size_t columns = static_cast<std::size_t>(std::max(terminal_.columns(), 2)) - 1;
    std::string out = back_to_start();
    std::size_t total_rows = 0, question_rows = 0, question_width = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      for (const Drawn& row : draw_line(lines[i], columns)) {
        if (total_rows > 0) out += "\r\n";
        out += row.text;
        ++total_rows;
        if (i == 0) {
          ++question_rows;
          question_width = row.width;
        }
      }
    }
    if (total_rows > question_rows) {
      out += "\x1b[" + std::to_string(total_rows - question_rows) + "A";
    }
    out += "\r";
    if (question_width > 0) out += "\x1b[" + std::to_string(question_width) + "C";
    rows_above_ = question_rows > 0 ? question_rows - 1 : 0;
    return terminal_.write(out);
  }

  // Replaces the frame with the lines that stay on the screen.
  base::Expected<void, platform::TerminalIoError> finish(std::string_view question,
                                                         std::string_view result, bool failed) {
    std::size_t columns = static_cast<std::size_t>(std::max(terminal_.columns(), 2)) - 1;
    std::string out = back_to_start();
    for (const Drawn& row : wrap_pieces({{kGreen, "? "},
                                         {kBold, std::string(question)},
                                         {{}, " "},
                                         {failed ? kRed : kCyan, std::string(result)}},
                                        columns)) {
      out += row.text + "\r\n";
    }
    rows_above_ = 0;
    return terminal_.write(out);
  }

 private:
  // Moves to the frame's first row and clears everything from there down.
  std::string back_to_start() const {
    std::string out;
    if (rows_above_ > 0) out += "\x1b[" + std::to_string(rows_above_) + "A";
    return out + "\r\x1b[J";
  }

  platform::RawTerminal& terminal_;
  std::size_t rows_above_ = 0;
};

PromptError io_error(std::string_view cause) {
  return PromptError{"IO error: " + std::string(cause)};
}

// Runs one prompt on the terminal: draws `frame(state)`, feeds keys to
// `state` until it answers or fails, and leaves one summary line behind.
template <class State, class Frame, class Summary>
base::Expected<State*, PromptError> run_prompt(State& state, std::string_view question, Frame frame,
                                               Summary summary) {
  auto opened = platform::RawTerminal::open();
  if (!opened) {
    if (opened.error().not_a_tty) return PromptError{std::string(kPromptNotATty)};
    return io_error(opened.error().message);
  }
  platform::RawTerminal& terminal = **opened;
  FrameWriter writer(terminal);
  if (auto drawn = writer.draw(frame(state)); !drawn) return io_error(drawn.error().message);

  KeyDecoder decoder;
  std::vector<Key> keys;
  for (;;) {
    int timeout = decoder.waiting() ? kLoneEscapeDelayMs : -1;
    auto bytes = terminal.read(timeout);
    if (!bytes) {
      (void)terminal.write("\r\n");
      return io_error(bytes.error().message);
    }
    keys.clear();
    if (bytes->empty()) {
      decoder.timeout(keys);
    } else {
      decoder.feed(*bytes, keys);
    }
    for (const Key& key : keys) {
      switch (state.apply(key)) {
        case PromptOutcome::kPending:
          continue;
        case PromptOutcome::kAnswered:
          if (auto shown = writer.finish(question, summary(state), false); !shown) {
            return io_error(shown.error().message);
          }
          return &state;
        case PromptOutcome::kCanceled:
          (void)writer.finish(question, "<canceled>", true);
          return PromptError{std::string(kPromptCanceled)};
        case PromptOutcome::kInterrupted:
          (void)writer.finish(question, "<interrupted>", true);
          return PromptError{std::string(kPromptInterrupted)};
      }
    }
    if (auto drawn = writer.draw(frame(state)); !drawn) return io_error(drawn.error().message);
  }
}

class TerminalPrompter : public Prompter {
 public:
  base::Expected<std::string, PromptError> select(const SelectPrompt& prompt) override {
    SelectState state(prompt.labels, prompt.start, prompt.page_size);
    auto result = run_prompt(
        state, prompt.question,
        [&](const SelectState& s) { return select_frame(prompt.question, prompt.help, s); },
        // The summary drops the label's leading blanks (list markers).
        [](const SelectState& s) {
          std::string_view label = *s.highlighted();
          return std::string(label.substr(std::min(label.find_first_not_of(' '), label.size())));
        });
    if (!result) return std::move(result).error();
    return *state.highlighted();
  }

  base::Expected<bool, PromptError> confirm(std::string_view question,
                                            bool default_answer) override {
    ConfirmState state(default_answer);
    auto result = run_prompt(
        state, question, [&](const ConfirmState& s) { return confirm_frame(question, s); },
        [](const ConfirmState& s) { return std::string(s.answer() ? "Yes" : "No"); });
    if (!result) return std::move(result).error();
    return state.answer();
  }
};

TerminalPrompter terminal_prompter;

}  // namespace

Prompter& prompter() {
  return terminal_prompter;
}

}  // namespace quill::term
