#include "options.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cmath>
#include <functional>
#include <sstream>

namespace emulator {

namespace {

using Setter = std::function<std::optional<std::string>(Options&, const std::string&)>;

struct Option {
  const char* name;        // without the leading dashes
  const char* value_name;  // nullptr: a flag
  const char* help;
  Setter set;
  const char* section;
};

std::optional<std::string> to_port(const std::string& text, std::uint16_t& out) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return "must be a port number from 0 to 65535";
  out = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

std::optional<std::string> to_number(const std::string& text, double& out, double high) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0 ||
      value > high) {
    std::ostringstream message;
    message << "must be a number from 0 to " << high;
    return message.str();
  }
  out = value;
  return std::nullopt;
}

Setter text(std::string Options::*field) {
  return [field](Options& o, const std::string& v) -> std::optional<std::string> {
    o.*field = v;
    return std::nullopt;
  };
}

Setter seconds(double Options::*field) {
  return [field](Options& o, const std::string& v) { return to_number(v, o.*field, 86400); };
}

Setter amount(double Options::*field) {
  return [field](Options& o, const std::string& v) { return to_number(v, o.*field, 1e9); };
}

Setter path(std::string Options::*field) {
  return [field](Options& o, const std::string& v) -> std::optional<std::string> {
    if (v.empty() || v.front() != '/') return "must start with /";
    o.*field = v;
    return std::nullopt;
  };
}

const std::vector<Option>& table() {
  static const std::vector<Option> options = {
      {"scenario", "FILE",
       "Scripted mode: answer from this scenario file (JSON) instead of the stateful service",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         o.scenario = v;
         return std::nullopt;
       },
       "Modes (stateful service by default)"},
      {"stateful", nullptr,
       "With --scenario: the stateful service answers whatever the scenario does not script",
       [](Options& o, const std::string&) -> std::optional<std::string> {
         o.stateful = true;
         return std::nullopt;
       },
       nullptr},
      {"listen", "ADDRESS", "Address to listen on [default: 127.0.0.1]",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         boost::system::error_code ec;
         boost::asio::ip::make_address(v, ec);
         if (ec) return "must be an IPv4 or IPv6 address";
         o.listen = v;
         return std::nullopt;
       },
       "Network"},
      {"port", "PORT", "Port of the REST and WebSocket faces; 0 picks a free one [default: 0]",
       [](Options& o, const std::string& v) { return to_port(v, o.port); }, nullptr},
      {"dns-port", "PORT", "Port of the DNS face (UDP and TCP); 0 picks a free one [default: 0]",
       [](Options& o, const std::string& v) { return to_port(v, o.dns_port); }, nullptr},
      {"plain", nullptr, "Serve http:// and ws:// instead of TLS",
       [](Options& o, const std::string&) -> std::optional<std::string> {
         o.plain = true;
         return std::nullopt;
       },
       nullptr},
      {"ca-file", "FILE",
       "Write the CA certificate to this new file (owner-only, never an existing file or a link) "
       "and keep it [default: a temporary file, removed at exit]",
       text(&Options::ca_file), nullptr},
      {"max-body", "BYTES", "Larger request bodies are refused with 413 [default: 1048576]",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         double value = 0;
         if (auto error = to_number(v, value, 1 << 30)) return error;
         o.max_body = static_cast<std::size_t>(value);
         return std::nullopt;
       },
       nullptr},
      {"log", "FILE",
       "Write one JSON line per request, WebSocket connection, frame and DNS query to this new "
       "file (owner-only, never an existing file or a link)",
       text(&Options::log), "Request log"},
      {"demo-token", "TOKEN", "API token of the demo account [default: random]",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         if (v.empty()) return "must not be empty";
         o.demo_token = v;
         return std::nullopt;
       },
       "Stateful service"},
      {"account", "SUB=TOKEN", "A further account with this API token (repeatable)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         auto equals = v.find('=');
         if (equals == 0 || equals == std::string::npos || equals + 1 == v.size())
           return "must be SUB=TOKEN";
         o.accounts.emplace_back(v.substr(0, equals), v.substr(equals + 1));
         return std::nullopt;
       },
       nullptr},
      {"cluster", "NAME:AGE[:protected]",
       "A running cluster of the demo account, created AGE seconds ago (repeatable; "
       ":protected marks it do_not_delete)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         const auto first = v.find(':');
         if (first == 0 || first == std::string::npos) return "must be NAME:AGE[:protected]";
         const auto second = v.find(':', first + 1);
         Options::Seed seed;
         seed.name = v.substr(0, first);
         const std::string age = v.substr(
             first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
         if (auto error = to_number(age, seed.age, 1e9)) return "AGE " + *error;
         if (second != std::string::npos) {
           if (v.substr(second + 1) != "protected") return "must be NAME:AGE[:protected]";
           seed.do_not_delete = true;
         }
         o.clusters.push_back(std::move(seed));
         return std::nullopt;
       },
       nullptr},
      {"ready-delay", "SECONDS", "How long a new cluster stays in state init [default: 2]",
       seconds(&Options::ready_delay), nullptr},
      {"dns-delay", "SECONDS", "How long until an ensured wildcard record resolves [default: 2]",
       seconds(&Options::dns_delay), nullptr},
      {"ssl-delay", "SECONDS", "How long until an SSL request reports its outcome [default: 2]",
       seconds(&Options::ssl_delay), nullptr},
      {"delete-delay", "SECONDS", "How long a deleted cluster stays in state deleting [default: 1]",
       seconds(&Options::delete_delay), nullptr},
      {"create-delay", "SECONDS",
       "How long the answer to a creation is held (the cluster exists meanwhile) [default: 0]",
       seconds(&Options::create_delay), nullptr},
      {"kubeconfig-lifetime", "SECONDS",
       "How far ahead of the fetch a temporary kubeconfig's expires_at lies [default: 3600]",
       seconds(&Options::kubeconfig_lifetime), nullptr},
      {"kube-client-certificates", nullptr,
       "Temporary kubeconfigs hold a client certificate signed by the emulator's CA in place of "
       "a token; the clusters' API stand-in asks for it and takes nothing else",
       [](Options& o, const std::string&) -> std::optional<std::string> {
         o.kube_client_certificates = true;
         return std::nullopt;
       },
       nullptr},
      {"delays", "SECONDS", "Sets all four delays above at once",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         double value = 0;
         if (auto error = to_number(v, value, 86400)) return error;
         o.ready_delay = o.dns_delay = o.ssl_delay = o.delete_delay = value;
         return std::nullopt;
       },
       nullptr},
      {"quota-cpu", "CPUS", "CPUs an account may hold in live clusters [default: 16]",
       amount(&Options::quota_cpu), nullptr},
      {"quota-ram", "GB", "RAM an account may hold in live clusters [default: 64]",
       amount(&Options::quota_ram), nullptr},
      {"quota-disk", "GB", "Disk an account may hold in live clusters [default: 500]",
       amount(&Options::quota_disk), nullptr},
      {"dns-record", "NAME=ADDRESS",
       "Serve this A or AAAA record from the start (repeatable; NAME may be *.domain)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         auto equals = v.find('=');
         if (equals == 0 || equals == std::string::npos) return "must be NAME=ADDRESS";
         boost::system::error_code ec;
         boost::asio::ip::make_address(v.substr(equals + 1), ec);
         if (ec) return "must be NAME=ADDRESS with an IPv4 or IPv6 address";
         o.dns_records.emplace_back(v.substr(0, equals), v.substr(equals + 1));
         return std::nullopt;
       },
       nullptr},
      {"provisioner-path", "PATH", "Path prefix of the provisioning API [default: /provisioner/]",
       path(&Options::provisioner_path), nullptr},
      {"iam-path", "PATH", "Path prefix of the identity API [default: /iam]",
       path(&Options::iam_path), nullptr},
  };
  return options;
}

}  // namespace

