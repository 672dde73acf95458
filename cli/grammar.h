// The command line of quillctl: the records a parse produces and the one
// grammar table that drives parsing, help screens, completions, the manual
// page and the entry's dispatch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/exit.h"
#include "base/expected.h"

namespace quill::cli {

/// A length of time as the user typed it (--timeout) and in seconds.
struct Duration {
  std::int32_t seconds = 0;
  std::string text;
};

/// How a command shows its result: lines for people, or one JSON document
/// alone on standard output.
enum class OutputFormat { kTable, kJson };

struct CreateOptions {
  std::string name;
  std::string description;
  double cpu_limit = 0;
  double ram_limit = 0;
  std::int32_t disk_size = 0;
  std::string region_code;
  std::int32_t ttl = 0;  ///< Seconds.
  bool do_not_delete = false;
  bool interactive = false;
  bool merge = false;               ///< Merge the kubeconfig instead of replacing it.
  bool exec_credential = false;     ///< An exec plugin in place of the kubeconfig's secret.
  std::optional<Duration> timeout;  ///< How long to wait for ready; none: as long as it takes.
  OutputFormat output = OutputFormat::kTable;  ///< kJson: the ready cluster as one JSON object.
};

struct DeleteOptions {
  std::optional<std::string> uuid;
  std::optional<std::string> name;
  bool i_understand = false;
  bool ignore_not_found = false;  ///< A cluster the service does not know is no failure.
};

struct GenSSLOptions {
  std::string domain;
  bool skip_dns_check = false;
};

struct SwitchOptions {
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool merge = false;
  bool exec_credential = false;
};

/// The shells `completion` writes a script for.
enum class Shell { kBash, kZsh, kFish, kPowerShell };

struct PsCommand {
  OutputFormat output = OutputFormat::kTable;
};
struct RefreshTokenCommand {
  bool merge = false;
  bool exec_credential = false;
};
struct TokenLoginCommand {
  std::string token_value;
};
struct CompletionCommand {
  Shell shell = Shell::kBash;
};
struct KubeCredentialCommand {
  std::string id;
};
/// run: a cluster for one command, deleted when it is done.
struct RunOptions {
  CreateOptions create;  ///< The cluster's settings (never interactive, never kept by TTL).
  bool keep = false;     ///< Keep the cluster when the command is done.
  std::vector<std::string> command;  ///< The program and its arguments.
};
struct WaitCommand {
  std::string id;
  std::optional<Duration> timeout;             ///< How long to wait; none: as long as it takes.
  OutputFormat output = OutputFormat::kTable;  ///< kJson: the ready cluster as one JSON object.
};
/// prune: deletes the live clusters that every given filter matches.
struct PruneOptions {
  std::optional<Duration> older_than;  ///< Created longer ago than this.
  std::optional<std::string> name;     ///< A glob (`*`, `?`) the name matches.
  bool dry_run = false;                ///< Show them, delete nothing.
  bool yes = false;                    ///< Delete without asking.
  OutputFormat output = OutputFormat::kTable;
};
/// The completer of a shell that asks quillctl itself: reads the command line
/// typed so far on standard input and prints the candidates (hidden).
struct CompleteCommand {
  Shell shell = Shell::kPowerShell;
};

/// One alternative per subcommand, in the order of the help listing.
using Commands =
    std::variant<CreateOptions, DeleteOptions, GenSSLOptions, PsCommand, SwitchOptions,
                 RefreshTokenCommand, TokenLoginCommand, CompletionCommand, KubeCredentialCommand,
                 WaitCommand, RunOptions, PruneOptions, CompleteCommand>;

struct CommandRow;

struct CLI {
  Commands command;
  /// The table row `command` was parsed by.
  const CommandRow* row = nullptr;
};

/// How an argument appears on the command line.
enum class ArgKind { kPositional, kOption, kFlag };

/// Which value parser converts an argument's text.
/// kDuration: a TTL-form text, kept as typed (see duration()).
/// kPattern: a text that may not be empty (a glob).
enum class ValueType { kText, kFloat, kInt32, kTtl, kBool, kDuration, kPattern };

/// One argument of a subcommand.
struct ArgRow {
  std::string_view id;          ///< Field name of the options record.
  std::string_view long_name;   ///< Without dashes; empty for positionals.
  std::string_view value_name;  ///< Empty for flags.
  ArgKind kind;
  ValueType type;
  bool required = false;
  std::optional<std::string_view> default_text;  ///< Parsed like user input.
  std::string_view help;
  std::string_view conflicts_with;  ///< Id of a conflicting argument, if any.
  char short_name = 0;              ///< One-letter form (-o), if any.
  /// The only texts accepted, in the order shown and completed; empty: any.
  std::span<const std::string_view> possible_values = {};
  /// A positional that takes this and every later argument as they are
  /// (options included), shown as "-- <VALUE_NAME>...".
  bool trailing = false;
};

/// The values a parse gave one subcommand's arguments, by argument id, with
/// the defaults filled in. Asking for an argument the grammar does not give
/// that subcommand, or as another type, is a programming error (throws).
class ArgValues {
 public:
  using Value = std::variant<std::string, double, std::int32_t, bool, std::vector<std::string>>;

