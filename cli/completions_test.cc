#include "cli/completions.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/grammar.h"

namespace quill::cli {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

std::string joined(const ArgRow& arg, std::string_view separator) {
  std::string out;
  for (std::string_view v : arg.possible_values)
    out += (out.empty() ? "" : std::string(separator)) + std::string(v);
  return out;
}

// Each script names every command, every option and every listed value of
// the grammar, in its own syntax.
TEST(CompletionsTest, EveryScriptCoversTheGrammar) {
  static const struct {
    Shell shell;
    std::string (*option)(const ArgRow&);
    std::string (*values)(const ArgRow&);
  } cases[] = {
      {Shell::kBash, [](const ArgRow& a) { return "--" + std::string(a.long_name) + " "; },
       [](const ArgRow& a) { return "-W \"" + joined(a, " ") + "\""; }},
      {Shell::kZsh, [](const ArgRow& a) { return "'--" + std::string(a.long_name); },
       [](const ArgRow& a) { return ":(" + joined(a, " ") + ")'"; }},
      {Shell::kFish, [](const ArgRow& a) { return " -l " + std::string(a.long_name); },
       [](const ArgRow& a) { return " -a '" + joined(a, " ") + "'"; }},
  };
  for (const auto& c : cases) {
    const std::string script = completion_script(c.shell);
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(script.back(), '\n');
    for (const CommandRow& command : command_table()) {
      if (command.hidden) {
        EXPECT_EQ(script.find(std::string(command.name)), std::string::npos) << command.name;
        continue;
      }
      EXPECT_NE(script.find(std::string(command.name)), std::string::npos) << command.name;
      for (const ArgRow& arg : command.args) {
        if (arg.kind != ArgKind::kPositional) {
          EXPECT_NE(script.find(c.option(arg)), std::string::npos) << script << c.option(arg);
        }
        if (!arg.possible_values.empty()) {
          EXPECT_NE(script.find(c.values(arg)), std::string::npos) << script << c.values(arg);
        }
      }
    }
  }
}

// The words before the one being completed, and that one (the last), of a
// line split at blanks.
Completion complete_line(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return complete_words(words, word);
}

std::vector<std::string> texts(const Completion& completion) {
  std::vector<std::string> out;
  for (const Candidate& c : completion.candidates)
    out.push_back(c.text);
  return out;
}

// What may follow a line is the grammar's to say: the word being completed
// is not yet typed, arguments count from the command's first, options that
// take a value swallow the next word, and run's COMMAND is a command line of
// its own (`nested` says where it begins).
TEST(CompletionsTest, CompleteWordsFollowsTheGrammar) {
  using V = std::vector<std::string>;
  V commands;
  for (const CommandRow& c : shown_commands())
    commands.emplace_back(c.name);
  commands.push_back("help");
  static const V kNone;
  const struct {
    std::string line;
    V expected;
    std::optional<std::size_t> nested = std::nullopt;
  } cases[] = {
      {"quillctl ", commands},
      {"quillctl cr", {"create"}},
      {"quillctl CR", {"create"}},
      {"quillctl -", {"-h", "--help", "-V", "--version"}},
      {"quillctl completion ", {"bash", "zsh", "fish", "powershell"}},
      {"quillctl completion po", {"powershell"}},
      {"quillctl completion bash ", kNone},
      {"quillctl completion -", {"-h", "--help"}},
      {"quillctl ps -o ", {"table", "json"}},
      {"quillctl ps --output j", {"json"}},
      {"quillctl ps --output=", {"--output=table", "--output=json"}},
      {"quillctl ps --output=j", {"--output=json"}},
      {"quillctl ps --output=json ", kNone},
      {"quillctl create -o json --ttl 4h --m", {"--merge"}},
      {"quillctl create --ttl ", kNone},
      {"quillctl delete --",
       {"--uuid", "--name", "--i-understand", "--ignore-not-found", "--help"}},
      {"quillctl prune --n", {"--name"}},
      {"quillctl prune -o ", {"table", "json"}},
      {"quillctl help comp", {"completion"}},
      {"quillctl help completion ", kNone},
      {"quillctl __complete ", kNone},
      {"quillctl unknown ", kNone},
      {"quillctl run pr --", {"--"}},  // "--" itself is not an option of run: offered only as typed
      {"quillctl run pr -- ", kNone, 4},
      {"quillctl run pr -- kub", kNone, 4},
      {"quillctl run --ttl 1h pr -- kubectl get po", kNone, 6},
      {"quillctl run --keep pr ", kNone, 4},
      {"quillctl run pr -- kubectl -", kNone, 4},
  };
  for (const auto& c : cases) {
    const Completion completion = complete_line(c.line);
    EXPECT_EQ(completion.nested, c.nested) << c.line;
    if (c.line == "quillctl run pr --") {
      EXPECT_FALSE(completion.nested) << c.line;
      for (const Candidate& candidate : completion.candidates)
        EXPECT_TRUE(candidate.text.starts_with("--")) << candidate.text;
      continue;
    }
    EXPECT_EQ(texts(completion), c.expected) << c.line;
    for (const Candidate& candidate : completion.candidates)
      EXPECT_FALSE(candidate.tip.empty()) << c.line;
  }
}

// PowerShell hands over the line as typed: quotes and escapes are its own,
// and a line ending in a blank completes a new, empty word.
TEST(CompletionsTest, PowerShellLinesSplitAsPowerShellPassesThem) {
  const struct {
    std::string line;
    std::vector<std::string> words;
    std::vector<std::size_t> starts;
  } cases[] = {
      {"quillctl", {"quillctl"}, {0}},
      {"quillctl ", {"quillctl", ""}, {0, 9}},
      {"quillctl  ps\t-o", {"quillctl", "ps", "-o"}, {0, 10, 13}},
      {"q 'a b' 'it''s'", {"q", "a b", "it's"}, {0, 2, 8}},
      {"q \"a`\"b\" c`d", {"q", "a\"b", "cd"}, {0, 2, 9}},
      {"q 'open", {"q", "open"}, {0, 2}},
      {"q '' ", {"q", "", ""}, {0, 2, 5}},
  };
  for (const auto& c : cases) {
    const LineWords split = split_powershell_line(c.line);
    EXPECT_EQ(split.words, c.words) << c.line;
    EXPECT_EQ(split.starts, c.starts) << c.line;
  }
}

// The answer the script reads: one candidate a line, in ASCII that
// [regex]::Unescape() turns back into the text; or where the nested command
// line begins, counted in UTF-16 units as PowerShell's strings are.
TEST(CompletionsTest, PowerShellCandidates) {
  EXPECT_EQ(powershell_candidates("quillctl completion po"),
            "powershell\tParameterValue\tpowershell\n");
  EXPECT_EQ(powershell_candidates("quillctl completion po\r"),
            "powershell\tParameterValue\tpowershell\n");
  EXPECT_EQ(powershell_candidates("quillctl cr"),
            "create\tParameterValue\tCreates a new cluster\n");
  EXPECT_EQ(powershell_candidates("quillctl ps --output=j"),
            "--output=json\tParameterValue\tjson\n");
  const std::string it = powershell_candidates("quillctl create --it");
  EXPECT_TRUE(it.starts_with("--it\tParameterName\tInteractive mode \\u2014 walks")) << it;
  EXPECT_EQ(powershell_candidates("quillctl completion zsh "), "");
  // "é" is two bytes but one UTF-16 unit; "🔐" four bytes, two units.
  EXPECT_EQ(powershell_candidates("quillctl run caf\xC3\xA9 -- kub"), "21\tNested\n");
  EXPECT_EQ(powershell_candidates("quillctl run '\xF0\x9F\x94\x90' -- "), "21\tNested\n");
  EXPECT_EQ(powershell_candidates("quillctl run x --ttl 1h -- "), "27\tNested\n");
}

// The script is plain ASCII, its quotes and brackets balanced, and it
// registers one completer for the program under both of its names.
TEST(CompletionsTest, PowerShellScriptIsWellFormed) {
  const std::string script = completion_script(Shell::kPowerShell);
  EXPECT_NE(script.find("\nRegister-ArgumentCompleter -Native -CommandName 'quillctl', "
                        "'quillctl.exe' -ScriptBlock {\n"),
            std::string::npos);
  EXPECT_TRUE(script.ends_with("\n}\n"));
  std::string brackets;
  for (const std::string& line : lines(script)) {
    for (char c : line)
      EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80 && (c >= ' ' || c == '\t')) << line;
    if (line.find_first_not_of(' ') != std::string::npos &&
        line[line.find_first_not_of(' ')] == '#')
      continue;
    bool quoted = false;
    for (char c : line) {
      if (c == '\'') quoted = !quoted;  // a doubled quote toggles twice
      if (quoted) continue;
      if (c == '(' || c == '[' || c == '{') brackets += c;
      if (c == ')' || c == ']' || c == '}') {
        ASSERT_FALSE(brackets.empty()) << line;
        const char open = brackets.back();
        brackets.pop_back();
        EXPECT_EQ(std::string() + open + c, c == ')' ? "()" : c == ']' ? "[]" : "{}") << line;
      }
    }
    EXPECT_FALSE(quoted) << line;
  }
  EXPECT_EQ(brackets, "");
}

TEST(CompletionsTest, PowerShellQuoting) {
  static const struct {
    std::string text;
    std::string expression;
  } cases[] = {
      {"", "''"},
      {"plain `text` $x", "'plain `text` $x'"},
      {"it's", "'it''s'"},
      {"a \xE2\x80\x94 b", "('a ' + [char]0x2014 + ' b')"},
      // Typographic quotes end a PowerShell string as ' does.
      {"\xE2\x80\x98x\xE2\x80\x99", "('' + [char]0x2018 + 'x' + [char]0x2019 + '')"},
      {"\xF0\x9F\x94\x90", "('' + [char]::ConvertFromUtf32(0x1F510) + '')"},
      {"\xFF", "('' + [char]0xFFFD + '')"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(powershell_quoted(c.text), c.expression) << c.text;
}

}  // namespace
}  // namespace quill::cli
