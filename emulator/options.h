// The emulator's command line: a plain options struct with its defaults, a
// small table-driven parser and the help text built from the same table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace emulator {

/// Every setting, with its default.
struct Options {
  bool help = false;
  std::optional<std::string> scenario;  ///< scripted mode
  bool stateful = false;                ///< with a scenario: stateful service behind it
  std::string log;                      ///< empty: no request log
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::uint16_t dns_port = 0;
  bool plain = false;
  std::string ca_file;  ///< empty: a temporary file removed at exit
  std::size_t max_body = 1024 * 1024;
  std::string provisioner_path = "/provisioner/";
  std::string iam_path = "/iam";
  std::string demo_token;  ///< empty: random
  double ready_delay = 2;
  double dns_delay = 2;
  double ssl_delay = 2;
  double delete_delay = 1;
  double create_delay = 0;
  double kubeconfig_lifetime = 3600;
  bool kube_client_certificates = false;  ///< kubeconfigs hold client certificates
  double quota_cpu = 16;
  double quota_ram = 64;
  double quota_disk = 500;
  std::vector<std::pair<std::string, std::string>> dns_records;  ///< name, address
  std::vector<std::pair<std::string, std::string>> accounts;     ///< sub, API token
  /// Running clusters of the demo account from the start: name, age in
  /// seconds, do_not_delete.
  struct Seed {
    std::string name;
    double age = 0;
    bool do_not_delete = false;
  };
  std::vector<Seed> clusters;
};

/// Parses the arguments after the program name; an error text on failure.
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args);

/// The --help text.
std::string help_text();

}  // namespace emulator
