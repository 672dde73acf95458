#include "term/prompt_state.h"

#include <algorithm>

#include "base/text_forms.h"
#include "base/unicode.h"

namespace quill::term {
namespace {

constexpr unsigned char kEsc = 0x1b;

// Length of the UTF-8 character a lead byte starts; 0 for bytes that cannot
// start one.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

void pop_last_character(std::string& text) {
  while (!text.empty()) {
    unsigned char last = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((last & 0xc0) != 0x80) break;  // stop after the lead byte
  }
}

// The form in which labels and the typed filter are compared: case-folded,
// blanks removed, so "8v" finds "8 vCPU / 14 GB RAM / 80 GB Storage" just as
// "8 v" does.
std::string filter_key(std::string_view text) {
  std::string folded = fold_case(text);
  std::erase_if(folded, [](char c) { return c == ' ' || c == '\t'; });
  return folded;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<Key>& keys) {
  for (char c : bytes)
    feed_byte(static_cast<unsigned char>(c), keys);
}

void KeyDecoder::timeout(std::vector<Key>& keys) {
  // Only a lone ESC becomes a key; a sequence cut short is dropped.
  if (state_ == State::kEscape) keys.push_back({KeyKind::kEscape, {}});
  state_ = State::kGround;
  pending_.clear();
}

void KeyDecoder::feed_byte(unsigned char byte, std::vector<Key>& keys) {
  switch (state_) {
    case State::kGround:
      break;
    case State::kEscape:
      if (byte == '[') {
        state_ = State::kCsi;
        return;
      }
      if (byte == 'O') {
        state_ = State::kSs3;
        return;
      }
      // Anything else means the ESC stood alone; the byte is a key of its own.
      keys.push_back({KeyKind::kEscape, {}});
      state_ = State::kGround;
      break;
    case State::kCsi:
      if (byte >= 0x20 && byte <= 0x3f) {  // parameter and intermediate bytes
        pending_ += static_cast<char>(byte);
        return;
      }
      state_ = State::kGround;
      if (byte >= 0x40 && byte <= 0x7e) {  // final byte
        bool plain = pending_.empty();
        pending_.clear();
        if (plain && byte == 'A') {
          keys.push_back({KeyKind::kUp, {}});
        } else if (plain && byte == 'B') {
          keys.push_back({KeyKind::kDown, {}});
        } else {
          keys.push_back({KeyKind::kOther, {}});
        }
        return;
      }
      pending_.clear();
      keys.push_back({KeyKind::kOther, {}});
      break;  // a control byte broke the sequence: it counts on its own
    case State::kSs3:
      state_ = State::kGround;
      if (byte == 'A') {
        keys.push_back({KeyKind::kUp, {}});
      } else if (byte == 'B') {
        keys.push_back({KeyKind::kDown, {}});
      } else {
        keys.push_back({KeyKind::kOther, {}});
      }
      return;
    case State::kUtf8:
      if ((byte & 0xc0) == 0x80) {
        pending_ += static_cast<char>(byte);
        if (pending_.size() == needed_) {
          std::string text = std::move(pending_);
          pending_.clear();
          state_ = State::kGround;
          keys.push_back(base::is_valid_utf8(text) ? Key{KeyKind::kText, std::move(text)}
                                                   : Key{KeyKind::kOther, {}});
        }
        return;
      }
      pending_.clear();
      state_ = State::kGround;
      keys.push_back({KeyKind::kOther, {}});
      break;  // the broken character is dropped; this byte starts afresh
  }

  // Ground state.
  if (byte == kEsc) {
    state_ = State::kEscape;
  } else if (byte == 0x03) {
    keys.push_back({KeyKind::kInterrupt, {}});
  } else if (byte == '\r' || byte == '\n') {
    keys.push_back({KeyKind::kEnter, {}});
  } else if (byte == 0x7f || byte == 0x08) {
    keys.push_back({KeyKind::kBackspace, {}});
  } else if (byte >= 0x20 && byte < 0x7f) {
    keys.push_back({KeyKind::kText, std::string(1, static_cast<char>(byte))});
  } else if (std::size_t length = utf8_length(byte)) {
    state_ = State::kUtf8;
    needed_ = length;
    pending_.assign(1, static_cast<char>(byte));
  } else {
    keys.push_back({KeyKind::kOther, {}});
  }
}

SelectState::SelectState(std::vector<std::string> labels, std::size_t start, std::size_t page_size)
    : labels_(std::move(labels)), page_size_(std::max<std::size_t>(page_size, 1)) {
  for (const auto& label : labels_)
    folded_.push_back(filter_key(label));
  refilter();
  if (start < matches_.size()) cursor_ = start;
  // A start beyond the first page is shown at the top of the window, where
  // the list allows; within the first page nothing scrolls.
  offset_ = cursor_ < page_size_ ? 0 : cursor_;
  fit_window();
}

void SelectState::refilter() {
  std::string needle = filter_key(filter_);
  matches_.clear();
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (folded_[i].find(needle) != std::string::npos) matches_.push_back(i);
  }
}

void SelectState::fit_window() {
  std::size_t count = matches_.size();
  if (count <= page_size_) {
    offset_ = 0;
    return;
  }
  offset_ = std::min(offset_, count - page_size_);
  if (cursor_ < offset_) {
    offset_ = cursor_;
  } else if (cursor_ >= offset_ + page_size_) {
    offset_ = cursor_ - page_size_ + 1;
  }
}

PromptOutcome SelectState::apply(const Key& key) {
  switch (key.kind) {
    case KeyKind::kEscape:
      return PromptOutcome::kCanceled;
    case KeyKind::kInterrupt:
      return PromptOutcome::kInterrupted;
    case KeyKind::kEnter:
      return matches_.empty() ? PromptOutcome::kPending : PromptOutcome::kAnswered;
    case KeyKind::kUp:
      if (!matches_.empty()) cursor_ = cursor_ == 0 ? matches_.size() - 1 : cursor_ - 1;
      break;
    case KeyKind::kDown:
      if (!matches_.empty()) cursor_ = cursor_ + 1 == matches_.size() ? 0 : cursor_ + 1;
      break;
    case KeyKind::kText:
    case KeyKind::kBackspace: {
      if (key.kind == KeyKind::kText) {
        filter_ += key.text;
      } else if (filter_.empty()) {
        break;
      } else {
        pop_last_character(filter_);
      }
      // The cursor stays on its option while that option still matches.
      std::optional<std::size_t> kept;
      if (!matches_.empty()) kept = matches_[cursor_];
      refilter();
      auto found = kept ? std::find(matches_.begin(), matches_.end(), *kept) : matches_.end();
      cursor_ = found == matches_.end() ? 0 : static_cast<std::size_t>(found - matches_.begin());
      break;
    }
    case KeyKind::kOther:
      break;
  }
  fit_window();
  return PromptOutcome::kPending;
}

const std::string* SelectState::highlighted() const {
  if (matches_.empty()) return nullptr;
  return &labels_[matches_[cursor_]];
}

std::vector<std::size_t> SelectState::visible() const {
  std::size_t end = std::min(matches_.size(), offset_ + page_size_);
  return {matches_.begin() + static_cast<std::ptrdiff_t>(offset_),
          matches_.begin() + static_cast<std::ptrdiff_t>(end)};
}

PromptOutcome ConfirmState::apply(const Key& key) {
  switch (key.kind) {
    case KeyKind::kEscape:
      return PromptOutcome::kCanceled;
    case KeyKind::kInterrupt:
      return PromptOutcome::kInterrupted;
    case KeyKind::kText:
      input_ += key.text;
      return PromptOutcome::kPending;
    case KeyKind::kBackspace:
      pop_last_character(input_);
      return PromptOutcome::kPending;
    case KeyKind::kEnter: {
      std::string answer = base::ascii_lowercase(base::trim_blanks(input_));
      input_.clear();
      if (answer.empty()) {
        answer_ = default_;
      } else if (answer == "y" || answer == "yes") {
        answer_ = true;
      } else if (answer == "n" || answer == "no") {
        answer_ = false;
      } else {
        refused_ = true;
        return PromptOutcome::kPending;
      }
      refused_ = false;
      return PromptOutcome::kAnswered;
    }
    default:
      return PromptOutcome::kPending;
  }
}

std::vector<FrameLine> select_frame(std::string_view question, std::string_view help,
                                    const SelectState& state) {
  std::vector<FrameLine> lines;
  lines.push_back({LineStyle::kQuestion, std::string(question), state.filter()});
  const std::string* highlighted = state.highlighted();
  auto rows = state.visible();
  if (rows.empty()) lines.push_back({LineStyle::kHint, "No matching options", {}});
  for (std::size_t index : rows) {
    const std::string& label = state.label(index);
    bool current = highlighted != nullptr && &label == highlighted;
    lines.push_back({current ? LineStyle::kHighlighted : LineStyle::kOption, label, {}});
  }
  lines.push_back({LineStyle::kHelp, std::string(help), {}});
  return lines;
}

std::vector<FrameLine> confirm_frame(std::string_view question, const ConfirmState& state) {
  std::vector<FrameLine> lines;
  std::string text(question);
  text += state.default_answer() ? " (Y/n)" : " (y/N)";
  lines.push_back({LineStyle::kQuestion, std::move(text), state.input()});
  if (state.refused()) lines.push_back({LineStyle::kHint, std::string(kConfirmHint), {}});
  return lines;
}

std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = base::decode_utf8(text, pos);
    if (!cp) continue;
    base::append_utf8(out, base::simple_lowercase(*cp));
  }
  return out;
}

namespace {

std::size_t char_width(std::optional<char32_t> cp) {
  if (!cp) return 1;  // shown as U+FFFD
  return static_cast<std::size_t>(base::display_width(*cp));
}

}  // namespace

std::string_view fit_width(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    std::size_t width = char_width(base::decode_utf8(text, next));
    if (used + width > columns) break;
    used += width;
    pos = next;
  }
  return text.substr(0, pos);
}

}  // namespace quill::term
