#include "cli/grammar.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cli/ttl.h"

namespace quill::cli {
namespace {

using K = ArgKind;
using T = ValueType;

constexpr std::string_view kTtlHelp =
    "Accepts human-friendly durations: 20m, 4h, 1d, 1.5d, 1w, 1mon. A bare number is still "
    "accepted and treated as seconds, for backward compatibility with the old `--ttl <seconds>` "
    "form";

// Ours, on every command that writes a kubeconfig, after the other options.
constexpr ArgRow kMergeArg{
    "merge",
    "merge",
    "",
    K::kFlag,
    T::kBool,
    false,
    "false",
    "Put the cluster into the kubeconfig beside its other entries (context quillfen-NAME) "
    "instead of replacing the file; QUILLCTL_KUBECONFIG_MERGE=1 makes it the default",
    ""};
constexpr ArgRow kExecCredentialArg{
    "exec_credential",
    "exec-credential",
    "",
    K::kFlag,
    T::kBool,
    false,
    "false",
    "Write a user that runs `quillctl kube-credential` for a credential that renews itself; "
    "QUILLCTL_KUBECONFIG_EXEC=1 makes it the default",
    ""};

// Ours: how long create and wait wait for the cluster to be ready.
constexpr ArgRow kTimeoutArg{
    "timeout",
    "timeout",
    "DURATION",
    K::kOption,
    T::kDuration,
    false,
    std::nullopt,
    "Give up waiting for the cluster to be ready after this long (status 124); the same forms as "
    "--ttl",
    ""};

constexpr std::array<std::string_view, 2> kOutputFormats = {"table", "json"};

// Ours: the ready cluster as a JSON object for scripts (create, wait).
constexpr ArgRow kReadyOutputArg{
    "output",
    "output",
    "FORMAT",
    K::kOption,
    T::kText,
    false,
    "table",
    "table, or json: once the cluster is ready and its kubeconfig written, one JSON object "
    "(identifier, name, kubeconfig, context, expires_at) alone on standard output; every other "
    "line goes to standard error",
    "",
    'o',
    kOutputFormats};

// The defaults of typed fields are the text forms of their values, parsed
// exactly as if the user had typed them.
const std::array kCreateArgs = {
    ArgRow{"name", "", "NAME", K::kPositional, T::kText, true, std::nullopt, "", ""},
    ArgRow{"description", "description", "DESCRIPTION", K::kOption, T::kText, false,
           "No description provided", "", ""},
    ArgRow{"cpu_limit", "cpu-limit", "CPU_LIMIT", K::kOption, T::kFloat, false, "2", "", ""},
    ArgRow{"ram_limit", "ram-limit", "RAM_LIMIT", K::kOption, T::kFloat, false, "3.5", "", ""},
    ArgRow{"disk_size", "disk-size", "DISK_SIZE", K::kOption, T::kInt32, false, "20", "", ""},
    ArgRow{"region_code", "region-code", "REGION_CODE", K::kOption, T::kText, false, "ap_south_1",
           "", ""},
    ArgRow{"ttl", "ttl", "TTL", K::kOption, T::kTtl, false, "50m", kTtlHelp, ""},
    ArgRow{"do_not_delete", "do-not-delete", "", K::kFlag, T::kBool, false, "false", "", ""},
    ArgRow{"interactive", "it", "", K::kFlag, T::kBool, false, "false",
           "Interactive mode — walks through picking a recommended resource tier and a TTL via "
           "prompts, instead of requiring flags",
           ""},
    kMergeArg,
    kExecCredentialArg,
    kTimeoutArg,
    kReadyOutputArg,
};

// create's, less --it and --do-not-delete (and the kubeconfig flags: the
// user's kubeconfig is not written), plus its own.
const std::array kRunArgs = {
    kCreateArgs[0],
    kCreateArgs[1],
    kCreateArgs[2],
    kCreateArgs[3],
    kCreateArgs[4],
    kCreateArgs[5],
    kCreateArgs[6],
    kTimeoutArg,
    ArgRow{"keep", "keep", "", K::kFlag, T::kBool, false, "false",
           "Keep the cluster when COMMAND is done instead of deleting it", ""},
    ArgRow{"command",
           "",
           "COMMAND",
           K::kPositional,
           T::kText,
           true,
           std::nullopt,
           "The program to run (found on PATH, no shell) and its arguments",
           "",
           0,
           {},
           true},
};

constexpr std::string_view kRunNote =
    "Looks COMMAND up, creates the cluster, waits until it is ready, and runs COMMAND with "
    "KUBECONFIG naming a private kubeconfig of that cluster (renewed while COMMAND runs) and "
    "QUILLFEN_CLUSTER_ID, QUILLFEN_CLUSTER_NAME set, without QUILLCTL_SESSION_TOKEN; the user's "
    "kubeconfig and saved id are not touched. Then the cluster is deleted, whatever happened: "
    "from the creation request on, Ctrl+C, SIGTERM, SIGHUP and the end of quillctl's parent "
    "(a hang-up) are passed on to COMMAND's process group, which has 5 seconds to end (a second "
    "interruption ends it at once). quillctl's own lines go to standard error.\n"
    "Exit status: COMMAND's own; 124 not ready within --timeout; 125 quillctl's own failures (a "
    "deletion that fails names the cluster to delete by hand); 126/127 COMMAND not executable/"
    "not found (nothing created); 130/143/129 after Ctrl+C/SIGTERM/SIGHUP.";

const std::array kDeleteArgs = {
    ArgRow{"uuid", "uuid", "UUID", K::kOption, T::kText, false, std::nullopt, "", ""},
    ArgRow{"name", "name", "NAME", K::kOption, T::kText, false, std::nullopt,
           "Resolve the cluster to delete by its `name` (e.g. a PR id or git SHA used at "
           "`create` time) instead of `--uuid`. Resolves to the most recently created "
           "running/init cluster with this name",
           "uuid"},
    ArgRow{"i_understand", "i-understand", "", K::kFlag, T::kBool, false, "false",
           "Skip --uuid/--name; deletes the cluster saved in ~/.quillfen/k8 (from the last "
           "create/switch/gen-ssl)",
           ""},
    ArgRow{"ignore_not_found", "ignore-not-found", "", K::kFlag, T::kBool, false, "false",
           "A cluster the service does not know is not an error: one line on standard error, "
           "status 0 (for clean-up steps)",
           ""},
};

const std::array kGenSslArgs = {
    ArgRow{"domain", "", "DOMAIN", K::kPositional, T::kText, true, std::nullopt,
           "The domain name for which SSL needs to be generated", ""},
    ArgRow{"skip_dns_check", "skip-dns-check", "", K::kFlag, T::kBool, false, "false",
           "Skip DNS resolution check (useful for wildcard DNS entries)", ""},
};

const std::array kSwitchArgs = {
    ArgRow{"id", "", "ID", K::kPositional, T::kText, false, std::nullopt,
           "Cluster UUID (identifier) to switch to", ""},
    ArgRow{"name", "name", "NAME", K::kOption, T::kText, false, std::nullopt,
           "Look up the cluster by its `name` instead of uuid — resolves to the most recently "
           "created running/init cluster with this name, e.g. the PR id or git SHA you passed as "
           "the cluster name at `create` time",
           "id"},
    kMergeArg,
    kExecCredentialArg,
};

const std::array kRefreshTokenArgs = {kMergeArg, kExecCredentialArg};

const std::array kKubeCredentialArgs = {
    ArgRow{"id", "", "ID", K::kPositional, T::kText, true, std::nullopt,
           "Cluster UUID (identifier) whose credential kubectl asks for", ""},
};

const std::array kWaitArgs = {
    ArgRow{"id", "", "ID", K::kPositional, T::kText, true, std::nullopt,
           "Cluster UUID (identifier) to wait for", ""},
    kTimeoutArg,
    kReadyOutputArg,
};

constexpr std::string_view kWaitNote =
    "Waits, as create does, for a cluster that is being made (after create was interrupted or "
    "timed out): a running cluster gets its kubeconfig and saved id at once, as does one that "
    "becomes ready while waiting.";

constexpr std::string_view kKubeCredentialNote =
    "Prints one ExecCredential JSON object for kubectl and nothing else on standard output; "
    "kubeconfigs written with --exec-credential run it. The credential is cached owner-only in "
    "~/.quillfen/credentials/ until 5 minutes before it expires. It never prompts.";

const std::array kTokenLoginArgs = {
    ArgRow{"token_value", "", "TOKEN_VALUE", K::kPositional, T::kText, true, std::nullopt,
           "The API token; - reads it from standard input (keeps it out of shell history and "
           "the process list). A token may begin with -",
           ""},
};

constexpr std::string_view kKubeconfigNote =
    "The kubeconfig goes to KUBECONFIG, else ~/.kube/config. A KUBECONFIG list (a:b) names the "
    "file kubectl writes to: the first one that exists, else the last. A kubeconfig that quillctl "
    "did not write itself is first kept beside it as FILE.YYYYmmdd-HHMMSS.bak (owner-only; the "
    "three newest are kept).";

const std::array kPsArgs = {
    ArgRow{"output", "output", "FORMAT", K::kOption, T::kText, false, "table",
           "table, or json: the clusters as a JSON array with every field the service sent, "
           "alone on standard output (other lines go to standard error)",
           "", 'o', kOutputFormats},
};

// In the order of Shell.
constexpr std::array<std::string_view, 4> kShells = {"bash", "zsh", "fish", "powershell"};

const std::array kPruneArgs = {
    ArgRow{"older_than", "older-than", "DURATION", K::kOption, T::kDuration, false, std::nullopt,
           "Only clusters created longer ago than this; the same forms as --ttl", ""},
    ArgRow{"name", "name", "GLOB", K::kOption, T::kPattern, false, std::nullopt,
           "Only clusters whose name matches GLOB: * any text, ? any one character (quote it "
           "for the shell)",
           ""},
    ArgRow{"dry_run", "dry-run", "", K::kFlag, T::kBool, false, "false",
           "Show the clusters it would delete, and delete none", ""},
    ArgRow{"yes", "yes", "", K::kFlag, T::kBool, false, "false",
           "Delete without asking (needed where standard input is not a terminal)", ""},
    ArgRow{"output", "output", "FORMAT", K::kOption, T::kText, false, "table",
           "table, or json: the clusters it deletes (or would delete) as a JSON array alone on "
           "standard output; every other line goes to standard error",
           "", 'o', kOutputFormats},
};

constexpr std::array<std::string_view, 2> kPruneFilters = {"older_than", "name"};

constexpr std::string_view kPruneNote =
    "Reads every running or starting cluster (page by page), keeps those that all the given "
    "filters match, leaves out clusters marked do_not_delete, shows them as ps does and, after "
    "one confirmation at a terminal (or with --yes), deletes them one by one.\n"
    "Exit status: 0 every one was deleted (or none matched, or --dry-run); 1 a deletion or the "
    "listing failed; 2 no terminal to ask and no --yes.";

// Only the shells whose completer asks quillctl back.
constexpr std::array<std::string_view, 1> kAskingShells = {"powershell"};

const std::array kCompleteArgs = {
    ArgRow{"shell", "", "SHELL", K::kPositional, T::kText, true, std::nullopt, "", "", 0,
           kAskingShells},
};

const std::array kCompletionArgs = {
    ArgRow{"shell", "", "SHELL", K::kPositional, T::kText, true, std::nullopt,
           "bash, zsh, fish or powershell", "", 0, kShells},
};

constexpr std::string_view kCompletionNote =
    "To load it in the running shell (and in each new one: add the line to the shell's start-up\n"
    "file, $PROFILE in PowerShell):\n"
    "  bash        source <(quillctl completion bash)\n"
    "  fish        quillctl completion fish | source\n"
    "  PowerShell  quillctl completion powershell | Out-String | Invoke-Expression\n"
    "zsh reads the script as a completion function: save it as _quillctl in a folder of $fpath.\n"
    "The package installs the bash, zsh and fish scripts where these shells find them.";

OutputFormat output_format(const ArgValues& v) {
  return v.text("output") == "json" ? OutputFormat::kJson : OutputFormat::kTable;
}

Commands build_create(const ArgValues& v) {
  CreateOptions o;
  o.name = v.text("name");
  o.description = v.text("description");
  o.cpu_limit = v.number("cpu_limit");
  o.ram_limit = v.number("ram_limit");
  o.disk_size = v.integer("disk_size");
  o.region_code = v.text("region_code");
  o.ttl = v.integer("ttl");
  o.do_not_delete = v.flag("do_not_delete");
  o.interactive = v.flag("interactive");
  o.merge = v.flag("merge");
  o.exec_credential = v.flag("exec_credential");
  o.timeout = v.duration("timeout");
  o.output = output_format(v);
  return o;
}

Commands build_delete(const ArgValues& v) {
  return DeleteOptions{v.optional_text("uuid"), v.optional_text("name"), v.flag("i_understand"),
                       v.flag("ignore_not_found")};
}

Commands build_gen_ssl(const ArgValues& v) {
  return GenSSLOptions{v.text("domain"), v.flag("skip_dns_check")};
}

Commands build_ps(const ArgValues& v) {
  return PsCommand{output_format(v)};
}

Commands build_switch(const ArgValues& v) {
  return SwitchOptions{v.optional_text("id"), v.optional_text("name"), v.flag("merge"),
                       v.flag("exec_credential")};
}

Commands build_refresh_token(const ArgValues& v) {
  return RefreshTokenCommand{v.flag("merge"), v.flag("exec_credential")};
}

Commands build_token_login(const ArgValues& v) {
  return TokenLoginCommand{v.text("token_value")};
}

Commands build_kube_credential(const ArgValues& v) {
  return KubeCredentialCommand{v.text("id")};
}

Commands build_run(const ArgValues& v) {
  RunOptions o;
  o.create.name = v.text("name");
  o.create.description = v.text("description");
  o.create.cpu_limit = v.number("cpu_limit");
  o.create.ram_limit = v.number("ram_limit");
  o.create.disk_size = v.integer("disk_size");
  o.create.region_code = v.text("region_code");
  o.create.ttl = v.integer("ttl");
  o.create.timeout = v.duration("timeout");
  o.keep = v.flag("keep");
  o.command = v.texts("command");
  return o;
}

Commands build_wait(const ArgValues& v) {
  return WaitCommand{v.text("id"), v.duration("timeout"), output_format(v)};
}

Commands build_prune(const ArgValues& v) {
  return PruneOptions{v.duration("older_than"), v.optional_text("name"), v.flag("dry_run"),
                      v.flag("yes"), output_format(v)};
}

Commands build_complete(const ArgValues&) {
  return CompleteCommand{Shell::kPowerShell};
}

Commands build_completion(const ArgValues& v) {
  const auto found = std::find(kShells.begin(), kShells.end(), v.text("shell"));
  return CompletionCommand{static_cast<Shell>(found - kShells.begin())};
}

using S = SessionUse;
using O = StandardOutput;

const std::array kCommands = {
    CommandRow{.name = "create",
               .about = "Creates a new cluster",
               .args = kCreateArgs,
               .build = build_create,
               .after_help = kKubeconfigNote,
               .standard_output = O::kJsonWhenAsked},
    CommandRow{.name = "delete",
               .about = "Deletes a cluster if not deleted automatically by ttl config",
               .args = kDeleteArgs,
               .build = build_delete},
    CommandRow{.name = "gen-ssl",
               .about = "Generates SSL for a given ingress",
               .args = kGenSslArgs,
               .build = build_gen_ssl},
    CommandRow{.name = "ps",
               .about = "Like `docker ps` to get the list of running Kubernetes clusters",
               .args = kPsArgs,
               .build = build_ps,
               .standard_output = O::kJsonWhenAsked},
    CommandRow{.name = "switch",
               .about = "switch",
               .args = kSwitchArgs,
               .build = build_switch,
               .after_help = kKubeconfigNote},
    CommandRow{.name = "refresh-token",
               .about = "Refresh the kubeconfig for the currently selected cluster",
               .args = kRefreshTokenArgs,
               .build = build_refresh_token,
               .after_help = kKubeconfigNote},
    // It obtains the token, so it runs before any token is looked at.
    CommandRow{.name = "token-login",
               .about = "Create a temperary session using token",
               .args = kTokenLoginArgs,
               .build = build_token_login,
               .session = S::kNone},
    // Ours: after the commands above, before `help`.
    // The script comes from the grammar alone: no token, no network.
    CommandRow{.name = "completion",
               .about = "Prints the shell completion script",
               .args = kCompletionArgs,
               .build = build_completion,
               .after_help = kCompletionNote,
               .session = S::kNone},
    // kubectl's credential plugin, usually answered from its cache: it looks
    // for a token itself only when it must, and never says so.
    CommandRow{.name = "kube-credential",
               .about = "Prints a cluster's credential for kubectl (its exec plugin)",
               .args = kKubeCredentialArgs,
               .build = build_kube_credential,
               .after_help = kKubeCredentialNote,
               .session = S::kNone,
               .standard_output = O::kAnswer},
    CommandRow{.name = "wait",
               .about = "Waits until a cluster being made is ready and makes it current",
               .args = kWaitArgs,
               .build = build_wait,
               .after_help = kWaitNote,
               .standard_output = O::kJsonWhenAsked},
    // Standard output belongs to its command; its own failures are told
    // apart from any status of the command's.
    CommandRow{.name = "run",
               .about = "Creates a cluster, runs a command against it, then deletes it",
               .args = kRunArgs,
               .build = build_run,
               .after_help = kRunNote,
               .standard_output = O::kAnswer,
               .session_failure_status = base::kRunFailureStatus},
    CommandRow{.name = "prune",
               .about = "Deletes the clusters that match a name pattern or an age",
               .args = kPruneArgs,
               .build = build_prune,
               .after_help = kPruneNote,
               .one_of = kPruneFilters,
               .standard_output = O::kJsonWhenAsked},
    // The completer's own question: what may follow the line typed so far.
    // The grammar answers it, with no token either.
    CommandRow{.name = "__complete",
               .about = "Prints the candidates for a completer",
               .args = kCompleteArgs,
               .build = build_complete,
               .hidden = true,
               .session = S::kNone},
};
// One row per record: a record without a row could never be parsed.
static_assert(kCommands.size() == std::variant_size_v<Commands>);

std::string positional_display(const ArgRow& arg) {
  if (arg.trailing) return "<" + std::string(arg.value_name) + ">...";
  return arg.required ? "<" + std::string(arg.value_name) + ">"
                      : "[" + std::string(arg.value_name) + "]";
}

// The option column: "-o, --output <FORMAT>" or "    --ttl <TTL>".
std::string option_spec(const ArgRow& arg) {
  if (arg.short_name != 0) return std::string("-") + arg.short_name + ", " + arg_display(arg);
  return "    " + arg_display(arg);
}

struct Row {
  std::string label;
  std::string help;
};

void append_rows(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const Row& row : rows)
    width = std::max(width, row.label.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const Row& row : rows) {
    out += "  " + row.label;
    if (!row.help.empty()) out += std::string(width - row.label.size() + 2, ' ') + row.help;
    out += "\n";
  }
}

std::string with_default(const ArgRow& arg) {
  std::string help(arg.help);
  if (arg.kind == ArgKind::kOption && arg.default_text) {
    if (!help.empty()) help += " ";
    help += "[default: " + std::string(*arg.default_text) + "]";
  }
  return help;
}

}  // namespace

