/*
 * Runs quillctl command lines through parse_command_line and checks what comes back: a filled
 * record on success, or else the exit status and the printed text. The tests go through parse(),
 * which puts the program path in front, catches both output streams and returns everything in one
 * Outcome; one test also walks command_table() directly. Nothing is shared between parses, so the
 * tests may run in any order. Help screens and messages are compared literally, so a change to a
 * row's wording, default or position in the grammar table has to be repeated here.
 */
#include "cli/grammar.h"

#include "cli/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "base/exit.h"
#include "base/testing/capturing_console.h"

namespace quill::cli {
namespace {

// What one parse left behind. `cli` is set exactly when the parse succeeded, and `status` then
// stays 0; status 0 with an empty `cli` therefore means that help or the version was printed.
struct Outcome {
  std::optional<CLI> cli;
  int status = 0;
  std::string out;
  std::string err;
};

// Takes only what the user types after the program name. The list is passed by value because the
// program path is inserted into this copy.
Outcome parse(std::vector<std::string> args) {
  // parse_command_line expects the program path in args[0]. The usage lines expected below say
  // just "quillctl", so the directory part given here must not reach the output.
  args.insert(args.begin(), "/usr/local/bin/quillctl");
  base::CapturingConsole capture;
  // Put in place before the parse so that its messages land in `capture`. Being declared after
  // `capture`, it is also destroyed first and never outlives the console it refers to.
  base::ScopedConsole scoped(capture);
  Outcome outcome;
  auto parsed = parse_command_line(args);
  if (parsed) {
    outcome.cli = std::move(parsed).value();
  } else {
    // ParseStop covers help and version (0) as well as a wrong command line (2), so arriving here
    // does not by itself mean an error.
    outcome.status = parsed.error().status;
  }
  // The text is read on both paths, because a successful parse is also checked for having printed
  // nothing.
  outcome.out = capture.out_text();
  outcome.err = capture.err_text();
  return outcome;
}

// Splits at line breaks and keeps blank lines: "a\n\nb\n" gives "a", "" and "b". The final line
// break adds no empty entry, so back() is the last line really printed; empty text gives an empty
// vector.
std::vector<std::string> shown_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Gives only the required name, so every other value checked here comes from the grammar's default
// or from the record's initial state.
TEST(GrammarTest, CreateDefaultsComeFromTheirTexts) {
  Outcome o = parse({"create", "demo"});
  ASSERT_TRUE(o.cli);
  const auto& c = std::get<CreateOptions>(o.cli->command);
  EXPECT_EQ(c.name, "demo");
  EXPECT_EQ(c.description, "No description provided");
  EXPECT_EQ(c.cpu_limit, 2.0);
  EXPECT_EQ(c.ram_limit, 3.5);
  EXPECT_EQ(c.disk_size, 20);
  EXPECT_EQ(c.region_code, "ap_south_1");
  // The default is written as 50m, as the help screen shows, and goes through the TTL parser like
  // user input: 50 * 60 = 3000 seconds.
  EXPECT_EQ(c.ttl, 3000);
  EXPECT_FALSE(c.do_not_delete);
  EXPECT_FALSE(c.interactive);
  // A timeout has no default; its absence means waiting for as long as it takes, so it must not
  // turn into a zero duration.
  EXPECT_FALSE(c.timeout);
  EXPECT_EQ(o.out + o.err, "");
}

// Feeds accepted command lines to the subcommands and looks into the records. std::get throws when
// the parse built a different alternative, so each call also checks which subcommand was
// recognised.
TEST(GrammarTest, ParsesEveryCommand) {
  // Mixes the "=" form, a separate value and flags, all before the positional. After "--" nothing
  // is read as an option, so "-x" becomes the cluster's name.
  auto c = std::get<CreateOptions>(
      parse({"create", "--ttl=4h", "--it", "--cpu-limit", "1.5", "--do-not-delete", "--", "-x"})
          .cli->command);
  EXPECT_EQ(c.name, "-x");
  // 4h is 4 * 3600 = 14400 seconds.
  EXPECT_EQ(c.ttl, 14400);
  EXPECT_EQ(c.cpu_limit, 1.5);
  EXPECT_TRUE(c.interactive);
  EXPECT_TRUE(c.do_not_delete);
  // run takes everything from COMMAND on as it is, options included.
  auto r = std::get<RunOptions>(
      parse({"run", "--keep", "--ttl", "1h", "demo", "kubectl", "get", "--raw", "/", "--", "-x"})
          .cli->command);
  // --keep and --ttl stand before the first positional and belong to run itself; "demo" then fills
  // the name, and "kubectl" starts the trailing command.
  EXPECT_EQ(r.create.name, "demo");
  EXPECT_EQ(r.create.ttl, 3600);
  EXPECT_TRUE(r.keep);
  // Keeping the cluster is run's own flag, set by --keep above; it must not leak into the nested
  // create settings.
  EXPECT_FALSE(r.create.do_not_delete || r.create.interactive);
  // The "--" survives here because the trailing positional had already begun at "kubectl"; from
  // there on each argument is passed along untouched.
  EXPECT_EQ(r.command, (std::vector<std::string>{"kubectl", "get", "--raw", "/", "--", "-x"}));
  // Here "--" comes before the command has begun, so it is only a separator and is dropped. The
  // --help after it is the command to run and does not ask for quillctl's help.
  r = std::get<RunOptions>(parse({"run", "demo", "--", "--help"}).cli->command);
  EXPECT_EQ(r.command, std::vector<std::string>{"--help"});
  // A name without a command is refused, as the trailing positional needs at least one argument.
  EXPECT_EQ(parse({"run", "demo"}).status, 2);

  // --timeout keeps the text as typed beside its seconds.
  c = std::get<CreateOptions>(parse({"create", "--timeout", "1.5m", "demo"}).cli->command);
  ASSERT_TRUE(c.timeout);
  // 1.5 minutes are 1.5 * 60 = 90 seconds; fractions are allowed as long as a unit follows.
  EXPECT_EQ(c.timeout->seconds, 90);
  EXPECT_EQ(c.timeout->text, "1.5m");

  // Neither a uuid nor a name is required by the grammar: a bare delete parses and leaves both
  // empty, so the command itself has to cope with that.
  auto d = std::get<DeleteOptions>(parse({"delete"}).cli->command);
  EXPECT_FALSE(d.uuid || d.name || d.i_understand);
  d = std::get<DeleteOptions>(parse({"delete", "--uuid", "u1", "--i-understand"}).cli->command);
  // Comparing an optional with a plain string is false when the optional is empty, so this checks
  // presence and value at once.
  EXPECT_EQ(d.uuid, "u1");
  EXPECT_TRUE(d.i_understand);

  auto g =
      std::get<GenSSLOptions>(parse({"gen-ssl", "example.org", "--skip-dns-check"}).cli->command);
  EXPECT_EQ(g.domain, "example.org");
  EXPECT_TRUE(g.skip_dns_check);

  // The id is a positional and the name an option, and they exclude each other; giving one must
  // leave the other empty. The bare form further down is accepted too.
  auto s = std::get<SwitchOptions>(parse({"switch", "--name", "pr-7"}).cli->command);
  EXPECT_EQ(s.name, "pr-7");
  EXPECT_FALSE(s.id);
  EXPECT_FALSE(std::get<SwitchOptions>(parse({"switch"}).cli->command).id);

  EXPECT_TRUE(std::holds_alternative<PsCommand>(parse({"ps"}).cli->command));
  EXPECT_TRUE(std::holds_alternative<RefreshTokenCommand>(parse({"refresh-token"}).cli->command));
  // Blanks at the ends and the quote inside must survive: the token is taken exactly as given,
  // without trimming or unquoting.
  EXPECT_EQ(std::get<TokenLoginCommand>(parse({"token-login", " a\"b "}).cli->command).token_value,
            " a\"b ");
}

// The row a command line was parsed by comes with its record: the entry
// reads from it what to do around the command.
TEST(GrammarTest, TheRowOfTheParsedCommandSaysHowItRuns) {
  static const struct {
    std::vector<std::string> args;
    const char* name;
    SessionUse session;
    StandardOutput output;
    // The status to end with when the session token is missing or refused. Of the commands listed
    // here only run departs from 1, with 125.
    int session_failure;
  } cases[] = {
      {{"create", "demo"}, "create", SessionUse::kValidated, StandardOutput::kJsonWhenAsked, 1},
      {{"delete"}, "delete", SessionUse::kValidated, StandardOutput::kLines, 1},
      {{"token-login", "t"}, "token-login", SessionUse::kNone, StandardOutput::kLines, 1},
      {{"kube-credential", "c-1"},
       "kube-credential",
       SessionUse::kNone,
       StandardOutput::kAnswer,
       1},
      {{"run", "demo", "--", "true"}, "run", SessionUse::kValidated, StandardOutput::kAnswer, 125},
      {{"completion", "bash"}, "completion", SessionUse::kNone, StandardOutput::kLines, 1},
      {{"__complete", "powershell"}, "__complete", SessionUse::kNone, StandardOutput::kLines, 1},
  };
  for (const auto& c : cases) {
    Outcome o = parse(c.args);
    ASSERT_TRUE(o.cli) << c.name;
    // Stops the test here because the following lines read through the pointer.
    ASSERT_NE(o.cli->row, nullptr) << c.name;
    EXPECT_EQ(o.cli->row->name, c.name);
    EXPECT_EQ(o.cli->row->session, c.session) << c.name;
    EXPECT_EQ(o.cli->row->standard_output, c.output) << c.name;
    EXPECT_EQ(o.cli->row->session_failure_status, c.session_failure) << c.name;
  }
  // A row whose command can answer in JSON says so, and only such a row.
  for (const CommandRow& row : command_table()) {
    // Walks the whole table, so a newly added row is held to this rule without a case of its own.
    bool has_output = false;
    for (const ArgRow& arg : row.args)
      has_output = has_output || arg.id == "output";
    // Comparing the two as booleans fails in both directions: for a row with an "output" argument
    // that is not marked kJsonWhenAsked, and for a marked row without that argument.
    EXPECT_EQ(has_output, row.standard_output == StandardOutput::kJsonWhenAsked) << row.name;
  }
}

// Covers the command lines that yield no record. Two numeric cases differ on purpose: 2.5 is no
// integer at all, while 3000000000 is one but exceeds 2147483647, so it gets the range message.
// "Bash" shows that possible values are matched with their case, and --interactive that the option
// is spelled --it whatever the record's field is called.
TEST(GrammarTest, ErrorsAndHelpEndTheProcess) {
  const std::string create_usage = "Usage: quillctl create [OPTIONS] <NAME>";
  static const struct {
    std::vector<std::string> args;
    int status;
    // Requested help and the version belong on standard output; errors, and the help shown for no
    // arguments, on standard error.
    bool on_stdout;
    // Compared with the whole first line, not just its beginning.
    std::string first_line;
    std::string usage;  // empty: no usage line expected
  } cases[] = {
      {{}, 2, false, "A CLI for creating k8 clusters", "Usage: quillctl <COMMAND>"},
      {{"--help"}, 0, true, "A CLI for creating k8 clusters", "Usage: quillctl <COMMAND>"},
      {{"help"}, 0, true, "A CLI for creating k8 clusters", "Usage: quillctl <COMMAND>"},
      {{"help", "create"}, 0, true, "Creates a new cluster", create_usage},
      {{"create", "--help"}, 0, true, "Creates a new cluster", create_usage},
      {{"create", "-h"}, 0, true, "Creates a new cluster", create_usage},
      {{"ps", "--help"},
       0,
       true,
       "Like `docker ps` to get the list of running Kubernetes clusters",
       "Usage: quillctl ps [OPTIONS]"},
      {{"bogus"}, 2, false, "error: unrecognized subcommand 'bogus'", "Usage: quillctl <COMMAND>"},
      {{"--version"}, 0, true, "quillctl " + std::string(kVersion), ""},
      {{"-V"}, 0, true, "quillctl " + std::string(kVersion), ""},
      {{"ps", "-o", "yaml"},
       2,
       false,
       "error: invalid value 'yaml' for '--output <FORMAT>': possible values: table, json",
       ""},
      {{"ps", "-o"},
       2,
       false,
       "error: a value is required for '--output <FORMAT>' but none was supplied",
       ""},
      // Written with "=", the value is what follows it, as with long names.
      {{"ps", "-o=yaml"},
       2,
       false,
       "error: invalid value 'yaml' for '--output <FORMAT>': possible values: table, json",
       ""},
      {{"ps", "-o="},
       2,
       false,
       "error: invalid value '' for '--output <FORMAT>': possible values: table, json",
       ""},
      {{"ps", "--output="},
       2,
       false,
       "error: invalid value '' for '--output <FORMAT>': possible values: table, json",
       ""},
      {{"create", "demo", "--ttl="},
       2,
       false,
       "error: invalid value '' for '--ttl <TTL>': TTL value cannot be empty",
       ""},
      {{"create"},
       2,
       false,
       "error: the following required arguments were not provided:",
       create_usage},
      {{"create", "demo", "extra"},
       2,
       false,
       "error: unexpected argument 'extra' found",
       create_usage},
      {{"create", "demo", "--interactive"},
       2,
       false,
       "error: unexpected argument '--interactive' found",
       create_usage},
      {{"create", "demo", "--ttl"},
       2,
       false,
       "error: a value is required for '--ttl <TTL>' but none was supplied",
       ""},
      {{"create", "demo", "--ttl", "5x"},
       2,
       false,
       "error: invalid value '5x' for '--ttl <TTL>': '5x' is not a valid TTL — use a number "
       "followed by a unit: m (minutes), h (hours), d (days), w (weeks), or mon (months), e.g. "
       "20m, 4h, 1d, 1.5d, 1w, 1mon",
       ""},
      {{"create", "demo", "--timeout", "5x"},
       2,
       false,
       "error: invalid value '5x' for '--timeout <DURATION>': '5x' is not a valid TTL — use a "
       "number followed by a unit: m (minutes), h (hours), d (days), w (weeks), or mon (months), "
       "e.g. 20m, 4h, 1d, 1.5d, 1w, 1mon",
       ""},
      {{"create", "demo", "--disk-size", "2.5"},
       2,
       false,
       "error: invalid value '2.5' for '--disk-size <DISK_SIZE>': invalid digit found in string",
       ""},
      {{"create", "demo", "--disk-size=3000000000"},
       2,
       false,
       "error: invalid value '3000000000' for '--disk-size <DISK_SIZE>': 3000000000 is not in "
       "-2147483648..=2147483647",
       ""},
      {{"create", "demo", "--cpu-limit", "two"},
       2,
       false,
       "error: invalid value 'two' for '--cpu-limit <CPU_LIMIT>': invalid float literal",
       ""},
      {{"delete", "--uuid", "A", "--name", "B"},
       2,
       false,
       "error: the argument '--uuid <UUID>' cannot be used with '--name <NAME>'",
       "Usage: quillctl delete [OPTIONS]"},
      {{"switch", "A", "--name", "B"},
       2,
       false,
       "error: the argument '<ID>' cannot be used with '--name <NAME>'",
       "Usage: quillctl switch [OPTIONS] [ID]"},
      {{"gen-ssl"},
       2,
       false,
       "error: the following required arguments were not provided:",
       "Usage: quillctl gen-ssl [OPTIONS] <DOMAIN>"},
      {{"token-login"},
       2,
       false,
       "error: the following required arguments were not provided:",
       "Usage: quillctl token-login <TOKEN_VALUE>"},
      {{"create", "demo", "--it", "--it"},
       2,
       false,
       "error: the argument '--it' cannot be used multiple times",
       create_usage},
      {{"completion", "tcsh"},
       2,
       false,
       "error: invalid value 'tcsh' for '<SHELL>': possible values: bash, zsh, fish, powershell",
       ""},
      {{"completion", "Bash"},
       2,
       false,
       "error: invalid value 'Bash' for '<SHELL>': possible values: bash, zsh, fish, powershell",
       ""},
      {{"completion"},
       2,
       false,
       "error: the following required arguments were not provided:",
       "Usage: quillctl completion <SHELL>"},
      {{"completion", "bash", "zsh"},
       2,
       false,
       "error: unexpected argument 'zsh' found",
       "Usage: quillctl completion <SHELL>"},
  };
  for (const auto& c : cases) {
    // Joins the arguments so that a failure names its case; for the case without arguments the
    // label is empty.
    std::string label;
    for (const auto& a : c.args)
      label += a + " ";
    Outcome o = parse(c.args);
    EXPECT_FALSE(o.cli) << label;
    EXPECT_EQ(o.status, c.status) << label;
    const std::string& shown = c.on_stdout ? o.out : o.err;
    // The other stream must stay silent, so that a script reading standard output never receives
    // error text.
    EXPECT_EQ(c.on_stdout ? o.err : o.out, "") << label;
    auto ls = shown_lines(shown);
    // front() and back() below need at least one line, so an empty output has to end the test
    // here.
    ASSERT_FALSE(ls.empty()) << label;
    EXPECT_EQ(ls.front(), c.first_line) << label;
    // Looks for the usage as a complete line. With an empty `usage` this search matches any blank
    // line, so the result means something only where a usage was given.
    bool has_usage = std::find(ls.begin(), ls.end(), c.usage) != ls.end();
    if (!c.usage.empty()) {
      EXPECT_TRUE(has_usage) << label << "\n" << shown;
    }
    // The closing hint belongs to real errors. Calling quillctl without arguments also ends with 2
    // but prints the help screen, which the "error: " test keeps out of this block.
    if (c.status == 2 && c.first_line.starts_with("error: ")) {
      EXPECT_EQ(ls.back(), "For more information, try '--help'.") << label;
      EXPECT_EQ(has_usage || c.usage.empty(), true) << label;
      // Errors about a value name the argument and leave out the usage, so here an empty `usage`
      // demands that no usage line appears at all. The --version cases also have an empty one but
      // end with 0 and do not get this far.
      if (c.usage.empty()) {
        EXPECT_EQ(std::count_if(ls.begin(), ls.end(),
                                [](const std::string& l) { return l.starts_with("Usage:"); }),
                  0)
            << label;
      }
    }
  }
}

// Pins the layout of a missing-argument error, each missing argument on a line indented by two
// blanks, and the suggestions for near misses.
TEST(GrammarTest, MissingArgumentsAreListedAndTipsOffered) {
  Outcome o = parse({"create"});
  EXPECT_EQ(o.err,
            "error: the following required arguments were not provided:\n  <NAME>\n\n"
            "Usage: quillctl create [OPTIONS] <NAME>\n\nFor more information, try '--help'.\n");
  // "crate" is one letter short of "create", close enough for a suggestion.
  o = parse({"crate"});
  EXPECT_NE(o.err.find("\n  tip: a similar subcommand exists: 'create'\n"), std::string::npos);
  // "--tll" differs from "--ttl" in one letter. Unlike the tip above, the text looked for has no
  // closing line break, so more may follow on that line.
  o = parse({"create", "demo", "--tll", "4h"});
  EXPECT_NE(o.err.find("  tip: a similar argument exists: '--ttl'"), std::string::npos);
}

// Pins the complete screen. The longest forms, such as --description <DESCRIPTION> with 27
// characters, set the column where the help texts start, two blanks further on. Options without a
// letter are indented by six so that their names line up with --output after "-o, ". Defaults
// appear as the table writes them: "2" here, though it parses to 2.0.
TEST(GrammarTest, CreateHelpScreen) {
  Outcome o = parse({"create", "--help"});
  EXPECT_EQ(o.out,
            "Creates a new cluster\n"
            "\n"
            "Usage: quillctl create [OPTIONS] <NAME>\n"
            "\n"
            "Arguments:\n"
            "  <NAME>\n"
            "\n"
            "Options:\n"
            "      --description <DESCRIPTION>  [default: No description provided]\n"
            "      --cpu-limit <CPU_LIMIT>      [default: 2]\n"
            "      --ram-limit <RAM_LIMIT>      [default: 3.5]\n"
            "      --disk-size <DISK_SIZE>      [default: 20]\n"
            "      --region-code <REGION_CODE>  [default: ap_south_1]\n"
            "      --ttl <TTL>                  Accepts human-friendly durations: 20m, 4h, 1d, "
            "1.5d, 1w, 1mon. A bare number is still accepted and treated as seconds, for backward "
            "compatibility with the old `--ttl <seconds>` form [default: 50m]\n"
            "      --do-not-delete\n"
            "      --it                         Interactive mode — walks through picking a "
            "recommended resource tier and a TTL via prompts, instead of requiring flags\n"
            "      --merge                      Put the cluster into the kubeconfig beside its "
            "other entries (context quillfen-NAME) instead of replacing the file; "
            "QUILLCTL_KUBECONFIG_MERGE=1 makes it the default\n"
            "      --exec-credential            Write a user that runs `quillctl kube-credential` "
            "for a credential that renews itself; QUILLCTL_KUBECONFIG_EXEC=1 makes it the "
            "default\n"
            "      --timeout <DURATION>         Give up waiting for the cluster to be ready after "
            "this long (status 124); the same forms as --ttl\n"
            "  -o, --output <FORMAT>            table, or json: once the cluster is ready and its "
            "kubeconfig written, one JSON object (identifier, name, kubeconfig, context, "
            "expires_at) alone on standard output; every other line goes to standard error "
            "[default: table]\n"
            "  -h, --help                       Print help\n"
            "\n"
            "The kubeconfig goes to KUBECONFIG, else ~/.kube/config. A KUBECONFIG list (a:b) names "
            "the file kubectl writes to: the first one that exists, else the last. A kubeconfig "
            "that quillctl did not write itself is first kept beside it as "
            "FILE.YYYYmmdd-HHMMSS.bak (owner-only; the three newest are kept).\n");
}

// Tries each accepted name, since kBash is also the record's initial value and "bash" alone would
// not show that the text was converted.
TEST(GrammarTest, CompletionTakesOneOfItsShells) {
  static const struct {
    std::string name;
    Shell shell;
  } cases[] = {
      {"bash", Shell::kBash},
      {"zsh", Shell::kZsh},
      {"fish", Shell::kFish},
      {"powershell", Shell::kPowerShell},
  };
  for (const auto& c : cases) {
    Outcome o = parse({"completion", c.name});
    ASSERT_TRUE(o.cli) << c.name << o.err;
    EXPECT_EQ(std::get<CompletionCommand>(o.cli->command).shell, c.shell) << c.name;
  }
}

// The short option takes its value as the next argument, attached (-ojson) or after "=" (-o=json);
// in the last form the "=" is not part of the value. Without the option the table format applies.
TEST(GrammarTest, PsOutputFormats) {
  static const struct {
    std::vector<std::string> args;
    OutputFormat output;
  } cases[] = {
      {{"ps"}, OutputFormat::kTable},
      {{"ps", "-o", "json"}, OutputFormat::kJson},
      {{"ps", "-ojson"}, OutputFormat::kJson},
      {{"ps", "-o=json"}, OutputFormat::kJson},
      {{"ps", "-o=table"}, OutputFormat::kTable},
      {{"ps", "--output=json"}, OutputFormat::kJson},
      {{"ps", "--output", "table"}, OutputFormat::kTable},
  };
  for (const auto& c : cases) {
    Outcome o = parse(c.args);
    ASSERT_TRUE(o.cli) << c.args.back();
    EXPECT_EQ(std::get<PsCommand>(o.cli->command).output, c.output) << c.args.back();
  }
}

// A token may begin with "-"; whatever is given to token-login never shows
// in an error.
TEST(GrammarTest, TokenLoginTakesDashedTokensAndNeverEchoesThem) {
  // Each of these looks like an option, a lone dash or an option with a value, yet fills the
  // positional without a "--" before it.
  for (const std::string token : {"-abc", "--abc", "-", "-o", "--output=x"}) {
    Outcome o = parse({"token-login", token});
    ASSERT_TRUE(o.cli) << token << o.err;
    EXPECT_EQ(std::get<TokenLoginCommand>(o.cli->command).token_value, token);
  }
  // The first text is taken as the token, so the second is one argument too many. Both contain
  // "secret", so a single search shows that neither was echoed into the error.
  Outcome o = parse({"token-login", "-secret1", "-secret2"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.find("secret"), std::string::npos) << o.err;
  // A "--" is still accepted as a separator and does not become the token itself.
  o = parse({"token-login", "--", "-secret3"});
  ASSERT_TRUE(o.cli);
  EXPECT_EQ(std::get<TokenLoginCommand>(o.cli->command).token_value, "-secret3");
  EXPECT_EQ(parse({"token-login", "--help"}).status, 0);
}

// The options of pipelines: JSON results, a clean-up that tolerates a cluster
// already gone, and prune's filters, of which one is needed and none empty.
TEST(GrammarTest, PipelineOptions) {
  // Also shows that options may come before the positional name.
  auto c = std::get<CreateOptions>(parse({"create", "-o", "json", "pr-1"}).cli->command);
  EXPECT_EQ(c.output, OutputFormat::kJson);
  auto w = std::get<WaitCommand>(parse({"wait", "--output=json", "id-1"}).cli->command);
  EXPECT_EQ(w.output, OutputFormat::kJson);
  EXPECT_EQ(std::get<WaitCommand>(parse({"wait", "id-1"}).cli->command).output,
            OutputFormat::kTable);
  EXPECT_TRUE(std::get<DeleteOptions>(
                  parse({"delete", "--name", "pr-1", "--ignore-not-found"}).cli->command)
                  .ignore_not_found);

  auto p = std::get<PruneOptions>(
      parse({"prune", "--older-than", "6h", "--name", "pr-*", "--dry-run", "--yes", "-o", "json"})
          .cli->command);
  ASSERT_TRUE(p.older_than);
  // 6h becomes 6 * 3600 = 21600 seconds.
  EXPECT_EQ(p.older_than->seconds, 6 * 3600);
  EXPECT_EQ(p.name, "pr-*");
  EXPECT_TRUE(p.dry_run && p.yes);
  EXPECT_EQ(p.output, OutputFormat::kJson);
  // One filter is enough, and the glob's "?" is kept as an ordinary character of the text.
  p = std::get<PruneOptions>(parse({"prune", "--name=pr-?"}).cli->command);
  EXPECT_FALSE(p.older_than || p.dry_run || p.yes);

  static const struct {
    std::vector<std::string> args;
    // A fragment to look for anywhere in the error text, not the whole message, so some cases give
    // only its telling part. --yes on its own is refused like a bare prune, because it selects no
    // clusters.
    std::string error;
  } refused[] = {
      {{"prune"},
       "error: the following required arguments were not provided:\n"
       "  <--older-than <DURATION>|--name <GLOB>>\n"},
      {{"prune", "--yes"}, "  <--older-than <DURATION>|--name <GLOB>>\n"},
      {{"prune", "--name", ""},
       "error: invalid value '' for '--name <GLOB>': an empty pattern matches nothing\n"},
      {{"prune", "--name="}, "an empty pattern matches nothing"},
      {{"prune", "--older-than", "6x"}, "error: invalid value '6x' for '--older-than <DURATION>'"},
      {{"create", "-o", "yaml", "x"}, "possible values: table, json"},
  };
  for (const auto& r : refused) {
    Outcome o = parse(r.args);
    // The last argument serves as the label; none of the lists is empty, which back() relies on.
    EXPECT_EQ(o.status, 2) << r.args.back();
    EXPECT_NE(o.err.find(r.error), std::string::npos) << o.err;
  }
  // The completer's own command is hidden: never suggested.
  EXPECT_EQ(parse({"__complet"}).err.find("__complete"), std::string::npos);
  // Being hidden affects only listings and suggestions: typed in full, the command parses like the
  // others.
  EXPECT_TRUE(
      std::holds_alternative<CompleteCommand>(parse({"__complete", "powershell"}).cli->command));
}

// Pins the order of the listing, which is that of the table, with "help" added at the end and the
// hidden __complete left out. Names are padded to the longest, kube-credential with 15 characters,
// plus two blanks; a longer command name would shift each line.
TEST(GrammarTest, TopLevelHelpListsCommandsInOrder) {
  Outcome o = parse({"help"});
  EXPECT_EQ(o.out,
            "A CLI for creating k8 clusters\n"
            "\n"
            "Usage: quillctl <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  create           Creates a new cluster\n"
            "  delete           Deletes a cluster if not deleted automatically by ttl config\n"
            "  gen-ssl          Generates SSL for a given ingress\n"
            "  ps               Like `docker ps` to get the list of running Kubernetes clusters\n"
            "  switch           switch\n"
            "  refresh-token    Refresh the kubeconfig for the currently selected cluster\n"
            "  token-login      Create a temperary session using token\n"
            "  completion       Prints the shell completion script\n"
            "  kube-credential  Prints a cluster's credential for kubectl (its exec plugin)\n"
            "  wait             Waits until a cluster being made is ready and makes it current\n"
            "  run              Creates a cluster, runs a command against it, then deletes it\n"
            "  prune            Deletes the clusters that match a name pattern or an age\n"
            "  help             Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");
}

}  // namespace
}  // namespace quill::cli
