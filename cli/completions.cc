#include "cli/completions.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/text_forms.h"

namespace quill::cli {
namespace {

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string options_of(const CommandRow& command) {
  std::string out;
  for (const ArgRow& arg : command.args) {
    if (arg.kind != ArgKind::kPositional) out += "--" + std::string(arg.long_name) + " ";
    if (arg.short_name != 0) out += std::string("-") + arg.short_name + " ";
  }
  return out + "-h --help";
}

// The values an argument takes, separated by blanks: "table json".
std::string words_of(const ArgRow& arg) {
  std::string out;
  for (std::string_view value : arg.possible_values)
    out += (out.empty() ? "" : " ") + std::string(value);
  return out;
}

// The first positional argument, when it takes listed values. The bash and
// fish scripts offer those right after the command (no command has a second
// positional with listed values).
const ArgRow* listed_first_positional(const CommandRow& command) {
  for (const ArgRow& arg : command.args) {
    if (arg.kind == ArgKind::kPositional) return arg.possible_values.empty() ? nullptr : &arg;
  }
  return nullptr;
}

// True iff the command ends with a command line of its own (run's COMMAND).
bool has_trailing(const CommandRow& command) {
  for (const ArgRow& arg : command.args) {
    if (arg.trailing) return true;
  }
  return false;
}

// The arms of a `case "$prev"` over the options that take a value: those
// with listed values offer them, the others nothing.
std::string value_option_arms(const CommandRow& command) {
  std::string listed;
  std::string free;
  for (const ArgRow& arg : command.args) {
    if (arg.kind != ArgKind::kOption) continue;
    std::string names = "--" + std::string(arg.long_name);
    if (arg.short_name != 0) names += std::string("|-") + arg.short_name;
    if (arg.possible_values.empty()) {
      free += (free.empty() ? "" : "|") + names;
    } else {
      listed += names + ") COMPREPLY=($(compgen -P \"$pre\" -W \"" + words_of(arg) +
                "\" -- \"$cur\")); return 0 ;; ";
    }
  }
  return listed + (free.empty() ? "" : free + ") return 0 ;; ");
}

std::string bash_script() {
  std::string commands;
  for (const CommandRow& c : shown_commands())
    commands += std::string(c.name) + " ";
  commands += "help";
  std::string out =
      "# bash completion for quillctl (generated from its command-line grammar)\n"
      "_quillctl() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      "  local prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  COMPREPLY=()\n"
      "  # --option=value: one word, or three where COMP_WORDBREAKS holds = (its default).\n"
      "  local pre=\"\"\n"
      "  if [[ $cur == --*=* ]]; then\n"
      "    prev=\"${cur%%=*}\"; pre=\"$prev=\"; cur=\"${cur#*=}\"\n"
      "  elif [[ $cur == = && $prev == --* ]]; then\n"
      "    cur=\"\"\n"
      "  elif [[ $prev == = && $COMP_CWORD -ge 3 ]]; then\n"
      "    prev=\"${COMP_WORDS[COMP_CWORD-2]}\"\n"
      "  fi\n"
      "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
      "    COMPREPLY=($(compgen -W \"" +
      commands +
      " -h --help -V --version\" -- \"$cur\"))\n"
      "    return 0\n"
      "  fi\n"
      "  local opts=\"\"\n"
      "  case \"${COMP_WORDS[1]}\" in\n";
  for (const CommandRow& c : shown_commands()) {
    out += "    " + std::string(c.name) + ")\n";
    if (has_trailing(c)) {
      // After "--", a command line of its own: bash-completion completes it
      // as one where it is loaded; else a command, then file names.
      out +=
          "      local i\n"
          "      for ((i = 2; i < COMP_CWORD; i++)); do\n"
          "        if [[ ${COMP_WORDS[i]} == -- ]]; then\n"
          "          if declare -F _command_offset >/dev/null; then\n"
          "            _command_offset $((i + 1))\n"
          "          elif [[ $((i + 1)) -eq $COMP_CWORD ]]; then\n"
          "            COMPREPLY=($(compgen -c -- \"$cur\"))\n"
          "          else\n"
          "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
          "          fi\n"
          "          return 0\n"
          "        fi\n"
          "      done\n";
    }
    const std::string arms = value_option_arms(c);
    if (!arms.empty()) out += "      case \"$prev\" in " + arms + "esac\n";
    if (const ArgRow* arg = listed_first_positional(c)) {
      out +=
          "      if [[ $COMP_CWORD -eq 2 && \"$cur\" != -* ]]; then\n"
          "        COMPREPLY=($(compgen -W \"" +
          words_of(*arg) +
          "\" -- \"$cur\"))\n"
          "        return 0\n"
          "      fi\n";
    }
    out += "      opts=\"" + options_of(c) + "\" ;;\n";
  }
  out += "    help)\n      opts=\"" + commands + "\" ;;\n";
  out +=
      "  esac\n"
      "  if [[ \"${COMP_WORDS[1]}\" == help || \"$cur\" == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
      "  fi\n"
      "  return 0\n"
      "}\n"
      "complete -F _quillctl quillctl\n";
  return out;
}

std::string zsh_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string zsh_script() {
  std::string out =
      "#compdef quillctl\n"
      "# zsh completion for quillctl (generated from its command-line grammar)\n"
      "_quillctl() {\n"
      "  local -a commands\n"
      "  commands=(\n";
  for (const CommandRow& c : shown_commands()) {
    out += "    '" + std::string(c.name) + ":" + zsh_escape(c.about) + "'\n";
  }
  out += "    'help:" + zsh_escape(kHelpCommandAbout) + "'\n  )\n";
  out +=
      "  if (( CURRENT == 2 )); then\n"
      "    if [[ $words[2] == -* ]]; then\n"
      "      compadd -- -h --help -V --version\n"
      "      return\n"
      "    fi\n"
      "    _describe -t commands 'quillctl command' commands\n"
      "    return\n"
      "  fi\n"
      "  # The command's arguments, with the command in place of the program.\n"
      "  shift words\n"
      "  (( CURRENT-- ))\n"
      "  case $words[1] in\n";
  for (const CommandRow& c : shown_commands()) {
    out += "    " + std::string(c.name) + ")\n      _arguments \\\n";
    for (const ArgRow& arg : c.args) {
      const std::string help = zsh_escape(arg.help);
      const std::string action =
          arg.possible_values.empty() ? "" : "(" + zsh_escape(words_of(arg)) + ")";
      if (arg.kind == ArgKind::kPositional && arg.trailing) {
        // A command line of its own after "--", completed as one.
        out += "        '*:::" + std::string(arg.value_name) +
               ":{ [[ $words[1] == -- ]] && { shift words; (( CURRENT-- )) }; _normal }' \\\n";
      } else if (arg.kind == ArgKind::kPositional) {
        out += "        '" + std::string(arg.required ? "" : ":") + ":" +
               std::string(arg.value_name) + ":" + action + "' \\\n";
      } else if (arg.kind == ArgKind::kFlag) {
        out += "        '--" + std::string(arg.long_name) + "[" + help + "]' \\\n";
      } else {
        out += "        '--" + std::string(arg.long_name) + "=[" + help +
               "]:" + std::string(arg.value_name) + ":" + action + "' \\\n";
        if (arg.short_name != 0) {
          out += std::string("        '-") + arg.short_name + "[" + help +
                 "]:" + std::string(arg.value_name) + ":" + action + "' \\\n";
        }
      }
    }
    out += "        '(-h --help)'{-h,--help}'[Print help]'\n      ;;\n";
  }
  out += "    help)\n      _describe -t commands 'quillctl command' commands\n      ;;\n";
  out += "  esac\n}\n_quillctl \"$@\"\n";
  return out;
}

std::string fish_script() {
  std::string out = "# fish completion for quillctl (generated from its command-line grammar)\n";
  std::string names;
  for (const CommandRow& c : shown_commands())
    names += std::string(c.name) + " ";
  names += "help";
  out += "complete -c quillctl -f\n";
  out += "complete -c quillctl -n '__fish_use_subcommand' -s h -l help -d 'Print help'\n";
  out += "complete -c quillctl -n '__fish_use_subcommand' -s V -l version -d 'Print version'\n";
  for (const CommandRow& c : shown_commands()) {
    out += "complete -c quillctl -n '__fish_use_subcommand' -a " + std::string(c.name) + " -d " +
           single_quoted(c.about) + "\n";
  }
  out += "complete -c quillctl -n '__fish_use_subcommand' -a help -d " +
         single_quoted(kHelpCommandAbout) + "\n";
  // A command line of its own after "--" (run's COMMAND), completed as fish
  // completes that command.
  out +=
      "function __quillctl_nested\n"
      "    set -l tokens (commandline -opc)\n"
      "    set -l at (contains -i -- -- $tokens)\n"
      "    set -e tokens[1..$at]\n"
      "    set -l before (string escape -- $tokens)\n"
      "    complete -C \"$before $(commandline -ct)\"\n"
      "end\n";
  for (const CommandRow& c : shown_commands()) {
    const std::string seen = "__fish_seen_subcommand_from " + std::string(c.name);
    const std::string dashes = "contains -- -- (commandline -opc)";
    const std::string cond =
        has_trailing(c) ? "'" + seen + "; and not " + dashes + "'" : "'" + seen + "'";
    if (has_trailing(c)) {
      out +=
          "complete -c quillctl -n '" + seen + "; and " + dashes + "' -a '(__quillctl_nested)'\n";
    }
    if (const ArgRow* arg = listed_first_positional(c)) {
      out += "complete -c quillctl -n '__fish_seen_subcommand_from " + std::string(c.name) +
             "; and not __fish_seen_subcommand_from " + words_of(*arg) + "' -a " +
             single_quoted(words_of(*arg)) + "\n";
    }
    for (const ArgRow& arg : c.args) {
      if (arg.kind == ArgKind::kPositional) continue;
      out += "complete -c quillctl -n " + cond + " -l " + std::string(arg.long_name);
      if (arg.short_name != 0) out += std::string(" -s ") + arg.short_name;
      // -x: a value from the list and nothing else (-r would add file names).
      if (arg.kind == ArgKind::kOption) out += arg.possible_values.empty() ? " -r" : " -x";
      if (!arg.possible_values.empty()) out += " -a " + single_quoted(words_of(arg));
      if (!arg.help.empty()) out += " -d " + single_quoted(arg.help);
      out += "\n";
    }
    out += "complete -c quillctl -n " + cond + " -s h -l help -d 'Print help'\n";
  }
  out += "complete -c quillctl -n '__fish_seen_subcommand_from help' -a '" + names + "'\n";
  return out;
}

// The script asks quillctl itself, so what PowerShell runs is only the
// hand-over: the line up to the cursor goes in on standard input (blanks
// typed after the last word kept), the candidates come back one a line.
// Which words count as typed, which argument comes next and what may follow
// are the grammar's to say, in complete_words().
std::string powershell_script() {
  return R"PS(# PowerShell completion for quillctl (generated from its command-line grammar)
# Load it with: quillctl completion powershell | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName 'quillctl', 'quillctl.exe' -ScriptBlock {
  param($wordToComplete, $commandAst, $cursorPosition)
  $line = $commandAst.Extent.Text
  $typed = $cursorPosition - $commandAst.Extent.StartOffset
  if ($typed -le $line.Length) { $line = $line.Substring(0, $typed) } else { $line = $line.PadRight($typed) }
  $OutputEncoding = [System.Text.UTF8Encoding]::new($false)
  $answers = @($line | & $commandAst.GetCommandName() __complete powershell 2>$null)
  foreach ($answer in $answers) {
    $text, $kind, $tip = $answer -split "`t"
    if ($kind -eq 'Nested') {
      $nested = $line.Substring([int]$text)
      [System.Management.Automation.CommandCompletion]::CompleteInput($nested, $nested.Length, $null).CompletionMatches
    } else {
      $text = [regex]::Unescape($text)
      [System.Management.Automation.CompletionResult]::new($text, $text, $kind, [regex]::Unescape($tip))
    }
  }
}
)PS";
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         base::ascii_lowercase(text.substr(0, prefix.size())) == base::ascii_lowercase(prefix);
}

