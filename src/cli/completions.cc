/*
 * Generates the bash, zsh and fish completion scripts as text from command_table(), so a command
 * or option added to the grammar reaches all three without edits here. One builder per shell loops
 * over the commands and their arguments and appends script lines, while small helpers quote texts
 * and join option names. The help and version options and the help command do not come from the
 * table: they are written out for each shell, so a change to them must be repeated.
 */
#include "cli/completions.h"

#include <string>
#include <string_view>

namespace quill {
namespace {

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // The string is closed, an escaped quote is added and the string is opened again: it's
      // becomes 'it'\''s'.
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

// Joins the options that take a value into a bash case pattern, such as --output|-o|--file. A
// short form directly follows its own long form, so its bar needs no check for an empty start.
std::string value_options_of(const CommandSpec& command) {
  std::string out;
  for (const ArgSpec& arg : command.args) {
    if (arg.kind == ArgKind::kOption)
      out += (out.empty() ? "" : "|") + ("--" + std::string(arg.long_name));
    if (arg.kind == ArgKind::kOption && arg.short_name != 0)
      out += std::string("|-") + arg.short_name;
  }
  return out;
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
    const std::string values = value_options_of(c);
    // An empty pattern would be a syntax error in bash, so the case is left out. Where it is
    // present, nothing is offered right after such an option, as the next word is its value.
    if (!values.empty()) {
      out += "      case \"$prev\" in " + values + ") return 0 ;; esac\n";
    }
    out += "      opts=\"" + options_of(c) + "\" ;;\n";
  }
  out += "    help)\n      opts=\"" + commands + "\" ;;\n";
  // Options are offered only once the word starts with a dash, so positionals get no suggestions;
  // help is the exception, since its list holds command names.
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
      // Brackets and colons separate the parts of a spec such as --name=[help]:value:, so a bare
      // one in a help text could end its part early.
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
      "  case $words[2] in\n";
  for (const CommandSpec& c : command_table()) {
    out += "    " + std::string(c.name) + ")\n      _arguments \\\n";
    for (const ArgSpec& arg : c.args) {
      const std::string help = zsh_escape(arg.help);
      if (arg.kind == ArgKind::kPositional) {
        // A required positional gives :NAME: and an optional one ::NAME:, where the doubled colon
        // tells _arguments that it may be left out. The empty action after the last colon offers
        // no matches.
        out += "        '" + std::string(arg.required ? "" : ":") + ":" +
               std::string(arg.value_name) + ":' \\\n";
      } else if (arg.kind == ArgKind::kFlag) {
        out += "        '--" + std::string(arg.long_name) + "[" + help + "]' \\\n";
      } else {
        // The = lets the value follow in the same word or in the next one; the short form below
        // takes it from the next word.
        out += "        '--" + std::string(arg.long_name) + "=[" + help +
               "]:" + std::string(arg.value_name) + ":' \\\n";
        if (arg.short_name != 0) {
          out += std::string("        '-") + arg.short_name + "[" + help +
                 "]:" + std::string(arg.value_name) + ":' \\\n";
        }
      }
    }
    // The argument lines above end in a backslash, so this one must come last and carry none to
    // end the _arguments call. The list in parentheses stops -h and --help from being offered
    // together.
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
    for (const ArgSpec& arg : c.args) {
      if (arg.kind == ArgKind::kPositional) continue;
      out += "complete -c quillctl -n " + cond + " -l " + std::string(arg.long_name);
      if (arg.short_name != 0) out += std::string(" -s ") + arg.short_name;
      // -r tells fish that the option needs a value, so the word after it is completed as that
      // value.
      if (arg.kind == ArgKind::kOption) out += " -r";
      if (!arg.help.empty()) out += " -d " + single_quoted(arg.help);
      out += "\n";
    }
    out += "complete -c quillctl -n " + cond + " -s h -l help -d 'Print help'\n";
  }
  out += "complete -c quillctl -n '__fish_seen_subcommand_from help' -a '" + names + "'\n";
  return out;
}

}  // namespace

std::string completion_script(Shell shell) {
  switch (shell) {
    case Shell::kBash:
      return bash_script();
    case Shell::kZsh:
      return zsh_script();
    case Shell::kFish:
      return fish_script();
  }
  return {};
}

}  // namespace quill
