// The parser of the grammar table: tokenises the arguments, runs the value
// parsers, enforces conflicts and required arguments, and renders help and
// errors in the layout users know from modern command-line tools.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/exit.h"
#include "base/text_forms.h"
#include "cli/grammar.h"
#include "cli/ttl.h"
#include "cli/version.h"

namespace quill::cli {
namespace {

using Value = ArgValues::Value;

// Jaro similarity, used to suggest a similarly spelled subcommand or option.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t range = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  double matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(i + range + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  double transpositions = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[k])
      ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  return (matches / static_cast<double>(a.size()) + matches / static_cast<double>(b.size()) +
          (matches - transpositions / 2) / matches) /
         3.0;
}

std::optional<std::string> similar(std::string_view given,
                                   const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const std::string& c : candidates) {
    const double score = jaro(given, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

// Ends the parse from deep inside the parser: help or an error has been
// printed. Caught by parse_command_line, never seen by its callers.
struct Stop {
  int status;
};

[[noreturn]] void stop(int status) {
  throw Stop{status};
}

class Parser {
 public:
  explicit Parser(std::span<const std::string> args) : args_(args) {
    program_ = args.empty() ? "quillctl" : std::filesystem::path(args[0]).filename().string();
  }

  CLI parse() {
    for (std::size_t i = 1; i < args_.size(); ++i) {
      if (!base::is_valid_utf8(args_[i]))
        fail("invalid UTF-8 was detected in one or more arguments", {}, true);
    }
    if (args_.size() < 2) {
      base::console().write_err(help_text(program_, nullptr));
      stop(2);
    }
    const std::string& first = args_[1];
    if (first == "-h" || first == "--help") show_help(nullptr);
    if (first == "-V" || first == "--version") {
      base::console().out("quillctl " + std::string(kVersion));
      stop(0);
    }
    if (first == "help") help_subcommand();
    if (first.size() > 1 && first[0] == '-') {
      fail("unexpected argument '" + first + "' found", {}, true);
    }
    command_ = find_command(first);
    if (command_ == nullptr) unrecognized_subcommand(first);
    parse_subcommand(2);
    return convert();
  }

 private:
  static const CommandRow* find_command(std::string_view name) {
    for (const CommandRow& c : command_table()) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }

  [[noreturn]] void show_help(const CommandRow* command) {
    base::console().write_out(help_text(program_, command));
    stop(0);
  }

  std::string usage_line() const {
    if (command_ == nullptr) return "Usage: " + program_ + " <COMMAND>";
    const std::string summary = usage_summary(*command_);
    return "Usage: " + program_ + " " + std::string(command_->name) +
           (summary.empty() ? "" : " " + summary);
  }

  // Prints "error: ..." with optional tip lines and the usage line, then
  // stops the parse with status 2.
  [[noreturn]] void fail(const std::string& message, const std::vector<std::string>& tips,
                         bool with_usage) {
    std::string out = "error: " + message + "\n";
    if (!tips.empty()) {
      out += "\n";
      for (const std::string& tip : tips)
        out += "  tip: " + tip + "\n";
    }
    if (with_usage) out += "\n" + usage_line() + "\n";
    out += "\nFor more information, try '--help'.\n";
    base::console().write_err(out);
    stop(2);
  }

  [[noreturn]] void unrecognized_subcommand(const std::string& name) {
    std::vector<std::string> names;
    for (const CommandRow& c : command_table()) {
      if (!c.hidden) names.emplace_back(c.name);
    }
    names.emplace_back("help");
    std::vector<std::string> tips;
    if (auto s = similar(name, names)) tips.push_back("a similar subcommand exists: '" + *s + "'");
    command_ = nullptr;
    fail("unrecognized subcommand '" + name + "'", tips, true);
  }

  [[noreturn]] void help_subcommand() {
    if (args_.size() == 2) show_help(nullptr);
    const std::string& name = args_[2];
    if (name == "help" && args_.size() == 3) {
      base::console().write_out(
          std::string(kHelpCommandAbout) + "\n\nUsage: " + program_ +
          " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the "
          "subcommand(s)\n");
      stop(0);
    }
    const CommandRow* command = find_command(name);
    if (command == nullptr) unrecognized_subcommand(name);
    if (args_.size() > 3) unrecognized_subcommand(args_[3]);
    show_help(command);
  }

  const ArgRow* find_long(std::string_view name) const {
    for (const ArgRow& a : command_->args) {
      if (a.kind != ArgKind::kPositional && a.long_name == name) return &a;
    }
    return nullptr;
  }

  const ArgRow* find_short(char name) const {
    for (const ArgRow& a : command_->args) {
      if (a.kind == ArgKind::kOption && a.short_name != 0 && a.short_name == name) return &a;
    }
    return nullptr;
  }

  bool has_positionals() const {
    return std::any_of(command_->args.begin(), command_->args.end(),
                       [](const ArgRow& a) { return a.kind == ArgKind::kPositional; });
  }

  [[noreturn]] void unknown_argument(const std::string& shown) {
    std::vector<std::string> tips;
    if (shown.starts_with("--")) {
      std::vector<std::string> longs{"help"};
      for (const ArgRow& a : command_->args) {
        if (a.kind != ArgKind::kPositional) longs.emplace_back(a.long_name);
      }
      if (auto s = similar(shown.substr(2), longs)) {
        tips.push_back("a similar argument exists: '--" + *s + "'");
      } else if (has_positionals()) {
        tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
      }
    }
    fail("unexpected argument '" + shown + "' found", tips, true);
  }

  Value convert_value(const ArgRow& arg, const std::string& text) {
    auto invalid = [&](const std::string& reason) -> Value {
      fail("invalid value '" + text + "' for '" + arg_display(arg) + "': " + reason, {}, false);
    };
    if (!arg.possible_values.empty() &&
        std::find(arg.possible_values.begin(), arg.possible_values.end(), text) ==
            arg.possible_values.end()) {
      std::string listed;
      for (std::string_view value : arg.possible_values)
        listed += (listed.empty() ? "" : ", ") + std::string(value);
      return invalid("possible values: " + listed);
    }
    switch (arg.type) {
      case ValueType::kText:
        return text;
      case ValueType::kBool:
        return text == "true";
      case ValueType::kFloat: {
        if (text.empty()) return invalid("cannot parse float from empty string");
        std::optional<double> value = parse_float_literal(text);
        if (!value) return invalid("invalid float literal");
        return *value;
      }
      case ValueType::kInt32: {
        if (text.empty()) return invalid("cannot parse integer from empty string");
        std::string_view digits = text;
        bool negative = false;
        if (digits[0] == '+' || digits[0] == '-') {
          negative = digits[0] == '-';
          digits.remove_prefix(1);
        }
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; })) {
          return invalid("invalid digit found in string");
        }
        std::int64_t value = 0;
        const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
        auto [ptr, ec] = std::from_chars(signed_digits.data(),
                                         signed_digits.data() + signed_digits.size(), value);
        if (ec == std::errc::result_out_of_range) {
          return invalid(negative ? "number too small to fit in target type"
                                  : "number too large to fit in target type");
        }
        if (value < INT32_MIN || value > INT32_MAX) {
          return invalid(std::to_string(value) + " is not in -2147483648..=2147483647");
        }
        return static_cast<std::int32_t>(value);
      }
      case ValueType::kTtl: {
        auto seconds = parse_ttl(text);
        if (!seconds) return invalid(seconds.error().message);
        return *seconds;
      }
      case ValueType::kDuration: {
        // Checked here, read as seconds by ArgValues::duration().
        if (auto seconds = parse_ttl(text); !seconds) return invalid(seconds.error().message);
        return text;
      }
      case ValueType::kPattern:
        if (text.empty()) return invalid("an empty pattern matches nothing");
        return text;
    }
    return text;
  }