const CommandRow* shown_command(std::string_view name) {
  for (const CommandRow& c : command_table()) {
    if (c.name == name && !c.hidden) return &c;
  }
  return nullptr;
}

const ArgRow* long_option(const CommandRow& command, std::string_view name) {
  for (const ArgRow& a : command.args) {
    if (a.kind != ArgKind::kPositional && a.long_name == name) return &a;
  }
  return nullptr;
}

const ArgRow* short_option(const CommandRow& command, char name) {
  for (const ArgRow& a : command.args) {
    if (a.kind == ArgKind::kOption && a.short_name == name) return &a;
  }
  return nullptr;
}

const ArgRow* positional_at(const CommandRow& command, std::size_t position) {
  for (const ArgRow& a : command.args) {
    if (a.kind != ArgKind::kPositional) continue;
    if (position == 0 || a.trailing) return &a;
    --position;
  }
  return nullptr;
}

std::string tip_of(const ArgRow& arg) {
  return arg.help.empty() ? arg_display(arg) : std::string(arg.help);
}

// Appends `text` when it starts with `current`.
void offer(Completion& out, std::string_view current, std::string text, Candidate::Kind kind,
           std::string tip) {
  if (!starts_with_ignoring_case(text, current)) return;
  if (tip.empty()) tip = text;
  out.candidates.push_back({std::move(text), kind, std::move(tip)});
}

