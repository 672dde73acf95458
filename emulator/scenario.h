// Scripted mode: a scenario file states, per route, the answers to give in
// order, what to do with each WebSocket connection attempt, and the DNS
// records. Whatever it does not cover is answered with a clear 500 and
// logged as unexpected (or, with a stateful service behind it, passed on).
// At the end, every scripted answer that was never used is reported, unless
// the scenario marks it optional.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend.h"
#include "dns_table.h"
#include "request_log.h"

namespace emulator {

/// A scenario file that cannot be used; the text says where and why.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// One canned HTTP answer.
struct ScriptedReply {
  HttpReply reply;
  bool repeat = false;    ///< answers every later request of the route too
  bool optional = false;  ///< may go unused without being reported
};

/// One canned WebSocket connection attempt.
struct ScriptedAttempt {
  WsPlan plan;
  bool optional = false;  ///< may go unused without being reported
};

/// A parsed scenario.
struct Scenario {
  std::map<std::string, std::vector<ScriptedReply>> http;  ///< "METHOD /path"
  std::vector<ScriptedAttempt> websocket;                  ///< per connection attempt
  DnsTable dns;
};

/// Parses scenario JSON text; throws ScenarioError.
Scenario parse_scenario(const std::string& text);
/// Reads and parses a scenario file; throws ScenarioError.
Scenario load_scenario(const std::string& path);

/// Answers from a scenario; `fallback` (may be null) gets what it does not cover.
class ScriptedBackend : public Backend {
 public:
  ScriptedBackend(Scenario scenario, Backend* fallback);

  HttpReply handle_http(const HttpRequest& request) override;
  WsPlan handle_websocket(std::string_view path, std::string_view query) override;

  /// Logs every scripted answer not used so far and not optional: HTTP
  /// answers (a repeating one counts as used once it answered once),
  /// WebSocket attempts, and scenario DNS names that `live` (the table the
  /// DNS face serves) never found.
  void report_unused(RequestLog& log, const DnsTable& live) const;

 private:
  Scenario scenario_;
  Backend* fallback_;
  std::map<std::string, std::size_t> next_;  ///< next answer per route
  std::map<std::string, std::size_t> used_;  ///< answers used per route, from the first
  std::size_t ws_attempts_ = 0;
};

}  // namespace emulator
