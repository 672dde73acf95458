// A CommandContext made of fakes, for running commands in-process in tests:
// a capturing console, scripted prompts, files in memory, a clock that
// stands still, and both services answered from a table by an HTTP
// exchange that records every request. Test support: for the tests of
// this layer only, never linked into quillctl.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/capturing_console.h"
#include "base/testing/fake_files.h"
#include "base/testing/fixed_clock.h"
#include "commands/context.h"
#include "net/transport.h"
#include "term/testing/scripted_prompter.h"

namespace quill {

/// Answers each request by its method and URL ("GET https://p.test/x");
/// a request without an answer fails as the network would. Records the
/// requests in order, in the same form.
class FakeExchange : public clients::HttpExchange {
 public:
  /// Answers `method_and_url` with `status` and the JSON `body`.
  void answer(const std::string& method_and_url, std::uint16_t status, std::string body) {
    answers_[method_and_url] =
        clients::HttpAnswer{clients::HttpResponse{status, "application/json", std::move(body)}, {}};
  }
  /// The requests sent so far.
  const std::vector<std::string>& requests() const { return requests_; }

  boost::asio::awaitable<Expected<clients::HttpAnswer, clients::TransportError>> exchange(
      const clients::HttpRequest& request, const clients::Url& url) override {
    std::string key = request.method + " " + url.absolute();
    requests_.push_back(key);
    auto found = answers_.find(key);
    if (found == answers_.end()) co_return clients::TransportError{"no answer for " + key};
    co_return found->second;
  }

 private:
  std::map<std::string, clients::HttpAnswer> answers_;
  std::vector<std::string> requests_;
};

/// Unsets the variables that steer the commands (KUBECONFIG and the like)
/// for its lifetime, so that a test sees the defaults.
class ClearedEnvironment {
 public:
  ClearedEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~ClearedEnvironment() {
    for (const auto& [name, value] : saved_)
      ::setenv(name, value.c_str(), 1);
  }
  ClearedEnvironment(const ClearedEnvironment&) = delete;
  ClearedEnvironment& operator=(const ClearedEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"KUBECONFIG", "QUILLCTL_KUBECONFIG_MERGE",
                                           "QUILLCTL_KUBECONFIG_EXEC", "QUILLCTL_SESSION_TOKEN",
                                           "KUBERNETES_EXEC_INFO"};
  std::vector<std::pair<const char*, std::string>> saved_;
};

/// Every seam of a command faked, and the context made of them, in a
/// cleared environment. The home directory is /home/me; the services live
/// at kProvisioner and kIdentity, keyed with "session-token".
struct FakeContext {
  /// A context whose home directory is `home` (nothing: there is none).
  explicit FakeContext(
      std::optional<std::filesystem::path> home = std::filesystem::path("/home/me"))
      : files(std::move(home)) {}

  static constexpr const char* kProvisioner = "https://provisioner.test";
  static constexpr const char* kIdentity = "https://identity.test";
  /// 2024-03-01T12:00:00Z.
  static constexpr std::int64_t kNow = 1709294400;

  static clients::Configuration configuration(std::string base_path,
                                              std::shared_ptr<FakeExchange> exchange) {
    clients::Configuration configuration;
    configuration.base_path = std::move(base_path);
    configuration.user_agent = "quillctl-test";
    configuration.client = std::make_shared<clients::HttpClient>(std::move(exchange));
    return clients::with_token(std::move(configuration), "session-token");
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

  ClearedEnvironment environment;
  CapturingConsole console;
  FakeFiles files;
  FixedClock clock{kNow};
  ScriptedPrompter prompter;
  std::shared_ptr<FakeExchange> exchange = std::make_shared<FakeExchange>();
  CommandContext context{{console, files, clock},
                         prompter,
                         configuration(kProvisioner, exchange),
                         configuration(kIdentity, exchange)};
};

}  // namespace quill