void offer_commands(Completion& out, std::string_view current) {
  for (const CommandRow& c : shown_commands()) {
    if (!c.hidden)
      offer(out, current, std::string(c.name), Candidate::Kind::kCommand, std::string(c.about));
  }
  offer(out, current, "help", Candidate::Kind::kCommand, std::string(kHelpCommandAbout));
}

void offer_values(Completion& out, std::string_view current, const ArgRow& arg,
                  std::string_view prefix = {}) {
  for (std::string_view value : arg.possible_values) {
    offer(out, current, std::string(prefix) + std::string(value), Candidate::Kind::kValue,
          std::string(value));
  }
}

// Encodes a candidate's text for the PowerShell script: ASCII only, one
// line, no tab; [regex]::Unescape() gives the text back.
std::string escaped_for_unescape(std::string_view text) {
  std::string out;
  auto unit = [&out](unsigned value) {
    // Room for any unsigned value: GCC at -O2 and above cannot tell that
    // every unit given is below 0x10000 (-Wformat-truncation).
    char code[16];
    std::snprintf(code, sizeof code, "\\u%04X", value);
    out += code;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
      ++pos;
      continue;
    }
    const char32_t cp = base::decode_utf8(text, pos).value_or(U'\uFFFD');
    if (cp > 0xFFFF) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// The number of UTF-16 units of `text` (what a .NET string counts).
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = base::decode_utf8(text, pos).value_or(U'\uFFFD');
    units += cp > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace

std::string powershell_quoted(std::string_view text) {
  std::string out = "'";
  bool joined = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c == '\'' ? std::string("''") : std::string(1, c);
      ++pos;
      continue;
    }
    const char32_t cp = base::decode_utf8(text, pos).value_or(U'\uFFFD');
    char code[16];
    std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(cp));
    out += cp > 0xFFFF ? "' + [char]::ConvertFromUtf32(" + std::string(code) + ") + '"
                       : "' + [char]" + std::string(code) + " + '";
    joined = true;
  }
  out += "'";
  return joined ? "(" + out + ")" : out;
}