std::variant<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return "unexpected argument '" + arg + "'";
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const Option* option = nullptr;
    for (const auto& candidate : table())
      if (name == candidate.name) option = &candidate;
    if (!option) return "unknown option '--" + name + "'";
    if (!option->value_name) {
      if (value) return "'--" + name + "' takes no value";
      option->set(options, "");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return "'--" + name + "' needs a value";
      value = args[++i];
    }
    if (auto error = option->set(options, *value))
      return "invalid value '" + *value + "' for '--" + name + "': " + *error;
  }
  if (options.stateful && !options.scenario) return "'--stateful' needs '--scenario'";
  return options;
}

std::string help_text() {
  std::ostringstream out;
  out << "A local stand-in for the quillfen services: the provisioning and identity REST APIs\n"
         "over HTTPS, the notification channel over WSS (both on one port) and DNS over UDP\n"
         "and TCP, on loopback. Each run makes a fresh CA; its certificate is written to the\n"
         "file named by SSL_CERT_FILE below.\n\n"
         "Usage: quillfen-emulator [OPTIONS]\n\n"
         "When ready it prints the settings a client needs as KEY=VALUE lines\n"
         "(ProvisionerService_URL, IAMService_URL, NotificationService_URL,\n"
         "QUILLCTL_DNS_SERVERS, SSL_CERT_FILE, QUILLCTL_DEMO_API_TOKEN), then the line\n"
         "\"ready\". SIGINT or SIGTERM stops it.\n";
  for (const auto& option : table()) {
    if (option.section) out << "\n" << option.section << ":\n";
    std::string left = std::string("  --") + option.name;
    if (option.value_name) left += std::string(" <") + option.value_name + ">";
    out << left;
    if (left.size() < 30)
      out << std::string(30 - left.size(), ' ');
    else
      out << "\n" << std::string(30, ' ');
    out << option.help << "\n";
  }
  out << "\n  -h, --help                  Print this help\n";
  out << "\nScenario files, the request log and the stateful service are described in\n"
         "README.md (section \"Local service emulator\").\n";
  return out.str();
}

}  // namespace emulator
