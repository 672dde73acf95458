#include "cli/completions.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/text_forms.h"

namespace quill {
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

std::string options_of(const CommandSpec& command) {
  std::string out;
  for (const ArgSpec& arg : command.args) {
    if (arg.kind != ArgKind::kPositional) out += "--" + std::string(arg.long_name) + " ";
    if (arg.short_name != 0) out += std::string("-") + arg.short_name + " ";
  }
  return out + "-h --help";
}

// The values an argument takes, separated by blanks: "table json".
std::string words_of(const ArgSpec& arg) {
  std::string out;
  for (std::string_view value : arg.possible_values)
    out += (out.empty() ? "" : " ") + std::string(value);
  return out;
}

// The first positional argument, when it takes listed values. The bash and
// fish scripts offer those right after the command (no command has a second
// positional with listed values).
const ArgSpec* listed_first_positional(const CommandSpec& command) {
  for (const ArgSpec& arg : command.args) {
    if (arg.kind == ArgKind::kPositional) return arg.possible_values.empty() ? nullptr : &arg;
  }
  return nullptr;
}

// The arms of a `case "$prev"` over the options that take a value: those
// with listed values offer them, the others nothing.
std::string value_option_arms(const CommandSpec& command) {
  std::string listed;
  std::string free;
  for (const ArgSpec& arg : command.args) {
    if (arg.kind != ArgKind::kOption) continue;
    std::string names = "--" + std::string(arg.long_name);
    if (arg.short_name != 0) names += std::string("|-") + arg.short_name;
    if (arg.possible_values.empty()) {
      free += (free.empty() ? "" : "|") + names;
    } else {
      listed +=
          names + ") COMPREPLY=($(compgen -W \"" + words_of(arg) + "\" -- \"$cur\")); return 0 ;; ";
    }
  }
  return listed + (free.empty() ? "" : free + ") return 0 ;; ");
}

std::string bash_script() {
  std::string commands;
  for (const CommandSpec& c : command_table())
    commands += std::string(c.name) + " ";
  commands += "help";
  std::string out =
      "# bash completion for quillctl (generated from its command-line grammar)\n"
      "_quillctl() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      "  local prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  COMPREPLY=()\n"
      "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
      "    COMPREPLY=($(compgen -W \"" +
      commands +
      " -h --help -V --version\" -- \"$cur\"))\n"
      "    return 0\n"
      "  fi\n"
      "  local opts=\"\"\n"
      "  case \"${COMP_WORDS[1]}\" in\n";
  for (const CommandSpec& c : command_table()) {
    out += "    " + std::string(c.name) + ")\n";
    const std::string arms = value_option_arms(c);
    if (!arms.empty()) out += "      case \"$prev\" in " + arms + "esac\n";
    if (const ArgSpec* arg = listed_first_positional(c)) {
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
  for (const CommandSpec& c : command_table()) {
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
  for (const CommandSpec& c : command_table()) {
    out += "    " + std::string(c.name) + ")\n      _arguments \\\n";
    for (const ArgSpec& arg : c.args) {
      const std::string help = zsh_escape(arg.help);
      const std::string action =
          arg.possible_values.empty() ? "" : "(" + zsh_escape(words_of(arg)) + ")";
      if (arg.kind == ArgKind::kPositional && arg.trailing) {
        // A command line of its own, completed as one.
        out += "        '*::" + std::string(arg.value_name) + ":_normal' \\\n";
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
  for (const CommandSpec& c : command_table())
    names += std::string(c.name) + " ";
  names += "help";
  out += "complete -c quillctl -f\n";
  out += "complete -c quillctl -n '__fish_use_subcommand' -s h -l help -d 'Print help'\n";
  out += "complete -c quillctl -n '__fish_use_subcommand' -s V -l version -d 'Print version'\n";
  for (const CommandSpec& c : command_table()) {
    out += "complete -c quillctl -n '__fish_use_subcommand' -a " + std::string(c.name) + " -d " +
           single_quoted(c.about) + "\n";
  }
  out += "complete -c quillctl -n '__fish_use_subcommand' -a help -d " +
         single_quoted(kHelpCommandAbout) + "\n";
  for (const CommandSpec& c : command_table()) {
    const std::string cond = "'__fish_seen_subcommand_from " + std::string(c.name) + "'";
    if (const ArgSpec* arg = listed_first_positional(c)) {
      out += "complete -c quillctl -n '__fish_seen_subcommand_from " + std::string(c.name) +
             "; and not __fish_seen_subcommand_from " + words_of(*arg) + "' -a " +
             single_quoted(words_of(*arg)) + "\n";
    }
    for (const ArgSpec& arg : c.args) {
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

// A PowerShell array of the argument's values: @('table', 'json').
std::string powershell_values(const ArgSpec& arg) {
  std::string out;
  for (std::string_view value : arg.possible_values)
    out += (out.empty() ? "" : ", ") + powershell_quoted(value);
  return "@(" + out + ")";
}

// One option's entry: its name, its value's name ('' for a flag) and its
// description, which the tooltip shows (never empty: PowerShell refuses an
// empty tooltip).
std::string powershell_option(std::string_view name, const ArgSpec& arg) {
  const std::string value_name = arg.kind == ArgKind::kOption ? std::string(arg.value_name) : "";
  const std::string tip = arg.help.empty() ? arg_display(arg) : std::string(arg.help);
  return "      " + powershell_quoted(name) + " = @(" + powershell_quoted(value_name) + ", " +
         powershell_quoted(tip) + ")\n";
}

std::string powershell_script() {
  std::string out =
      "# PowerShell completion for quillctl (generated from its command-line grammar)\n"
      "# Load it with: quillctl completion powershell | Out-String | Invoke-Expression\n"
      "Register-ArgumentCompleter -Native -CommandName 'quillctl', 'quillctl.exe' -ScriptBlock {\n"
      "  param($wordToComplete, $commandAst, $cursorPosition)\n"
      "  $commands = [ordered]@{\n";
  for (const CommandSpec& c : command_table())
    out += "    " + powershell_quoted(c.name) + " = " + powershell_quoted(c.about) + "\n";
  out += "    'help' = " + powershell_quoted(kHelpCommandAbout) + "\n  }\n";
  out +=
      "  $programOptions = [ordered]@{\n"
      "    '-h' = 'Print help'\n"
      "    '--help' = 'Print help'\n"
      "    '-V' = 'Print version'\n"
      "    '--version' = 'Print version'\n"
      "  }\n"
      "  # Each command's options: the name of the value it takes ('' for a flag)\n"
      "  # and its description.\n"
      "  $options = @{\n";
  const std::string help_entries =
      "      '-h' = @('', 'Print help')\n"
      "      '--help' = @('', 'Print help')\n";
  for (const CommandSpec& c : command_table()) {
    out += "    " + powershell_quoted(c.name) + " = [ordered]@{\n";
    for (const ArgSpec& arg : c.args) {
      if (arg.kind == ArgKind::kPositional) continue;
      out += powershell_option("--" + std::string(arg.long_name), arg);
      if (arg.short_name != 0) out += powershell_option(std::string("-") + arg.short_name, arg);
    }
    out += help_entries + "    }\n";
  }
  out +=
      "  }\n"
      "  # The values the grammar lists, after an option ('COMMAND OPTION') or as\n"
      "  # a command's argument ('COMMAND N', counted from 0).\n"
      "  $values = @{\n";
  for (const CommandSpec& c : command_table()) {
    int position = 0;
    for (const ArgSpec& arg : c.args) {
      std::optional<std::string> key;
      if (arg.kind == ArgKind::kPositional) {
        key = std::string(c.name) + " " + std::to_string(position++);
      } else if (arg.kind == ArgKind::kOption) {
        key = std::string(c.name) + " --" + std::string(arg.long_name);
      }
      if (!key || arg.possible_values.empty()) continue;
      const std::string values = powershell_values(arg);
      out += "    " + powershell_quoted(*key) + " = " + values + "\n";
      if (arg.short_name != 0) {
        out += "    " +
               powershell_quoted(std::string(c.name) + " -" + std::string(1, arg.short_name)) +
               " = " + values + "\n";
      }
    }
  }
  out += "  }\n";
  out += R"PS(  # The words before the one being completed.
  $words = @($commandAst.CommandElements |
    Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
    ForEach-Object { $_.Extent.Text })
  $found = [System.Collections.Generic.List[System.Management.Automation.CompletionResult]]::new()
  $offer = {
    param($text, $type, $tip)
    if ($text.StartsWith($wordToComplete, [System.StringComparison]::OrdinalIgnoreCase)) {
      $found.Add([System.Management.Automation.CompletionResult]::new($text, $text, $type, $tip))
    }
  }
  if ($words.Count -le 1) {
    foreach ($entry in $commands.GetEnumerator()) { & $offer $entry.Key 'ParameterValue' $entry.Value }
    if ($wordToComplete.StartsWith('-')) {
      foreach ($entry in $programOptions.GetEnumerator()) { & $offer $entry.Key 'ParameterName' $entry.Value }
    }
  } elseif ($words[1] -eq 'help') {
    if ($words.Count -eq 2) {
      foreach ($entry in $commands.GetEnumerator()) { & $offer $entry.Key 'ParameterValue' $entry.Value }
    }
  } elseif ($options.Contains($words[1])) {
    $command = $words[1]
    $own = $options[$command]
    # Which argument comes next, and whether an option awaits its value.
    $position = 0
    $awaiting = ''
    $afterDashes = $false
    for ($i = 2; $i -lt $words.Count; $i++) {
      $word = $words[$i]
      if ($awaiting) { $awaiting = ''; continue }
      if (-not $afterDashes -and $word -eq '--') { $afterDashes = $true; continue }
      if (-not $afterDashes -and $word.Length -gt 1 -and $word.StartsWith('-')) {
        if ($own.Contains($word) -and $own[$word][0]) { $awaiting = $word }
        continue
      }
      $position++
    }
    if ($awaiting) {
      foreach ($value in $values["$command $awaiting"]) { & $offer $value 'ParameterValue' $value }
    } elseif (-not $afterDashes -and $wordToComplete.StartsWith('-')) {
      foreach ($entry in $own.GetEnumerator()) { & $offer $entry.Key 'ParameterName' $entry.Value[1] }
    } else {
      foreach ($value in $values["$command $position"]) { & $offer $value 'ParameterValue' $value }
    }
  }
  $found
}
)PS";
  return out;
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
    const char32_t cp = decode_utf8(text, pos).value_or(U'\uFFFD');
    char code[16];
    std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(cp));
    out += cp > 0xFFFF ? "' + [char]::ConvertFromUtf32(" + std::string(code) + ") + '"
                       : "' + [char]" + std::string(code) + " + '";
    joined = true;
  }
  out += "'";
  return joined ? "(" + out + ")" : out;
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

}  // namespace quill