Completion complete_words(std::span<const std::string> words, std::string_view current) {
  using Kind = Candidate::Kind;
  Completion out;
  if (words.size() <= 1) {
    offer_commands(out, current);
    if (current.starts_with("-")) {
      offer(out, current, "-h", Kind::kOption, "Print help");
      offer(out, current, "--help", Kind::kOption, "Print help");
      offer(out, current, "-V", Kind::kOption, "Print version");
      offer(out, current, "--version", Kind::kOption, "Print version");
    }
    return out;
  }
  if (words[1] == "help") {
    if (words.size() == 2) offer_commands(out, current);
    return out;
  }
  const CommandRow* command = shown_command(words[1]);
  if (command == nullptr) return out;

  // Which argument comes next, and whether an option awaits its value.
  std::size_t position = 0;
  const ArgRow* awaiting = nullptr;
  bool dashes = false;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (awaiting != nullptr) {
      awaiting = nullptr;
      continue;
    }
    if (!dashes && word == "--") {
      dashes = true;
      continue;
    }
    if (!dashes && word.starts_with("--")) {
      const std::size_t eq = word.find('=');
      const ArgRow* arg = long_option(
          *command,
          std::string_view(word).substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
      if (arg != nullptr && arg->kind == ArgKind::kOption && eq == std::string::npos)
        awaiting = arg;
      continue;
    }
    if (!dashes && word.size() > 1 && word[0] == '-') {
      const ArgRow* arg = short_option(*command, word[1]);
      if (arg != nullptr && word.size() == 2) awaiting = arg;
      continue;
    }
    const ArgRow* arg = positional_at(*command, position++);
    if (arg != nullptr && arg->trailing) {
      out.nested = i;
      return out;
    }
  }

  if (awaiting != nullptr) {
    offer_values(out, current, *awaiting);
    return out;
  }
  const bool option_like = !dashes && current.starts_with("-");
  if (const ArgRow* arg = positional_at(*command, position);
      arg != nullptr && arg->trailing && !option_like) {
    out.nested = words.size();
    return out;
  }
  if (option_like && current.starts_with("--") && current.find('=') != std::string_view::npos) {
    const std::size_t eq = current.find('=');
    if (const ArgRow* arg = long_option(*command, current.substr(2, eq - 2));
        arg != nullptr && arg->kind == ArgKind::kOption) {
      offer_values(out, current, *arg, current.substr(0, eq + 1));
    }
    return out;
  }
  if (option_like) {
    for (const ArgRow& arg : command->args) {
      if (arg.kind == ArgKind::kPositional) continue;
      offer(out, current, "--" + std::string(arg.long_name), Kind::kOption, tip_of(arg));
      if (arg.short_name != 0)
        offer(out, current, std::string("-") + arg.short_name, Kind::kOption, tip_of(arg));
    }
    offer(out, current, "-h", Kind::kOption, "Print help");
    offer(out, current, "--help", Kind::kOption, "Print help");
    return out;
  }
  if (const ArgRow* arg = positional_at(*command, position)) offer_values(out, current, *arg);
  return out;
}

