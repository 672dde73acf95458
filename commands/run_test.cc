#include "commands/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <map>

#include "base/exit.h"
#include "commands/testing/fake_context.h"
#include "platform/runtime.h"

namespace quill::commands {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Answers the creation only once the test lets it (a slow service); every
// other request at once, as FakeExchange does.
class HeldCreation : public net::HttpExchange {
 public:
  explicit HeldCreation(asio::any_io_executor executor) : released_(executor, 1) {}

  void release(std::uint16_t status, std::string body) {
    released_.async_send(error_code{}, net::HttpResponse{status, "application/json", body},
                         [](error_code) {});
  }
  std::vector<std::string> requests;

  asio::awaitable<base::Expected<net::HttpAnswer, net::TransportError>> exchange(
      const net::HttpRequest& request, const net::Url& url) override {
    std::string key = request.method + " " + url.absolute();
    requests.push_back(key);
    if (key == std::string("POST ") + FakeContext::kProvisioner + "/cluster") {
      auto [error, response] =
          co_await released_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) co_return net::TransportError{"never answered"};
      co_return net::HttpAnswer{response, {}};
    }
    if (key == std::string("DELETE ") + FakeContext::kProvisioner + "/cluster/c-1") {
      co_return net::HttpAnswer{{200, "application/json", "\"deleting\""}, {}};
    }
    co_return net::TransportError{"no answer for " + key};
  }

 private:
  asio::experimental::channel<void(error_code, net::HttpResponse)> released_;
};

// An interruption source the test sends on.
class NoWatcher : public platform::InterruptionWatcher {};

// The guardian's channel, kept as text: no guardian process is started.
class RecordingChannel : public platform::GuardianChannel {
 public:
  explicit RecordingChannel(std::string& sent) : sent_(sent) {}
  bool send(std::string_view bytes) override {
    sent_ += bytes;
    return true;
  }

 private:
  std::string& sent_;
};

// Starts no guardian process: what run tells its guardian lands in `told`.
RunGuardian::Starter recording_guardian(std::string& told) {
  return
      [&told](const auto&,
              std::string_view first) -> base::Expected<std::unique_ptr<platform::GuardianChannel>,
                                                        platform::GuardianStartError> {
        told = first;
        return std::unique_ptr<platform::GuardianChannel>(std::make_unique<RecordingChannel>(told));
      };
}