std::optional<std::string> ArgValues::optional_text(std::string_view id) const {
  auto it = values_.find(id);
  if (it == values_.end()) return std::nullopt;
  return std::get<std::string>(it->second);
}

std::optional<Duration> ArgValues::duration(std::string_view id) const {
  std::optional<std::string> text = optional_text(id);
  if (!text) return std::nullopt;
  // The parser let only a valid duration through.
  return Duration{parse_ttl(*text).value(), std::move(*text)};
}

std::span<const CommandRow> command_table() {
  return kCommands;
}

std::vector<CommandRow> shown_commands() {
  std::vector<CommandRow> shown;
  for (const CommandRow& c : kCommands) {
    if (!c.hidden) shown.push_back(c);
  }
  return shown;
}

std::string arg_display(const ArgRow& arg) {
  switch (arg.kind) {
    case ArgKind::kPositional:
      return "<" + std::string(arg.value_name) + ">" + (arg.trailing ? "..." : "");
    case ArgKind::kFlag:
      return "--" + std::string(arg.long_name);
    case ArgKind::kOption:
      return "--" + std::string(arg.long_name) + " <" + std::string(arg.value_name) + ">";
  }
  return {};
}

std::string usage_summary(const CommandRow& command) {
  std::string out;
  bool has_options = std::any_of(command.args.begin(), command.args.end(),
                                 [](const ArgRow& a) { return a.kind != ArgKind::kPositional; });
  if (has_options) out = "[OPTIONS]";
  for (const ArgRow& arg : command.args) {
    if (arg.kind != ArgKind::kPositional) continue;
    if (!out.empty()) out += " ";
    if (arg.trailing) out += "-- ";
    out += positional_display(arg);
  }
  return out;
}