  void set(const ArgRow& arg, Value value) {
    if (values_.count(arg.id) != 0) {
      fail("the argument '" + arg_display(arg) + "' cannot be used multiple times", {}, true);
    }
    values_.emplace(arg.id, std::move(value));
    order_.push_back(&arg);
  }

  // Reads the subcommand's arguments from args_[start] on, then checks
  // them and fills in the defaults.
  void parse_subcommand(std::size_t start) {
    std::vector<const ArgRow*> positionals;
    for (const ArgRow& a : command_->args) {
      if (a.kind == ArgKind::kPositional) positionals.push_back(&a);
    }
    read_arguments(start, positionals);
    check_conflicts();
    check_required(positionals);
    set_defaults();
  }

  // Reads each argument from args_[start] on as an option, "--" (the end of
  // the options) or the next of `positionals`.
  void read_arguments(std::size_t start, const std::vector<const ArgRow*>& positionals) {
    std::size_t next_positional = 0;
    bool options_done = false;
    for (std::size_t i = start; i < args_.size(); ++i) {
      const std::string& token = args_[i];
      if (!options_done && token == "--") {
        options_done = true;
        continue;
      }
      if (!options_done && read_option(i)) continue;
      if (next_positional >= positionals.size()) {
        // A second value may be (part of) a token as well: never echo it.
        if (takes_secret())
          fail("unexpected argument found; token-login takes one token", {}, true);
        unknown_argument(token);
      }
      const ArgRow& arg = *positionals[next_positional++];
      if (arg.trailing) {
        // This argument and every later one, as they are.
        set(arg,
            std::vector<std::string>(args_.begin() + static_cast<std::ptrdiff_t>(i), args_.end()));
        break;
      }
      set(arg, convert_value(arg, token));
    }
  }