LineWords split_powershell_line(std::string_view line) {
  LineWords out;
  std::string word;
  bool in_word = false;
  char quote = 0;
  auto begin = [&](std::size_t at) {
    if (!in_word) {
      in_word = true;
      out.starts.push_back(at);
    }
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
        word += '\'';
        ++i;
      } else if (c == '\'') {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (quote == '"') {
      if (c == '`' && i + 1 < line.size()) {
        word += line[++i];
      } else if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        word += '"';
        ++i;
      } else if (c == '"') {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) out.words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    begin(i);
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '`' && i + 1 < line.size()) {
      word += line[++i];
    } else {
      word += c;
    }
  }
  if (!in_word) out.starts.push_back(line.size());
  out.words.push_back(std::move(word));
  return out;
}

std::string powershell_candidates(std::string_view line) {
  // Windows PowerShell ends what it pipes to a program with CR LF.
  if (line.ends_with('\r')) line.remove_suffix(1);
  LineWords split = split_powershell_line(line);
  const std::string current = split.words.back();
  split.words.pop_back();
  const Completion completion = complete_words(split.words, current);
  if (completion.nested) {
    return std::to_string(utf16_length(line.substr(0, split.starts.at(*completion.nested)))) +
           "\tNested\n";
  }
  std::string out;
  for (const Candidate& c : completion.candidates) {
    const char* kind = c.kind == Candidate::Kind::kOption ? "ParameterName" : "ParameterValue";
    out += escaped_for_unescape(c.text) + "\t" + kind + "\t" + escaped_for_unescape(c.tip) + "\n";
  }
  return out;
}

std::string completion_script(Shell shell) {
  switch (shell) {
    case Shell::kBash:
      return bash_script();
    case Shell::kZsh:
      return zsh_script();
    case Shell::kFish:
      return fish_script();
    case Shell::kPowerShell:
      return powershell_script();
  }
  return {};
}

}  // namespace quill::cli