std::string help_text(std::string_view program, const CommandRow* command) {
  std::string out;
  if (command == nullptr) {
    out += std::string(kAbout) + "\n\nUsage: " + std::string(program) + " <COMMAND>\n";
    std::vector<Row> commands;
    for (const CommandRow& c : kCommands) {
      if (!c.hidden) commands.push_back({std::string(c.name), std::string(c.about)});
    }
    commands.push_back({"help", std::string(kHelpCommandAbout)});
    append_rows(out, "Commands", commands);
    append_rows(out, "Options", {{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
    return out;
  }
  const std::string summary = usage_summary(*command);
  out += std::string(command->about) + "\n\nUsage: " + std::string(program) + " " +
         std::string(command->name) + (summary.empty() ? "" : " " + summary) + "\n";
  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const ArgRow& arg : command->args) {
    if (arg.kind == ArgKind::kPositional) {
      positionals.push_back({positional_display(arg), with_default(arg)});
    } else {
      options.push_back({option_spec(arg), with_default(arg)});
    }
  }
  options.push_back({"-h, --help", "Print help"});
  if (!positionals.empty()) append_rows(out, "Arguments", positionals);
  append_rows(out, "Options", options);
  if (!command->after_help.empty()) out += "\n" + std::string(command->after_help) + "\n";
  return out;
}

}  // namespace quill::cli
