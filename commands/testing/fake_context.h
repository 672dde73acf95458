// A CommandContext made of fakes, for running commands in-process in tests:
// a capturing console, scripted prompts, files in memory, a clock that
// stands still, an environment and standard input of the test's making, a
// notification wait that ends as the test says, programs that end at once,
// and both services answered from a table by an HTTP exchange that records
// every request. Test support: for the tests of this layer only, never
// linked into quillctl.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/capturing_console.h"
#include "base/testing/fake_environment.h"
#include "base/testing/fake_files.h"
#include "base/testing/fixed_clock.h"
#include "commands/context.h"
#include "net/transport.h"
#include "notify/events.h"
#include "notify/listener.h"
#include "platform/child_process.h"
#include "platform/stdin_line.h"
#include "term/testing/scripted_prompter.h"

namespace quill::commands {

/// Answers each request by its method and URL ("GET https://p.test/x");
/// a request without an answer fails as the network would. Records the
/// requests in order, in the same form.
class FakeExchange : public net::HttpExchange {
 public:
  /// Answers `method_and_url` with `status` and the JSON `body`.
  void answer(const std::string& method_and_url, std::uint16_t status, std::string body) {
    answers_[method_and_url] =
        net::HttpAnswer{net::HttpResponse{status, "application/json", std::move(body)}, {}};
  }
  /// The requests sent so far.
  const std::vector<std::string>& requests() const { return requests_; }
  /// Their bodies, in the same order (empty: none).
  const std::vector<std::string>& bodies() const { return bodies_; }

  boost::asio::awaitable<base::Expected<net::HttpAnswer, net::TransportError>> exchange(
      const net::HttpRequest& request, const net::Url& url) override {
    std::string key = request.method + " " + url.absolute();
    requests_.push_back(key);
    bodies_.push_back(request.body.value_or(""));
    auto found = answers_.find(key);
    if (found == answers_.end()) co_return net::TransportError{"no answer for " + key};
    co_return found->second;
  }

 private:
  std::map<std::string, net::HttpAnswer> answers_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
};

/// Standard input holding one line (or an error) that the test typed.
class FakeInput : public platform::StandardInput {
 public:
  /// Whether it is a terminal.
  bool terminal = false;
  /// What read_line() returns.
  base::Expected<std::string, platform::StdinReadError> line = platform::StdinReadError{0};
  /// The limits read_line() was called with.
  std::vector<std::size_t> reads;

  bool is_terminal() const override { return terminal; }
  base::Expected<std::string, platform::StdinReadError> read_line(std::size_t limit) override {
    reads.push_back(limit);
    return line;
  }
};

/// Ends every wait with the outcome the test gave, after running the
/// wait's on_connected hook once (as one established connection would);
/// records what was waited for.
class FakeWaiter : public notify::NotificationWaiter {
 public:
  /// What a wait returns when on_connected does not decide it.
  notify::WaitOutcome outcome = notify::WaitError{notify::WaitError::kInterrupted, ""};
  /// What each wait was for, with its token and timeout.
  struct Wait {
    std::string wait_for;
    std::string token;
    std::optional<std::chrono::seconds> timeout;
  };
  std::vector<Wait> waits;

  boost::asio::awaitable<notify::WaitOutcome> wait(base::Console&,
                                                   const iam::models::ValidateApiTokenResponse&,
                                                   const std::string& wait_for,
                                                   const std::string& token,
                                                   notify::ListenOptions options) override {
    waits.push_back({wait_for, token, options.timeout});
    if (options.on_connected) {
      if (std::optional<notify::WaitOutcome> decided = co_await options.on_connected())
        co_return *decided;
    }
    co_return outcome;
  }
};

/// A program that has ended already with the status it was given.
class FakeProgram : public platform::Program {
 public:
  explicit FakeProgram(int status) : status_(status) {}
  int wait() override { return status_; }
  std::optional<std::string> ending_signal() const override { return std::nullopt; }
  void interrupt(platform::Interruption) override {}
  void kill() override {}
  std::int64_t group() const override { return 4242; }

