/*
 * Checks the guardian from its record format up to run's side of the link, without processes,
 * network or real waiting. The pure parts (records, classification, retry delays) are called
 * directly. guard() runs on a private io_context against FakeEffects, which keeps a made-up clock
 * and writes each action into one ordered list. The log is tested on in-memory files, and
 * RunGuardian talks to a FakeChannel whose bytes are read back with the guardian's own parser, so
 * both ends are held to the same format.
 */
#include "commands/guardian.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <deque>
#include <map>
#include <vector>

#include "base/env.h"
#include "base/testing/capturing_console.h"
#include "base/testing/fake_files.h"

namespace quill::commands {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;
using Error = net::ServiceError<provisioner::OperationError>;
using Result = base::Expected<std::string, Error>;

// An error that carries a response with this status, as opposed to a TransportError, which has
// none.
Result answered(std::uint16_t status) {
  return Error{net::ResponseContent<provisioner::OperationError>{status, "\"no\"", {}}};
}

TEST(GuardianRecordsTest, ReadBackWhatRunWroteWhateverTheValuesHold) {
  // The token holds a space, newlines and text that resembles a record header, and the directory
  // ends in a newline. They survive only because the reader goes by the length. The unknown record
  // sits in the middle to show that skipping it does not lose those after it.
  std::string sent = guardian_record("service", "https://h:1/provisioner/") +
                     guardian_record("token", "tok en\nwith 12 lines\n") +
                     guardian_record("cluster", "c-1") +
                     guardian_record("directory", "/tmp/quillctl-run- x\n") +
                     guardian_record("unknown", "ignored") + guardian_record("group", "4242") +
                     guardian_record("end", "deleted");
  GuardianInstructions read = read_guardian_instructions(sent);
  EXPECT_EQ("https://h:1/provisioner/", read.service);
  EXPECT_EQ("tok en\nwith 12 lines\n", read.token);
  EXPECT_EQ("c-1", read.cluster);
  EXPECT_EQ(std::filesystem::path("/tmp/quillctl-run- x\n"), read.directory);
  EXPECT_EQ(std::optional<std::int64_t>(4242), read.group);
  EXPECT_EQ(std::optional<std::string>("deleted"), read.final_word);
}

TEST(GuardianRecordsTest, AFinalWordCutShortIsNoFinalWord) {
  // run may be killed in the middle of any write: whatever part of its last
  // record arrived, what came before it stands and the final word does not.
  const std::string before = guardian_record("cluster", "c-1") + guardian_record("group", "77");
  const std::string sent = before + guardian_record("end", "kept");
  // Tries every cut from no byte of the last record up to all but its closing newline. That last
  // cut leaves "end 4\nkept", where the word is complete but still must not count.
  for (std::size_t cut = before.size(); cut < sent.size(); ++cut) {
    SCOPED_TRACE(cut);
    GuardianInstructions read = read_guardian_instructions(std::string_view(sent).substr(0, cut));
    EXPECT_EQ("c-1", read.cluster);
    EXPECT_EQ(std::optional<std::int64_t>(77), read.group);
    EXPECT_FALSE(read.final_word);
  }
  EXPECT_EQ(std::optional<std::string>("kept"), read_guardian_instructions(sent).final_word);
  // In turn: the closing newline is missing, the length is no number, the length is negative, the
  // newline is missing again, the length is too short (the byte after "kep" is "t", not a
  // newline), and a well-formed record whose word is neither "deleted" nor "kept".
  for (const char* bad : {"end 7\ndeleted", "end x\ndeleted\n", "end -1\n\n", "end 4\nkept",
                          "end 3\nkept\n", "end 6\nlater!\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_guardian_instructions(bad).final_word);
  }
}

TEST(GuardianDeletionTest, GoneIsDoneServerTroubleIsTriedAgainTheRestIsFinal) {
  static const struct {
    std::uint16_t status;
    DeletionOutcome outcome;
  } cases[] = {
      {404, DeletionOutcome::kGone},    {410, DeletionOutcome::kGone},
      {500, DeletionOutcome::kRetry},   {502, DeletionOutcome::kRetry},
      {503, DeletionOutcome::kRetry},   {599, DeletionOutcome::kRetry},
      {408, DeletionOutcome::kRetry},   {429, DeletionOutcome::kRetry},
      {400, DeletionOutcome::kRefused}, {401, DeletionOutcome::kRefused},
      {403, DeletionOutcome::kRefused}, {409, DeletionOutcome::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(c.outcome, classify_deletion(answered(c.status)));
  }
  EXPECT_EQ(DeletionOutcome::kDeleted, classify_deletion(Result(std::string("ok"))));
  // A transport error has no status at all, so this covers the branch taken before any status is
  // looked at.
  EXPECT_EQ(DeletionOutcome::kRetry,
            classify_deletion(Result(Error{net::TransportError{"connection refused"}})));
}

TEST(GuardianRetryTest, DoublesFromOneSecondUpToTwentyWithinTwoMinutes) {
  std::vector<long> delays;
  seconds elapsed{0};
  // Attempts cost no time here, so elapsed is the sum of the delays: 1+2+4+8+16 is 31, and four
  // times 20 brings it to 111. A tenth delay would end at 131, past the 120 s window, so the loop
  // breaks there. The bound of 100 only keeps a next_retry() that never gives up from looping
  // forever.
  for (int failures = 1; failures < 100; ++failures) {
    auto delay = next_retry(failures, elapsed);
    if (!delay) break;
    delays.push_back(delay->count());
    elapsed += *delay;
  }
  EXPECT_EQ((std::vector<long>{1, 2, 4, 8, 16, 20, 20, 20, 20}), delays);
  EXPECT_EQ(seconds(111), elapsed);
  // Each is given no more than what is left of the window.
  EXPECT_EQ(std::optional<seconds>(seconds(20)), next_retry(9, seconds(99)));
  // The edge of the window is excluded: 100 + 20 and 119 + 1 both come to exactly 120 and are
  // turned down, while 99 + 20 above still fits.
  EXPECT_FALSE(next_retry(9, seconds(100)));
  EXPECT_FALSE(next_retry(1, seconds(119)));
  EXPECT_FALSE(next_retry(1, kGuardianRetryWindow));
}

// Records what the guardian did; deletion attempts answer as scripted (the
// last answer again once the script is used up), each taking `attempt_cost`
// of the fake time.
class FakeEffects : public GuardianEffects {
 public:
  std::string end_group(std::int64_t group) override {
    done.push_back("end group " + std::to_string(group));
    return "killed";
  }
  asio::awaitable<std::pair<DeletionOutcome, std::string>> delete_cluster(seconds limit) override {
    done.push_back("delete within " + std::to_string(limit.count()));
    limits.push_back(limit);
    // The last answer is never popped, so one scripted kRetry stands for a service that stays away
    // for good. The script must hold at least one answer, since front() needs an element.
    auto answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    // An attempt cannot outlast its limit, just as the real one stops waiting at its timer. With a
    // cost of 45 s and a limit of 27 s the clock moves by 27.
    now += std::min(attempt_cost, limit);
    co_return answer;
  }
  // Moves the fake clock instead of waiting, so two minutes of retries take no real time.
  asio::awaitable<void> sleep(seconds delay) override {
    done.push_back("sleep " + std::to_string(delay.count()));
    now += delay;
    co_return;
  }
  seconds elapsed() override { return now; }
  bool remove_directory(const std::filesystem::path& directory) override {
    done.push_back("remove " + directory.string());
    return true;
  }
  void log(const std::string& line) override {
    done.push_back("log " + line);
    lines.push_back(line);
  }

  std::deque<std::pair<DeletionOutcome, std::string>> answers{{DeletionOutcome::kDeleted, "ok"}};
  seconds attempt_cost{0};
  seconds now{0};
  // Every action in the order it happened, log lines included with a "log " prefix; `lines`
  // repeats the log lines alone, for tests that look only at the text.
  std::vector<std::string> done;
  std::vector<std::string> lines;
  std::vector<seconds> limits;
};

// Runs the coroutine to its end on this thread, which is why handing it references is enough. An
// exception in guard() is rethrown out of io.run() and fails the test, and value() throws if the
// coroutine never finished.
bool run_guard(const GuardianInstructions& instructions, FakeEffects& effects) {
  asio::io_context io;
  std::optional<bool> result;
  asio::co_spawn(io, guard(instructions, effects), [&](std::exception_ptr error, bool cleared) {
    if (error) std::rethrow_exception(error);
    result = cleared;
  });
  io.run();
  return result.value();
}

// What the guardian holds when run died midway: everything was told except the final word. Tests
// clear or add fields from here.
GuardianInstructions closed_channel() {
  GuardianInstructions instructions;
  instructions.service = "https://h/provisioner/";
  instructions.token = "secret-token";
  instructions.cluster = "c-1";
  instructions.directory = "/tmp/quillctl-run-abc";
  instructions.group = 4242;
  return instructions;
}

TEST(GuardTest, AFinalWordOrNothingToldMeansNothingIsDone) {
  for (const char* word : {"deleted", "kept"}) {
    SCOPED_TRACE(word);
    GuardianInstructions instructions = closed_channel();
    instructions.final_word = word;
    FakeEffects effects;
    EXPECT_TRUE(run_guard(instructions, effects));
    EXPECT_EQ(std::vector<std::string>{}, effects.done);
  }
  FakeEffects effects;
  // Default instructions have an empty cluster, as when run died before its first record was
  // complete. That counts as cleared, because there is nothing to delete.
  EXPECT_TRUE(run_guard(GuardianInstructions{}, effects));
  EXPECT_EQ(std::vector<std::string>{}, effects.done);
}

TEST(GuardTest, AClosedChannelEndsTheGroupThenDeletesThenRemovesTheDirectory) {
  FakeEffects effects;
  EXPECT_TRUE(run_guard(closed_channel(), effects));
  // The full list is compared, so a changed order fails as surely as a missing step. The first
  // attempt gets 120 s, the whole window, since no fake time has passed yet.
  EXPECT_EQ((std::vector<std::string>{
                "log run ended without deleting cluster c-1",
                "end group 4242",
                "log command's process group 4242: killed",
                "delete within 120",
                "log cluster c-1 deleted",
                "remove /tmp/quillctl-run-abc",
                "log removed /tmp/quillctl-run-abc",
            }),
            effects.done);
}

TEST(GuardTest, WithoutAGroupOrDirectoryOnlyTheClusterIsDeleted) {
  // run was killed before it made its directory or started its command.
  GuardianInstructions instructions = closed_channel();
  instructions.group.reset();
  instructions.directory.reset();
  FakeEffects effects;
  EXPECT_TRUE(run_guard(instructions, effects));
  EXPECT_EQ((std::vector<std::string>{"log run ended without deleting cluster c-1",
                                      "delete within 120", "log cluster c-1 deleted"}),
            effects.done);
}

TEST(GuardTest, OutcomesOfTheDeletion) {
  using O = DeletionOutcome;
  // The limits in the expected steps follow the fake clock: attempts are free here, so only the
  // sleeps count. After sleeping 1 s the next attempt gets 119, and after 2 s more it gets 117.
  static const struct {
    const char* name;
    std::vector<std::pair<O, std::string>> answers;
    bool cleared;
    std::vector<std::string> deletions_and_sleeps;
    const char* last_line_before_removal;
  } cases[] = {
      {"404",
       {{O::kGone, "status code 404 Not Found"}},
       true,
       {"delete within 120"},
       "cluster c-1 was gone already (status code 404 Not Found)"},
      {"410",
       {{O::kGone, "status code 410 Gone"}},
       true,
       {"delete within 120"},
       "cluster c-1 was gone already (status code 410 Gone)"},
      {"403 is not tried again",
       {{O::kRefused, "status code 403 Forbidden"}},
       false,
       {"delete within 120"},
       "deleting cluster c-1 was refused: status code 403 Forbidden"},
      {"503 and no answer, then accepted",
       {{O::kRetry, "status code 503"}, {O::kRetry, "connection refused"}, {O::kDeleted, "ok"}},
       true,
       {"delete within 120", "sleep 1", "delete within 119", "sleep 2", "delete within 117"},
       "cluster c-1 deleted"},
      {"503, then 404",
       {{O::kRetry, "status code 503"}, {O::kGone, "status code 404"}},
       true,
       {"delete within 120", "sleep 1", "delete within 119"},
       "cluster c-1 was gone already (status code 404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEffects effects;
    effects.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(c.cleared, run_guard(closed_channel(), effects));
    std::vector<std::string> deletions_and_sleeps;
    for (const auto& step : effects.done) {
      // Matches at position 0 only. Log entries such as "log deleting cluster ..." start with "log
      // " and so stay out of the comparison.
      if (step.rfind("delete", 0) == 0 || step.rfind("sleep", 0) == 0) {
        deletions_and_sleeps.push_back(step);
      }
    }
    EXPECT_EQ(c.deletions_and_sleeps, deletions_and_sleeps);
    // The directory goes whatever became of the cluster.
    ASSERT_GE(effects.lines.size(), 2u);
    // The last log line is about the directory, so the one before it tells how the deletion ended.
    // The size check above keeps the index from wrapping below zero.
    EXPECT_EQ(c.last_line_before_removal, effects.lines[effects.lines.size() - 2]);
    EXPECT_EQ("log removed /tmp/quillctl-run-abc", effects.done.back());
  }
}

TEST(GuardTest, AServiceThatStaysAwayIsGivenUpOnWithinTheWindow) {
  // Each attempt takes as long as a refused connection (instant) or as
  // long as the window allows (an unanswered one).
  for (seconds cost : {seconds(0), seconds(45)}) {
    SCOPED_TRACE(cost.count());
    FakeEffects effects;
    effects.answers = {{DeletionOutcome::kRetry, "connection refused"}};
    effects.attempt_cost = cost;
    EXPECT_FALSE(run_guard(closed_channel(), effects));
    EXPECT_LE(effects.now, kGuardianRetryWindow);
    for (seconds limit : effects.limits)
      EXPECT_LE(limit, kGuardianRetryWindow);
    // The slow service gets its three attempts. The instant one gets one attempt for each of the
    // nine delays and another after the last, so the bound of nine leaves room.
    EXPECT_GE(effects.limits.size(), cost.count() ? 3u : 9u);
    ASSERT_GE(effects.lines.size(), 2u);
    EXPECT_EQ("gave up deleting cluster c-1: connection refused",
              effects.lines[effects.lines.size() - 2]);
  }
}

TEST(GuardTest, TheLogNeverHoldsTheTokenAndShowsOutsideTextSafely) {
  GuardianInstructions instructions = closed_channel();
  instructions.cluster = "c-1\x1b[2J";
  FakeEffects effects;
  // The first answer is a retry, so its text reaches the "trying again" line, while the cluster's
  // escape sequence is in the lines that name the cluster. Both ways for outside text to enter the
  // log are thus covered.
  effects.answers = {{DeletionOutcome::kRetry, "odd\nanswer\x1b]0;"},
                     {DeletionOutcome::kDeleted, ""}};
  run_guard(instructions, effects);
  ASSERT_FALSE(effects.lines.empty());
  for (const auto& line : effects.lines) {
    EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
    EXPECT_EQ(std::string::npos, line.find('\n')) << line;
    EXPECT_EQ(std::string::npos, line.find("secret-token")) << line;
  }
}

TEST(GuardianLogTest, AppendsUnderTheHomeAndDropsTheOldestLinesPastTheLimit) {
  base::FakeFiles files;
  append_guardian_log(files, "one");
  append_guardian_log(files, "two");
  EXPECT_EQ(std::optional<std::string>("one\ntwo\n"),
            files.file("/home/me/.quillfen/guardian.log"));

  const std::string line(1000, 'x');
  // The 1100 lines of 1002 to 1005 bytes add up to about 1.10 million, just over the limit of
  // 1,048,576, so the log is cut once and then grows again. "one" and "two" are the oldest lines
  // and must be gone afterwards.
  for (int i = 0; i < 1100; ++i)
    append_guardian_log(files, line + std::to_string(i));
  std::string log = *files.file("/home/me/.quillfen/guardian.log");
  EXPECT_LT(log.size(), kGuardianLogLimit);
  // The 5 is the length of "1099\n": the newest line has to survive in full at the very end.
  EXPECT_EQ(line + "1099\n", log.substr(log.size() - line.size() - 5));
  // Whole lines only.
  EXPECT_EQ('x', log.front());
  EXPECT_EQ(std::string::npos, log.find("one"));

  // Without a home directory there is no place for the log, and the call must return without
  // creating any file.
  base::FakeFiles homeless(std::nullopt);
  append_guardian_log(homeless, "nowhere");
  EXPECT_EQ(std::vector<std::string>{}, homeless.file_paths());
}

TEST(GuardianLogTest, TwoGuardiansWritingAtOnceKeepBothLines) {
  base::FakeFiles files;
  const std::filesystem::path log = "/home/me/.quillfen/guardian.log";
  // The other guardian appends while it holds the log's lock.
  files.hold_lock_elsewhere("/home/me/.quillfen/guardian.log.lock", [&] {
    // Runs at the moment the log's lock is asked for. If append_guardian_log() read the log before
    // taking the lock, it would not see "theirs" and would write it away.
    files.add_file(log, files.file(log).value_or("") + "theirs\n");
  });
  append_guardian_log(files, "ours");
  EXPECT_EQ(std::optional<std::string>("theirs\nours\n"), files.file(log));

  // A lock that cannot be had still leaves the line.
  base::FakeFiles unlockable;
  unlockable.fail_lock("/home/me/.quillfen/guardian.log.lock", base::OsError{EACCES});
  append_guardian_log(unlockable, "line");
  EXPECT_EQ(std::optional<std::string>("line\n"), unlockable.file(log));
}

TEST(GuardianEnvironmentTest, OnlyTheHomeProxiesAndTrustStoreGoOn) {
  const std::map<std::string, std::string> job{
      {"HOME", "/home/me"},
      {"HTTPS_PROXY", "http://proxy:3128"},
      {"no_proxy", "localhost"},
      {"SSL_CERT_FILE", "/etc/ca.pem"},
      {"QUILLCTL_SESSION_TOKEN", "secret"},
      {"RUNNER_TRACKING_ID", "github_1234"},
      {"PATH", "/usr/bin"},
      {"KUBECONFIG", "/tmp/k"},
  };
  // Stands in for getenv(), with null for a name that is not set. The session token is in the map
  // to show that it does not travel by environment; the guardian gets it over the channel.
  auto env = guardian_environment([&](const char* name) -> const char* {
    auto found = job.find(name);
    return found == job.end() ? nullptr : found->second.c_str();
  });
  std::map<std::string, std::string> given(env.begin(), env.end());
  EXPECT_EQ((std::map<std::string, std::string>{{"HOME", "/home/me"},
                                                {"HTTPS_PROXY", "http://proxy:3128"},
                                                {"no_proxy", "localhost"},
                                                {"SSL_CERT_FILE", "/etc/ca.pem"}}),
            given);
}

// run's end of a channel, keeping what was sent; refuses to send once
// `broken`.
class FakeChannel : public platform::GuardianChannel {
 public:
  // Both references point into the FakeStarter, so it must outlive the channel. In return, the
  // sent bytes and the closed flag can still be checked after RunGuardian has destroyed its end.
  FakeChannel(std::string& sent, bool& closed) : sent_(sent), closed_(closed) {}
  ~FakeChannel() override { closed_ = true; }
  bool send(std::string_view bytes) override {
    if (broken) return false;
    sent_ += bytes;
    return true;
  }
  bool broken = false;

 private:
  std::string& sent_;
  bool& closed_;
};

struct FakeStarter {
  std::string sent;
  bool closed = false;
  bool fails = false;
  // Not owned: it is valid only while the RunGuardian still holds the channel, and must not be
  // used once `closed` is true.
  FakeChannel* channel = nullptr;
  std::vector<std::pair<std::string, std::string>> environment;

  RunGuardian::Starter starter() {
    return
        [this](const std::vector<std::pair<std::string, std::string>>& env,
               std::string_view first) -> base::Expected<std::unique_ptr<platform::GuardianChannel>,
                                                         platform::GuardianStartError> {
          // Fails before anything is recorded, so `sent` and `channel` stay untouched, as with a
          // process that never came up.
          if (fails) return platform::GuardianStartError{"fork", EAGAIN};
          environment = env;
          auto made = std::make_unique<FakeChannel>(sent, closed);
          channel = made.get();
          sent += first;
          return std::unique_ptr<platform::GuardianChannel>(std::move(made));
        };
  }
};

net::Configuration service() {
  net::Configuration configuration;
  configuration.base_path = "https://h:1/provisioner/";
  return configuration;
}

TEST(RunGuardianTest, TellsTheGuardianAsRunGoesAndClosesAfterTheFinalWord) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    base::CapturingConsole console;
    FakeStarter fake;
    RunGuardian guardian = RunGuardian::start(console, service(), "tok", "c-1", fake.starter());
    // Parsed right after the start, before run tells anything else: these three facts alone must
    // be enough for the guardian to delete the cluster.
    GuardianInstructions heard = read_guardian_instructions(fake.sent);
    EXPECT_EQ("https://h:1/provisioner/", heard.service);
    EXPECT_EQ("tok", heard.token);
    EXPECT_EQ("c-1", heard.cluster);
    guardian.directory(std::filesystem::absolute("private"));
    guardian.command_group(4242);
    // Still open after the facts along the way. Closing here would be taken for the death of run,
    // since no final word has been sent.
    EXPECT_FALSE(fake.closed);
    keep ? guardian.kept() : guardian.deleted();
    EXPECT_TRUE(fake.closed);
    heard = read_guardian_instructions(fake.sent);
    EXPECT_EQ(std::filesystem::absolute("private"), heard.directory);
    EXPECT_EQ(std::optional<std::int64_t>(4242), heard.group);
    EXPECT_EQ(std::optional<std::string>(keep ? "kept" : "deleted"), heard.final_word);
    // A guardian that started says nothing to the user, and its environment must not hold the
    // session token.
    EXPECT_EQ("", console.err_text());
    for (const auto& [name, value] : fake.environment)
      EXPECT_NE("QUILLCTL_SESSION_TOKEN", name);
  }
}

TEST(RunGuardianTest, ARelativeDirectoryIsToldAsAnAbsoluteOne) {
  // The guardian works in another folder.
  base::CapturingConsole console;
  FakeStarter fake;
  RunGuardian guardian = RunGuardian::start(console, service(), "tok", "c-1", fake.starter());
  guardian.directory("tmp/quillctl-run-x");
  EXPECT_EQ(std::filesystem::absolute("tmp/quillctl-run-x"),
            read_guardian_instructions(fake.sent).directory);
}

TEST(RunGuardianTest, AGuardianThatCannotStartIsOneLineAndRunGoesOn) {
  base::CapturingConsole console;
  FakeStarter fake;
  fake.fails = true;
  RunGuardian guardian = RunGuardian::start(console, service(), "tok", "c-1", fake.starter());
  // With no channel behind the link, these three calls must neither crash nor print: the expected
  // standard error below is the start's one line and nothing more.
  guardian.directory("/tmp/x");
  guardian.command_group(1);
  guardian.deleted();
  EXPECT_EQ("⚠️ No guardian for cluster c-1 (fork: " + base::os_error_text(EAGAIN) +
                "): if quillctl is killed, the cluster is left to its TTL\n",
            console.err_text());
  EXPECT_EQ("", console.out_text());
}

TEST(RunGuardianTest, AGuardianGoneIsToldNothingMore) {
  base::CapturingConsole console;
  FakeStarter fake;
  RunGuardian guardian = RunGuardian::start(console, service(), "tok", "c-1", fake.starter());
  // Imitates a guardian that died first. The failed send in command_group() makes RunGuardian drop
  // the channel, which sets `closed`; deleted() then finds no channel and must not reach for the
  // destroyed one.
  fake.channel->broken = true;
  guardian.command_group(1);
  EXPECT_TRUE(fake.closed);
  guardian.deleted();
  EXPECT_EQ(std::nullopt, read_guardian_instructions(fake.sent).group);
}

}  // namespace
}  // namespace quill::commands