  explicit ArgValues(std::map<std::string_view, Value> values) : values_(std::move(values)) {}
  const std::string& text(std::string_view id) const { return get<std::string>(id); }
  /// The text of an argument that may be absent.
  std::optional<std::string> optional_text(std::string_view id) const;
  double number(std::string_view id) const { return get<double>(id); }
  std::int32_t integer(std::string_view id) const { return get<std::int32_t>(id); }
  bool flag(std::string_view id) const { return get<bool>(id); }
  /// The arguments a trailing positional took.
  const std::vector<std::string>& texts(std::string_view id) const {
    return get<std::vector<std::string>>(id);
  }
  /// A kDuration argument that may be absent.
  std::optional<Duration> duration(std::string_view id) const;

 private:
  template <class V>
  const V& get(std::string_view id) const {
    return std::get<V>(values_.at(id));
  }
  std::map<std::string_view, Value> values_;
};

/// Builds a subcommand's record from its parsed values.
using RecordBuilder = Commands (*)(const ArgValues& values);

/// What the entry has ready before a subcommand runs.
enum class SessionUse {
  kNone,       ///< Nothing: it needs no account, or finds its own token.
  kValidated,  ///< The session token, validated by the identity service.
};

/// What a subcommand's standard output carries.
enum class StandardOutput {
  kLines,          ///< Its lines.
  kJsonWhenAsked,  ///< Its lines; with -o json its JSON answer alone (lines to standard error).
  kAnswer,         ///< Its answer alone, or the program it runs (lines to standard error).
};

/// One subcommand: its name, help, arguments, the record it parses into and
/// what the entry does around it. A subcommand is its record (an
/// alternative of Commands), its row and record builder in grammar.cc, and
/// its file in commands/ with an execute() overload for the record; the
/// entry includes that file's header and has no case of its own for any
/// subcommand. A record without a row, or without an execute(), does not
/// compile.
struct CommandRow {
  std::string_view name;
  std::string_view about;
  std::span<const ArgRow> args;
  RecordBuilder build;
  std::string_view after_help = {};  ///< A closing paragraph of its help, if any.
  /// Ids of arguments of which at least one must be given; empty: none.
  std::span<const std::string_view> one_of = {};
  /// Not shown in help, completions or the manual page (internal modes).
  bool hidden = false;
  /// What the entry has ready before it runs (kValidated: the entry line
  /// is printed after the validation).
  SessionUse session = SessionUse::kValidated;
  /// What its standard output carries.
  StandardOutput standard_output = StandardOutput::kLines;
  /// The status it ends with when the session cannot be had (the token is
  /// missing or refused).
  int session_failure_status = base::kFailureStatus;
};

inline constexpr std::string_view kAbout = "A CLI for creating k8 clusters";
inline constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

/// The subcommands in the order of the help listing.
std::span<const CommandRow> command_table();

/// The subcommands that help, completions and the manual page show (all but
/// the hidden ones), in the same order.
std::vector<CommandRow> shown_commands();

/// Returns the display form of an argument in messages: "--ttl <TTL>",
/// "--it" or "<NAME>".
std::string arg_display(const ArgRow& arg);

/// Returns a subcommand's argument summary for usage lines:
/// "[OPTIONS] <NAME>", "[OPTIONS] [ID]", "" for none.
std::string usage_summary(const CommandRow& command);

/// Returns the help screen of the program (`command` null) or of one
/// subcommand, ending with a line break.
std::string help_text(std::string_view program, const CommandRow* command);

/// The command line asked for help or the version (status 0), or was wrong
/// (status 2); what to say has been printed. Not an error in the first
/// case, so not named as one.
struct ParseStop {
  int status;
};

/// Parses the process arguments (`args[0]` is the program path). Prints
/// help or an error and returns the status to end with when the command line
/// asks for help or is wrong: help on standard output with status 0, errors
/// and the help shown for no arguments on standard error with status 2.
base::Expected<CLI, ParseStop> parse_command_line(std::span<const std::string> args);

}  // namespace quill::cli
