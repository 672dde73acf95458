#include "cli/completions.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/grammar.h"

namespace quill {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// The lines between `opening` and the next line that is exactly `closing`.
std::vector<std::string> block(const std::vector<std::string>& all, const std::string& opening,
                               const std::string& closing) {
  auto it = std::find(all.begin(), all.end(), opening);
  EXPECT_NE(it, all.end()) << opening;
  if (it == all.end()) return {};
  auto end = std::find(it + 1, all.end(), closing);
  EXPECT_NE(end, all.end()) << closing;
  return {it + 1, end};
}

// The single-quoted PowerShell strings of a line, quotes undoubled.
std::vector<std::string> quoted_strings(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\'') continue;
    std::string text;
    for (++i; i < line.size(); ++i) {
      if (line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
        text += '\'';
        ++i;
      } else if (line[i] == '\'') {
        break;
      } else {
        text += line[i];
      }
    }
    out.push_back(text);
  }
  return out;
}

std::string joined(const ArgSpec& arg, std::string_view separator) {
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
    std::string (*option)(const ArgSpec&);
    std::string (*values)(const ArgSpec&);
  } cases[] = {
      {Shell::kBash, [](const ArgSpec& a) { return "--" + std::string(a.long_name) + " "; },
       [](const ArgSpec& a) { return "compgen -W \"" + joined(a, " ") + "\""; }},
      {Shell::kZsh, [](const ArgSpec& a) { return "'--" + std::string(a.long_name); },
       [](const ArgSpec& a) { return ":(" + joined(a, " ") + ")'"; }},
      {Shell::kFish, [](const ArgSpec& a) { return " -l " + std::string(a.long_name); },
       [](const ArgSpec& a) { return " -a '" + joined(a, " ") + "'"; }},
      {Shell::kPowerShell, [](const ArgSpec& a) { return "'--" + std::string(a.long_name) + "'"; },
       [](const ArgSpec& a) { return "@('" + joined(a, "', '") + "')"; }},
  };
  for (const auto& c : cases) {
    const std::string script = completion_script(c.shell);
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(script.back(), '\n');
    for (const CommandSpec& command : command_table()) {
      EXPECT_NE(script.find(std::string(command.name)), std::string::npos) << command.name;
      for (const ArgSpec& arg : command.args) {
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

// The PowerShell script's tables hold exactly what the grammar says, in its
// order: the commands, each command's options with the names of their
// values, and the listed values by option and by argument position.
TEST(CompletionsTest, PowerShellTablesFollowTheGrammar) {
  const std::vector<std::string> script = lines(completion_script(Shell::kPowerShell));

  std::vector<std::string> expected_commands;
  for (const CommandSpec& command : command_table())
    expected_commands.emplace_back(command.name);
  expected_commands.push_back("help");
  std::vector<std::string> commands;
  for (const std::string& line : block(script, "  $commands = [ordered]@{", "  }"))
    commands.push_back(quoted_strings(line).at(0));
  EXPECT_EQ(commands, expected_commands);

  // Command name -> its options as (name, value name).
  using Options = std::vector<std::pair<std::string, std::string>>;
  std::map<std::string, Options> expected_options;
  std::map<std::string, std::vector<std::string>> expected_values;
  for (const CommandSpec& command : command_table()) {
    Options& options = expected_options[std::string(command.name)];
    int position = 0;
    for (const ArgSpec& arg : command.args) {
      std::vector<std::string> values(arg.possible_values.begin(), arg.possible_values.end());
      if (arg.kind == ArgKind::kPositional) {
        if (!values.empty())
          expected_values[std::string(command.name) + " " + std::to_string(position)] = values;
        ++position;
        continue;
      }
      const std::string value_name =
          arg.kind == ArgKind::kOption ? std::string(arg.value_name) : "";
      const std::string long_name = "--" + std::string(arg.long_name);
      options.emplace_back(long_name, value_name);
      if (!values.empty()) expected_values[std::string(command.name) + " " + long_name] = values;
      if (arg.short_name != 0) {
        const std::string short_name = std::string("-") + arg.short_name;
        options.emplace_back(short_name, value_name);
        if (!values.empty()) expected_values[std::string(command.name) + " " + short_name] = values;
      }
    }
    options.emplace_back("-h", "");
    options.emplace_back("--help", "");
  }

  std::map<std::string, Options> options;
  Options* current = nullptr;
  for (const std::string& line : block(script, "  $options = @{", "  }")) {
    if (line.ends_with(" = [ordered]@{")) {
      current = &options[quoted_strings(line).at(0)];
    } else if (line != "    }") {
      ASSERT_NE(current, nullptr) << line;
      const std::vector<std::string> strings = quoted_strings(line);
      ASSERT_GE(strings.size(), 3u) << line;
      EXPECT_FALSE(strings.back().empty()) << line;  // the tooltip
      current->emplace_back(strings[0], strings[1]);
    }
  }
  EXPECT_EQ(options, expected_options);

  std::map<std::string, std::vector<std::string>> values;
  for (const std::string& line : block(script, "  $values = @{", "  }")) {
    std::vector<std::string> strings = quoted_strings(line);
    ASSERT_GE(strings.size(), 2u) << line;
    values[strings[0]] = {strings.begin() + 1, strings.end()};
  }
  EXPECT_EQ(values, expected_values);
  EXPECT_EQ(values.at("completion 0"),
            (std::vector<std::string>{"bash", "zsh", "fish", "powershell"}));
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
}  // namespace quill