 private:
  int status_;
};

/// Finds the programs it was told of (as /usr/bin/NAME), each refused by
/// start() as `start_error` says when that is set, else started as a
/// FakeProgram; records what it started.
class FakeLauncher : public platform::ProgramLauncher {
 public:
  /// The programs there are and the status each ends with.
  std::map<std::string, int> programs;
  /// A start that fails as this, when set.
  std::optional<platform::ChildStartError> start_error;
  /// Each start: the arguments and the environment changes.
  struct Start {
    std::vector<std::string> argv;
    std::vector<platform::EnvironmentChange> environment;
  };
  std::vector<Start> starts;

  base::Expected<std::string, platform::ChildStartError> find(
      const std::string& name) const override {
    if (!programs.contains(name))
      return platform::ChildStartError{platform::ChildStartError::Kind::kNotFound, 2};
    return "/usr/bin/" + name;
  }
  base::Expected<std::unique_ptr<platform::Program>, platform::ChildStartError> start(
      const std::vector<std::string>& argv,
      const std::vector<platform::EnvironmentChange>& environment,
      const std::function<void(std::int64_t)>& before_running) override {
    starts.push_back({argv, environment});
    if (start_error) return *start_error;
    auto found = programs.find(argv.front());
    if (found == programs.end())
      return platform::ChildStartError{platform::ChildStartError::Kind::kNotFound, 2};
    auto program = std::make_unique<FakeProgram>(found->second);
    if (before_running) before_running(program->group());
    return std::unique_ptr<platform::Program>(std::move(program));
  }
};

/// Every seam of a command faked, and the context made of them; the
/// environment is empty until the test sets variables. The home directory is /home/me; the services
/// live at kProvisioner and kIdentity, keyed with "session-token".
struct FakeContext {
  /// A context whose home directory is `home` (nothing: there is none).
  explicit FakeContext(
      std::optional<std::filesystem::path> home = std::filesystem::path("/home/me"))
      : files(std::move(home)) {}

  static constexpr const char* kProvisioner = "https://provisioner.test";
  static constexpr const char* kIdentity = "https://identity.test";
  /// 2024-03-01T12:00:00Z.
  static constexpr std::int64_t kNow = 1709294400;

  static net::Configuration configuration(std::string base_path,
                                          std::shared_ptr<FakeExchange> exchange) {
    net::Configuration configuration;
    configuration.base_path = std::move(base_path);
    configuration.user_agent = "quillctl-test";
    configuration.client = std::make_shared<net::HttpClient>(std::move(exchange));
    return net::with_token(std::move(configuration), "session-token");
  }

  /// Answers the temporary kubeconfig of cluster `id` (token "t", expiring
  /// an hour after kNow).
  void answer_kubeconfig(const std::string& id) {
    exchange->answer(
        std::string("GET ") + kProvisioner + "/cluster/" + id + "/temp-kubeconfig", 200,
        R"({"kubeconfig":"clusters:\n- name: )" + id +
            R"(\n  cluster: {server: https://k.test}\nusers:\n- name: admin\n  user: {token: t}\n)"
            R"(contexts:\n- name: ctx\n  context: {cluster: )" +
            id + R"(, user: admin}\ncurrent-context: ctx\n","expires_at":"2024-03-01T13:00:00Z"})");
  }

  /// The event of a wait that ends with `kind` for `id`.
  static notify::AwaitedEvent event(notify::EventKind kind, const std::string& id) {
    notify::AwaitedEvent awaited{kind, {}};
    awaited.event.resource_id = id;
    awaited.event.event = kind == notify::EventKind::kClusterCreated ? "cluster_created" : "other";
    return awaited;
  }

  /// Runs `command` to its end and returns its status.
  int run(boost::asio::awaitable<int> command) {
    boost::asio::io_context io;
    std::optional<int> status;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(command), [&](std::exception_ptr error, int value) {
      failure = error;
      status = value;
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return status.value();
  }

  base::FakeEnvironment environment;
  base::CapturingConsole console;
  base::FakeFiles files;
  base::FixedClock clock{kNow};
  term::ScriptedPrompter prompter;
  FakeInput input;
  FakeWaiter waiter;
  FakeLauncher launcher;
  std::shared_ptr<FakeExchange> exchange = std::make_shared<FakeExchange>();
  CommandContext context{{console, files, clock, environment},
                         prompter,
                         configuration(kProvisioner, exchange),
                         configuration(kIdentity, exchange),
                         input,
                         waiter,
                         launcher};
};

}  // namespace quill::commands
