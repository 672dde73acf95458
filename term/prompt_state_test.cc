#include "term/prompt_state.h"

#include <gtest/gtest.h>

namespace quill::term {
namespace {

// Decodes `input` as one burst of terminal bytes; a '|' marks a pause long
// enough for a pending lone ESC to count as the Esc key.
std::vector<Key> decode(std::string_view input) {
  KeyDecoder decoder;
  std::vector<Key> keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = input.find('|', start);
    decoder.feed(input.substr(start, bar - start), keys);
    if (bar == std::string_view::npos) break;
    decoder.timeout(keys);
    start = bar + 1;
  }
  return keys;
}

std::string describe(const std::vector<Key>& keys) {
  std::string out;
  for (const Key& key : keys) {
    if (!out.empty()) out += ' ';
    switch (key.kind) {
      case KeyKind::kUp:
        out += "Up";
        break;
      case KeyKind::kDown:
        out += "Down";
        break;
      case KeyKind::kEnter:
        out += "Enter";
        break;
      case KeyKind::kEscape:
        out += "Esc";
        break;
      case KeyKind::kInterrupt:
        out += "CtrlC";
        break;
      case KeyKind::kBackspace:
        out += "Bs";
        break;
      case KeyKind::kText:
        out += "'" + key.text + "'";
        break;
      case KeyKind::kOther:
        out += "?";
        break;
    }
  }
  return out;
}

TEST(KeyDecoderTest, DecodesTheKeysOfAPromptSession) {
  static const struct {
    std::string_view input;
    std::string_view keys;
  } cases[] = {
      {"\x1b[A\x1b[B\x1bOA\x1bOB", "Up Down Up Down"},
      {"\r\n", "Enter Enter"},
      {"\x03", "CtrlC"},
      {"\x7f\x08", "Bs Bs"},
      {"8v", "'8' 'v'"},
      {"\xc3\xa9\xe2\x98\x85", "'\xc3\xa9' '\xe2\x98\x85'"},
      // A lone ESC waits for the pause; with one it is Esc.
      {"\x1b", ""},
      {"\x1b|", "Esc"},
      {"\x1b|\x1b[B", "Esc Down"},
      // ESC followed by something that starts no sequence stood alone.
      {"\x1bx", "Esc 'x'"},
      {"\x1b\x1b|", "Esc Esc"},
      // Other sequences (right arrow, Delete, F5) and control bytes do nothing.
      {"\x1b[C\x1b[3~\x1b[15~\x01", "? ? ? ?"},
      {"\x1b[1;5A", "?"},
      // A sequence cut short by a pause is dropped, not taken as Esc.
      {"\x1b[|A", "'A'"},
      // Broken UTF-8 is dropped; the next character still counts.
      {"\xc3x\xff", "? 'x' ?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(decode(c.input)), c.keys) << c.input;
}

TEST(KeyDecoderTest, SequencesSplitAcrossReadsStillDecode) {
  KeyDecoder decoder;
  std::vector<Key> keys;
  for (char c : std::string_view("\x1b[B\xe2\x98\x85")) {
    decoder.feed(std::string_view(&c, 1), keys);
  }
  EXPECT_EQ(describe(keys), "Down '\xe2\x98\x85'");
  EXPECT_FALSE(decoder.waiting());
}

PromptOutcome press(SelectState& state, std::string_view input) {
  PromptOutcome outcome = PromptOutcome::kPending;
  for (const Key& key : decode(input)) {
    outcome = state.apply(key);
    if (outcome != PromptOutcome::kPending) break;
  }
  return outcome;
}

std::vector<std::string> numbered(int count) {
  std::vector<std::string> labels;
  for (int i = 0; i < count; ++i)
    labels.push_back("option " + std::to_string(i));
  return labels;
}

std::string window(const SelectState& state) {
  std::string out;
  for (std::size_t index : state.visible())
    out += std::to_string(index) + ",";
  return out;
}

TEST(SelectStateTest, CursorScrollsSevenRowsAndWraps) {
  static const struct {
    std::size_t start;
    std::string_view keys;
    std::string_view highlighted;
    std::string_view window;
  } cases[] = {
      {0, "", "option 0", "0,1,2,3,4,5,6,"},
      {0, "\x1b[B\x1b[B", "option 2", "0,1,2,3,4,5,6,"},
      {0, "\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B", "option 7", "1,2,3,4,5,6,7,"},
      {0, "\x1b[A", "option 9", "3,4,5,6,7,8,9,"},
      {9, "\x1b[B", "option 0", "0,1,2,3,4,5,6,"},
      // The start option is shown, at the top where the list allows.
      {1, "", "option 1", "0,1,2,3,4,5,6,"},
      {8, "", "option 8", "3,4,5,6,7,8,9,"},
      {8, "\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A", "option 2", "2,3,4,5,6,7,8,"},
      // A start beyond the list falls back to the first option.
      {42, "", "option 0", "0,1,2,3,4,5,6,"},
  };
  for (const auto& c : cases) {
    SelectState state(numbered(10), c.start, 7);
    EXPECT_EQ(press(state, c.keys), PromptOutcome::kPending);
    ASSERT_NE(state.highlighted(), nullptr);
    EXPECT_EQ(*state.highlighted(), c.highlighted) << c.start << " " << c.keys;
    EXPECT_EQ(window(state), c.window) << c.start << " " << c.keys;
  }
}

TEST(SelectStateTest, TypingFiltersCaseInsensitivelyBySubstring) {
  std::vector<std::string> tiers = {"2 vCPU / 3.5 GB RAM / 20 GB Storage",
                                    "4 vCPU / 7 GB RAM / 40 GB Storage",
                                    "8 vCPU / 14 GB RAM / 80 GB Storage"};
  static const struct {
    std::string_view typed;
    std::string_view window;
  } cases[] = {
      {"", "0,1,2,"},     {"8", "2,"},   {"8V", "2,"},  {"8 v", "2,"}, {"gb ram", "0,1,2,"},
      {"0 GB", "0,1,2,"}, {"3.5", "0,"}, {"cpu 7", ""}, {"vpu", ""},
  };
  for (const auto& c : cases) {
    SelectState state(tiers, 0, 7);
    press(state, c.typed);
    EXPECT_EQ(window(state), c.window) << c.typed;
  }
  SelectState state(tiers, 0, 7);
  press(state, "8v");
  EXPECT_EQ(press(state, "\r"), PromptOutcome::kAnswered);
  EXPECT_EQ(*state.highlighted(), tiers[2]);

  // Non-ASCII letters fold too; backspace removes a whole character.
  SelectState names({"  Ärger (a) [running]", "★ berg (b) [-]", "  Zoo (c) [init]"}, 0, 7);
  press(names, "\xc3\xa4");
  EXPECT_EQ(window(names), "0,");
  press(names,
        "\x7f"
        "RG");
  EXPECT_EQ(window(names), "0,1,");
}

TEST(SelectStateTest, CursorKeepsItsOptionWhileItMatches) {
  SelectState state({"alpha", "beta", "gamma", "metal"}, 2, 7);  // on gamma
  press(state, "a");                                             // all match
  EXPECT_EQ(*state.highlighted(), "gamma");
  press(state, "l");  // "al": alpha, metal
  EXPECT_EQ(*state.highlighted(), "alpha");
  press(state, "x");  // nothing matches: Enter does nothing
  EXPECT_EQ(state.highlighted(), nullptr);
  EXPECT_EQ(window(state), "");
  EXPECT_EQ(press(state, "\x1b[B\r"), PromptOutcome::kPending);
  EXPECT_EQ(press(state, "\x7f\x1b[B\r"), PromptOutcome::kAnswered);
  EXPECT_EQ(*state.highlighted(), "metal");
}

TEST(SelectStateTest, EscAndCtrlCEndThePrompt) {
  SelectState state(numbered(3), 0, 7);
  EXPECT_EQ(press(state, "\x1b|"), PromptOutcome::kCanceled);
  EXPECT_EQ(press(state, "\x03"), PromptOutcome::kInterrupted);
}

TEST(SelectFrameTest, ShowsQuestionRowsAndHelp) {
  SelectState state({"  a (1) [running]", "★ b (2) [-]"}, 1, 7);
  auto lines = select_frame("Select a cluster to switch to:", "help", state);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].style, LineStyle::kQuestion);
  EXPECT_EQ(lines[0].text, "Select a cluster to switch to:");
  EXPECT_EQ(lines[1].style, LineStyle::kOption);
  EXPECT_EQ(lines[2].style, LineStyle::kHighlighted);
  EXPECT_EQ(lines[2].text, "★ b (2) [-]");
  EXPECT_EQ(lines[3].style, LineStyle::kHelp);

  press(state, "zz");
  lines = select_frame("q", "help", state);
  EXPECT_EQ(lines[0].input, "zz");
  EXPECT_EQ(lines[1].style, LineStyle::kHint);
}

TEST(ConfirmStateTest, AcceptsYesNoAndTheDefault) {
  static const struct {
    std::string_view typed;
    bool default_answer;
    bool answer;
  } cases[] = {
      {"y", false, true},  {"YES", false, true}, {"Yes", false, true}, {"n", true, false},
      {"No", true, false}, {"", false, false},   {"", true, true},     {" y ", false, true},
  };
  for (const auto& c : cases) {
    ConfirmState state(c.default_answer);
    PromptOutcome outcome = PromptOutcome::kPending;
    for (const Key& key : decode(std::string(c.typed) + "\r"))
      outcome = state.apply(key);
    EXPECT_EQ(outcome, PromptOutcome::kAnswered) << c.typed;
    EXPECT_EQ(state.answer(), c.answer) << c.typed;
  }
}

TEST(ConfirmStateTest, OtherAnswersAreRefusedAndAskedAgain) {
  ConfirmState state(false);
  for (const Key& key : decode("yep\r"))
    EXPECT_EQ(state.apply(key), PromptOutcome::kPending);
  EXPECT_TRUE(state.refused());
  EXPECT_EQ(state.input(), "");
  auto lines = confirm_frame("Are you sure?", state);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Are you sure? (y/N)");
  EXPECT_EQ(lines[1].text, kConfirmHint);

  // Backspace edits the answer before it is given.
  PromptOutcome outcome = PromptOutcome::kPending;
  for (const Key& key : decode("nx\x7f\r"))
    outcome = state.apply(key);
  EXPECT_EQ(outcome, PromptOutcome::kAnswered);
  EXPECT_FALSE(state.answer());
  EXPECT_FALSE(state.refused());

  ConfirmState esc(true);
  EXPECT_EQ(esc.apply({KeyKind::kEscape, {}}), PromptOutcome::kCanceled);
  EXPECT_EQ(esc.apply({KeyKind::kInterrupt, {}}), PromptOutcome::kInterrupted);
  EXPECT_EQ(confirm_frame("Sure?", esc)[0].text, "Sure? (Y/n)");
}

TEST(FitWidthTest, FitsWideCharactersByColumns) {
  EXPECT_EQ(fit_width("日本語", 5), "日本");
  EXPECT_EQ(fit_width("abc", 10), "abc");
}

}  // namespace
}  // namespace quill::term
