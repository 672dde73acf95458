// Stateful mode: a believable quillfen service in memory. Accounts with API
// and session tokens, clusters that start in "init" and turn "running" (or
// fail on quota) after a delay with an event on the owner's channel, temporary
// kubeconfigs whose server is a Kubernetes API stand-in on the emulator
// itself, compute units, wildcard DNS records that appear in the emulator's
// DNS after a delay, and SSL requests that succeed only when the domain
// resolves to the cluster's server. Runs on the I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "dns_table.h"

namespace emulator {

/// Runs a callback after a delay on the I/O thread.
using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
/// Sends a text to a notification channel ("quillfen_infra_{sub}").
using Publisher = std::function<void(const std::string& channel, std::string text)>;

/// A running cluster of the demo account that exists from the start.
struct SeededCluster {
  std::string name;
  std::chrono::seconds age{0};  ///< how long ago it was created
  bool do_not_delete = false;
};

/// The service's settings, with the defaults of the command line.
struct ServiceSettings {
  std::string provisioner_path = "/provisioner/";
  std::string iam_path = "/iam";
  std::string demo_token;                                     ///< empty: random
  std::vector<std::pair<std::string, std::string>> accounts;  ///< further: sub, API token
  std::chrono::milliseconds ready_delay{2000};
  std::chrono::milliseconds dns_delay{2000};
  std::chrono::milliseconds ssl_delay{2000};
  std::chrono::milliseconds delete_delay{1000};
  std::chrono::milliseconds create_delay{0};  ///< the creation's answer held this long
  std::chrono::milliseconds kubeconfig_lifetime{3600 * 1000};  ///< until expires_at
  double quota_cpu = 16;
  double quota_ram = 64;
  double quota_disk = 500;
  std::string ca_pem;  ///< the CA kubeconfigs name; empty when serving plain
  /// Non-empty: kubeconfigs hold a client certificate that this function
  /// makes for a cluster's identifier (certificate and key, PEM) in place
  /// of a token, and the cluster's API stand-in takes that certificate.
  std::function<std::pair<std::string, std::string>(const std::string&)> make_client_certificate;
  std::vector<SeededCluster> seeded;  ///< running from the start, in this order
};

/// The stateful service.
class StatefulService : public Backend {
 public:
  StatefulService(ServiceSettings settings, DnsTable& dns, Scheduler scheduler,
                  Publisher publisher);
  ~StatefulService() override;

  /// The demo account's API token.
  const std::string& demo_token() const;
  /// Where the web face listens ("https://127.0.0.1:PORT"), known only once
  /// it does; kubeconfigs name their cluster's API server below it.
  void set_origin(std::string origin);

  HttpReply handle_http(const HttpRequest& request) override;
  WsPlan handle_websocket(std::string_view path, std::string_view query) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace emulator