TEST(RunTest, AnInterruptionDuringTheCreationLetsItFinishThenDeletesItsCluster) {
  static const struct {
    std::uint16_t status;
    const char* body;
    int run_status;
    bool deleted;
  } cases[] = {
      // The service made the cluster: it is deleted, whatever the signal.
      {200, R"({"message": "Cluster creation started", "id": 1, "identifier": "c-1"})", 143, true},
      // No cluster: nothing to delete; the status still says what ended it.
      {500, R"("no capacity")", 143, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    asio::io_context io;
    FakeContext fake;
    fake.console.keep_lines_off_stdout();  // as the entry does for run
    auto exchange = std::make_shared<HeldCreation>(io.get_executor());
    net::Configuration held;
    held.base_path = FakeContext::kProvisioner;
    held.user_agent = "quillctl-test";
    held.client = std::make_shared<net::HttpClient>(exchange);
    fake.context.provisioner = net::with_token(std::move(held), "session-token");
    std::shared_ptr<platform::InterruptionChannel> interruptions;
    RunSeams seams;
    seams.watch_interruptions = [&](std::shared_ptr<platform::InterruptionChannel> channel) {
      interruptions = channel;
      return std::make_unique<NoWatcher>();
    };
    std::string told_guardian;
    seams.start_guardian = recording_guardian(told_guardian);
    cli::RunOptions options;
    options.create.name = "demo";
    options.command = {"true"};
    std::optional<int> status;
    asio::co_spawn(io,
                   run_command(fake.context, options, "session-token",
                               iam::models::ValidateApiTokenResponse{}, seams),
                   [&](std::exception_ptr error, int value) {
                     ASSERT_FALSE(error);
                     status = value;
                   });
    io.poll();
    ASSERT_TRUE(interruptions) << "not watched from the creation request on";
    ASSERT_EQ(
        std::vector<std::string>{std::string("POST ") + FakeContext::kProvisioner + "/cluster"},
        exchange->requests);
    interruptions->async_send(error_code{}, platform::Interruption::kTerminate, [](error_code) {});
    io.poll();
    // The creation goes on.
    EXPECT_FALSE(status);
    EXPECT_EQ("⚠️ " + interruption_name(platform::Interruption::kTerminate) +
                  ": the cluster is deleted once its creation is answered\n",
              fake.console.err_text());
    exchange->release(c.status, c.body);
    io.run();
    EXPECT_EQ(c.run_status, status);
    const std::string deletion =
        std::string("DELETE ") + FakeContext::kProvisioner + "/cluster/c-1";
    EXPECT_EQ(c.deleted ? 2u : 1u, exchange->requests.size());
    if (c.deleted) {
      EXPECT_EQ(deletion, exchange->requests.back());
      EXPECT_NE(std::string::npos, fake.console.err_text().find("🗑️ Cluster c-1 deleted\n"))
          << fake.console.err_text();
      // Its guardian heard of the deletion, so it ends doing nothing.
      EXPECT_NE(std::string::npos, told_guardian.find("deleted")) << told_guardian;
    } else {
      EXPECT_EQ("", told_guardian) << "no cluster: no guardian";
    }
  }
}

// What run looks up before anything is asked of the services.
TEST(RunTest, AProgramThatCannotRunIsFoundOutBeforeAnyRequest) {
  FakeContext fake;
  fake.console.keep_lines_off_stdout();
  cli::RunOptions options;
  options.create.name = "demo";
  options.command = {"kubectl", "get", "pods"};
  EXPECT_EQ(127, prepare(fake.context, options));
  EXPECT_EQ("❌ kubectl: command not found\n", fake.console.err_text());
  fake.launcher.programs["kubectl"] = 0;
  EXPECT_EQ(base::kSuccessStatus, prepare(fake.context, options));
  EXPECT_TRUE(fake.exchange->requests().empty());
  EXPECT_TRUE(fake.launcher.starts.empty());
}

// run whole, on fakes: the cluster made, waited for, its kubeconfig written
// privately, the program run with it, the cluster deleted (unless kept).
TEST(RunTest, TheProgramGetsTheClusterAndTheClusterGoes) {
  using notify::EventKind;
  using notify::WaitError;
  static const struct {
    const char* name;
    notify::WaitOutcome outcome;
    bool keep;
    std::optional<platform::ChildStartError> start_error;
    int status;
    bool started;
    bool deleted;
  } cases[] = {
      {"its status", FakeContext::event(EventKind::kClusterCreated, "c-1"), false, std::nullopt, 3,
       true, true},
      {"kept", FakeContext::event(EventKind::kClusterCreated, "c-1"), true, std::nullopt, 3, true,
       false},
      {"not ready in time", WaitError{WaitError::kTimedOut, ""}, false, std::nullopt,
       base::kTimedOutStatus, false, true},
      {"the cluster failed", FakeContext::event(EventKind::kClusterCreationFailed, "c-1"), false,
       std::nullopt, base::kRunFailureStatus, false, true},
      {"not executable after all", FakeContext::event(EventKind::kClusterCreated, "c-1"), false,
       platform::ChildStartError{platform::ChildStartError::Kind::kNotExecutable, EACCES}, 126,
       true, true},
  };
  platform::Runtime runtime;  // Its workers wait for the program.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext fake;
    fake.console.keep_lines_off_stdout();
    fake.exchange->answer(std::string("POST ") + FakeContext::kProvisioner + "/cluster", 200,
                          R"({"message":"Cluster creation started","id":1,"identifier":"c-1"})");
    fake.exchange->answer(std::string("DELETE ") + FakeContext::kProvisioner + "/cluster/c-1", 200,
                          R"("deleting")");
    fake.answer_kubeconfig("c-1");
    fake.waiter.outcome = c.outcome;
    fake.launcher.programs["kubectl"] = 3;
    fake.launcher.start_error = c.start_error;
    cli::RunOptions options;
    options.create.name = "demo";
    options.create.timeout = cli::Duration{60, "1m"};
    options.keep = c.keep;
    options.command = {"kubectl", "get", "pods"};
    RunSeams seams;
    seams.watch_interruptions = [](std::shared_ptr<platform::InterruptionChannel>) {
      return std::make_unique<NoWatcher>();
    };
    std::string told_guardian;
    seams.start_guardian = recording_guardian(told_guardian);
    EXPECT_EQ(c.status, fake.run(run_command(fake.context, options, "session-token",
                                             iam::models::ValidateApiTokenResponse{}, seams)));

    ASSERT_EQ(1u, fake.waiter.waits.size());
    EXPECT_EQ("c-1", fake.waiter.waits[0].wait_for);
    EXPECT_EQ(std::chrono::seconds(60), fake.waiter.waits[0].timeout);
    EXPECT_EQ(c.started ? 1u : 0u, fake.launcher.starts.size());
    if (c.started) {
      const auto& start = fake.launcher.starts[0];
      EXPECT_EQ(options.command, start.argv);
      std::map<std::string, std::optional<std::string>> changes(start.environment.begin(),
                                                                start.environment.end());
      ASSERT_TRUE(changes.contains("KUBECONFIG"));
      ASSERT_TRUE(changes["KUBECONFIG"]);
      EXPECT_TRUE(changes["KUBECONFIG"]->starts_with("/tmp/quillctl-run-"))
          << *changes["KUBECONFIG"];
      EXPECT_EQ("c-1", changes["QUILLFEN_CLUSTER_ID"]);
      EXPECT_EQ("demo", changes["QUILLFEN_CLUSTER_NAME"]);
      ASSERT_TRUE(changes.contains("QUILLCTL_SESSION_TOKEN")) << "the token is taken away";
      EXPECT_EQ(std::nullopt, changes["QUILLCTL_SESSION_TOKEN"]);
    }
    const auto& requests = fake.exchange->requests();
    const std::string deletion =
        std::string("DELETE ") + FakeContext::kProvisioner + "/cluster/c-1";
    EXPECT_EQ(c.deleted, std::find(requests.begin(), requests.end(), deletion) != requests.end());
    // The user's kubeconfig and saved id are not touched; nothing is left behind.
    EXPECT_FALSE(fake.files.file("/home/me/.kube/config"));
    EXPECT_FALSE(fake.files.file("/home/me/.quillfen/k8"));
    for (const std::string& path : fake.files.file_paths()) {
      EXPECT_FALSE(path.starts_with("/tmp/quillctl-run-")) << path << " left behind";
    }
    EXPECT_EQ("", fake.console.out_text()) << "standard output is the program's";
  }
}

}  // namespace
}  // namespace quill::commands
