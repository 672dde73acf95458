// The logic of the terminal prompts without the terminal: decoding key
// presses from input bytes, the list prompt's filter, cursor and scrolling,
// the yes/no prompt's answer rules, and the lines each frame shows. All of
// it is pure, so tests drive it with scripted key streams; the terminal
// prompter only moves bytes between it and the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::term {

/// A key press as the prompts see it.
enum class KeyKind { kUp, kDown, kEnter, kEscape, kInterrupt, kBackspace, kText, kOther };

struct Key {
  KeyKind kind;
  std::string text;  ///< One UTF-8 character, for kText.
};

/// How long a lone ESC byte waits for the rest of a sequence before it
/// counts as the Esc key.
inline constexpr int kLoneEscapeDelayMs = 50;

/// Turns terminal input bytes into keys. Arrow keys arrive as escape
/// sequences ("ESC [ A", "ESC O A"); a lone ESC is the Esc key only once no
/// sequence byte followed it within kLoneEscapeDelayMs, which the caller
/// reports with timeout().
class KeyDecoder {
 public:
  /// Feeds input bytes; appends the keys they complete to `keys`.
  void feed(std::string_view bytes, std::vector<Key>& keys);
  /// Reports that no byte arrived within the delay while waiting() was true.
  void timeout(std::vector<Key>& keys);
  /// True while an escape sequence or a UTF-8 character is incomplete.
  bool waiting() const { return state_ != State::kGround; }

 private:
  enum class State { kGround, kEscape, kCsi, kSs3, kUtf8 };
  void feed_byte(unsigned char byte, std::vector<Key>& keys);

  State state_ = State::kGround;
  std::string pending_;     ///< Sequence parameters or partial UTF-8 bytes.
  std::size_t needed_ = 0;  ///< Total length of the UTF-8 character in pending_.
};

/// What a key did to a prompt.
enum class PromptOutcome { kPending, kAnswered, kCanceled, kInterrupted };

/// The single-choice list: options filtered by the typed text (case-
/// insensitive substring, blanks ignored on both sides), a cursor that wraps
/// around, and a window of `page_size` rows that scrolls to keep the cursor
/// visible.
class SelectState {
 public:
  SelectState(std::vector<std::string> labels, std::size_t start, std::size_t page_size);

  /// Applies one key. Enter answers only while some option matches.
  PromptOutcome apply(const Key& key);

  /// The typed filter text.
  const std::string& filter() const { return filter_; }
  /// The label under the cursor; nullptr when nothing matches the filter.
  const std::string* highlighted() const;
  /// Indices (into the labels) of the rows shown now, top to bottom.
  std::vector<std::size_t> visible() const;
  /// The label at `index`.
  const std::string& label(std::size_t index) const { return labels_[index]; }

 private:
  void refilter();
  void fit_window();

  std::vector<std::string> labels_;
  std::vector<std::string> folded_;   ///< Labels in case-folded form.
  std::vector<std::size_t> matches_;  ///< Indices of labels matching the filter.
  std::size_t cursor_ = 0;            ///< Position in matches_.
  std::size_t offset_ = 0;            ///< First visible position in matches_.
  std::size_t page_size_;
  std::string filter_;
};

/// The yes/no question: "y", "yes", "n", "no" in any letter case; an empty
/// answer takes the default; anything else is refused and asked again.
class ConfirmState {
 public:
  explicit ConfirmState(bool default_answer) : default_(default_answer) {}

  /// Applies one key.
  PromptOutcome apply(const Key& key);

  /// The answer, once apply() returned kAnswered.
  bool answer() const { return answer_; }
  /// The text typed so far.
  const std::string& input() const { return input_; }
  /// True after an answer was refused, until the next one is given.
  bool refused() const { return refused_; }
  /// The default answer.
  bool default_answer() const { return default_; }

 private:
  bool default_;
  bool answer_ = false;
  bool refused_ = false;
  std::string input_;
};

/// How a line of a frame is drawn.
enum class LineStyle { kQuestion, kHighlighted, kOption, kHelp, kHint, kAnswered };

/// One line of a frame. For kQuestion and kAnswered, `text` is the question
/// and `input` what follows it (filter, typed answer or final answer).
struct FrameLine {
  LineStyle style;
  std::string text;
  std::string input;
};

/// The hint shown under a yes/no question after a refused answer.
inline constexpr std::string_view kConfirmHint = "Please type y or n, then press Enter";

/// The lines of the list prompt as it stands.
std::vector<FrameLine> select_frame(std::string_view question, std::string_view help,
                                    const SelectState& state);

/// The lines of the yes/no prompt as it stands.
std::vector<FrameLine> confirm_frame(std::string_view question, const ConfirmState& state);

/// Returns `text` lower-cased code point by code point (for filtering).
std::string fold_case(std::string_view text);

/// Returns the longest prefix of `text` that fits in `columns` terminal
/// columns (see display_width() in term/table.h).
std::string_view fit_width(std::string_view text, std::size_t columns);

}  // namespace quill::term