  // Reads args_[i] when it is an option, and its value (moving `i` past a
  // value given as the next argument); false when it is a value.
  bool read_option(std::size_t& i) {
    const std::string& token = args_[i];
    if (token.starts_with("--") && (!takes_secret() || token == "--help")) {
      read_long_option(i);
      return true;
    }
    if (looks_like_option(token) && !token.starts_with("--") && !takes_secret()) {
      if (const ArgRow* arg = find_short(token[1])) {
        // "-o json", "-o=json" (as "--output=json") or "-ojson".
        std::optional<std::string> written;
        if (token.size() > 2) written = token.substr(token[2] == '=' ? 3 : 2);
        set(*arg, convert_value(*arg, option_value(*arg, written, i)));
        return true;
      }
    }
    if (looks_like_option(token)) {
      if (token == "-h") show_help(command_);
      // A token may begin with "-"; it is a value, never an option.
      if (!takes_secret()) unknown_argument(token);
    }
    return false;
  }

  // Reads the long option args_[i] ("--name" or "--name=value"), and its
  // value.
  void read_long_option(std::size_t& i) {
    const std::string& token = args_[i];
    const auto eq = token.find('=');
    const std::string name = token.substr(2, eq == std::string::npos ? eq : eq - 2);
    if (name == "help") show_help(command_);
    const ArgRow* arg = find_long(name);
    if (arg == nullptr) unknown_argument("--" + name);
    if (arg->kind == ArgKind::kFlag) {
      if (eq != std::string::npos) {
        fail("unexpected value '" + token.substr(eq + 1) + "' for '" + arg_display(*arg) +
                 "' found; no more were expected",
             {}, true);
      }
      set(*arg, true);
      return;
    }
    std::optional<std::string> written;
    if (eq != std::string::npos) written = token.substr(eq + 1);
    set(*arg, convert_value(*arg, option_value(*arg, written, i)));
  }

  // Conflicts, reported for the one given first.
  void check_conflicts() {
    for (const ArgRow* arg : order_) {
      for (const ArgRow& other : command_->args) {
        const bool conflict = other.conflicts_with == arg->id || arg->conflicts_with == other.id;
        if (conflict && values_.count(other.id) != 0) {
          fail("the argument '" + arg_display(*arg) + "' cannot be used with '" +
                   arg_display(other) + "'",
               {}, true);
        }
      }
    }
  }

  // The required `positionals` and one of the command's one_of group, all
  // missing ones in one error.
  void check_required(const std::vector<const ArgRow*>& positionals) {
    std::string missing;
    for (const ArgRow* arg : positionals) {
      if (arg->required && values_.count(arg->id) == 0) missing += "\n  " + arg_display(*arg);
    }
    if (!command_->one_of.empty() &&
        std::none_of(command_->one_of.begin(), command_->one_of.end(),
                     [&](std::string_view id) { return values_.count(id) != 0; })) {
      std::string group;
      for (std::string_view id : command_->one_of) {
        for (const ArgRow& arg : command_->args) {
          if (arg.id == id) group += (group.empty() ? "" : "|") + arg_display(arg);
        }
      }
      missing += "\n  <" + group + ">";
    }
    if (!missing.empty())
      fail("the following required arguments were not provided:" + missing, {}, true);
  }

  // The default of each argument not given.
  void set_defaults() {
    for (const ArgRow& arg : command_->args) {
      if (arg.default_text && values_.count(arg.id) == 0) {
        values_.emplace(arg.id, convert_value(arg, std::string(*arg.default_text)));
      }
    }
  }

  // An option's value: written with it ("--ttl=4h", "-o=json", "-ojson"), else the
  // next argument unless that looks like an option itself.
  std::string option_value(const ArgRow& arg, const std::optional<std::string>& written,
                           std::size_t& i) {
    if (written) return *written;
    if (i + 1 < args_.size() && !looks_like_option(args_[i + 1])) return args_[++i];
    fail("a value is required for '" + arg_display(arg) + "' but none was supplied", {}, false);
  }

  // token-login's value is a secret that may look like an option.
  bool takes_secret() const { return command_->name == "token-login"; }

  static bool looks_like_option(const std::string& token) {
    return token.size() > 1 && token[0] == '-';
  }

  CLI convert() { return CLI{command_->build(ArgValues(std::move(values_))), command_}; }

  std::span<const std::string> args_;
  std::string program_;
  const CommandRow* command_ = nullptr;
  std::map<std::string_view, Value> values_;
  std::vector<const ArgRow*> order_;
};

}  // namespace

base::Expected<CLI, ParseStop> parse_command_line(std::span<const std::string> args) {
  try {
    return Parser(args).parse();
  } catch (const Stop& stop) {
    return ParseStop{stop.status};
  }
}

}  // namespace quill::cli
