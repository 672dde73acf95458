// quillfen-emulator: parses its options, makes the certificates, starts the
// web and DNS faces on one I/O thread, prints the client settings and
// "ready", and runs until SIGINT or SIGTERM.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "certs.h"
#include "dns_server.h"
#include "options.h"
#include "private_file.h"
#include "request_log.h"
#include "scenario.h"
#include "service.h"
#include "web_server.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace emulator;

int usage_error(const std::string& message) {
  std::cerr << "quillfen-emulator: " << message << "\nFor more information, try '--help'."
            << std::endl;
  return 2;
}

int startup_error(const std::string& message) {
  std::cerr << "quillfen-emulator: " << message << std::endl;
  return 1;
}

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

// A host as it goes into a URL.
std::string url_host(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// A private directory for the CA file: created owner-only under TMPDIR.
fs::path make_temp_dir() {
  fs::path base = fs::temp_directory_path();
  std::string pattern = (base / "quillfen-emulator-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary directory");
  return pattern;
}

// Writes `text` to the new owner-only file `path` (see create_private_file).
void write_new_file(const fs::path& path, const std::string& text, const std::string& what) {
  std::FILE* file = create_private_file(path.string(), what);
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  written = std::fclose(file) == 0 && written;
  if (!written) throw std::runtime_error("cannot write " + what + " " + path.string());
}

// A scenario that cannot be used: exit status 2, as for a bad option.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::optional<Scenario> read_scenario(const Options& options) {
  if (!options.scenario) return std::nullopt;
  try {
    return load_scenario(*options.scenario);
  } catch (const ScenarioError& e) {
    throw UsageError(std::string("bad scenario: ") + e.what());
  }
}

std::unique_ptr<RequestLog> open_log(const Options& options) {
  return options.log.empty() ? std::make_unique<RequestLog>()
                             : std::make_unique<RequestLog>(options.log);
}

// A folder removed with everything in it when the run ends.
struct TempDir {
  fs::path path;
  TempDir() = default;
  TempDir(TempDir&& other) noexcept : path(std::exchange(other.path, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// The certificates of the TLS faces and the CA file the clients trust
// (none with --plain).
struct Tls {
  Certificates certificates;
  std::string ca_path;
  TempDir temp_dir;  ///< Holds the CA file unless --ca-file names one.
};

Tls make_tls(const Options& options) {
  Tls tls;
  if (options.plain) return tls;
  std::vector<std::string> extra;
  if (options.listen != "127.0.0.1" && options.listen != "::1") extra.push_back(options.listen);
  tls.certificates = make_certificates(extra);
  if (options.ca_file.empty()) {
    tls.temp_dir.path = make_temp_dir();
    tls.ca_path = (tls.temp_dir.path / "ca.pem").string();
  } else {
    tls.ca_path = fs::absolute(options.ca_file).string();
  }
  write_new_file(tls.ca_path, tls.certificates.ca_pem, "the CA file");
  return tls;
}

// The scenario's names and those of --dns-record.
DnsTable dns_table(const Options& options, const std::optional<Scenario>& scenario) {
  DnsTable dns;
  if (scenario) dns = scenario->dns;
  for (const auto& [name, address] : options.dns_records)
    dns.add_address(name, address);
  return dns;
}

// The stateful service, its timers on `io`; it publishes notifications
// through `web` once that is set.
std::unique_ptr<StatefulService> make_service(const Options& options,
                                              const Certificates& certificates, DnsTable& dns,
                                              asio::io_context& io, WebServer*& web) {
  ServiceSettings settings;
  settings.provisioner_path = options.provisioner_path;
  settings.iam_path = options.iam_path;
  settings.demo_token = options.demo_token;
  settings.accounts = options.accounts;
  settings.ready_delay = millis(options.ready_delay);
  settings.dns_delay = millis(options.dns_delay);
  settings.ssl_delay = millis(options.ssl_delay);
  settings.delete_delay = millis(options.delete_delay);
  settings.create_delay = millis(options.create_delay);
  settings.kubeconfig_lifetime = millis(options.kubeconfig_lifetime);
  settings.quota_cpu = options.quota_cpu;
  settings.quota_ram = options.quota_ram;
  settings.quota_disk = options.quota_disk;
  settings.ca_pem = certificates.ca_pem;
  if (options.kube_client_certificates) {
    settings.make_client_certificate = [certificates](const std::string& identifier) {
      ClientCertificate made = make_client_certificate(certificates, identifier);
      return std::make_pair(std::move(made.certificate_pem), std::move(made.key_pem));
    };
  }
  for (const Options::Seed& seed : options.clusters) {
    settings.seeded.push_back(
        {seed.name, std::chrono::seconds(static_cast<std::int64_t>(seed.age)), seed.do_not_delete});
  }
  Scheduler scheduler = [&io](std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([timer, task = std::move(task)](boost::system::error_code ec) {
      if (!ec) task();
    });
  };
  Publisher publisher = [&web](const std::string& channel, std::string text) {
    if (web) web->publish(channel, std::move(text));
  };
  return std::make_unique<StatefulService>(settings, dns, scheduler, publisher);
}

std::string demo_token(const Options& options, const StatefulService* service) {
  if (service) return service->demo_token();
  // Scripted mode has no accounts; the line is printed all the same so a
  // script can evaluate the same settings in both modes.
  std::random_device random;
  char text[40];
  std::snprintf(text, sizeof text, "qf_demo_%08x%08x", random(), random());
  return options.demo_token.empty() ? text : options.demo_token;
}

// The web face (REST and WebSocket) and the DNS face, listening.
struct Faces {
  std::unique_ptr<WebServer> web;
  std::unique_ptr<DnsServer> dns;
};

Faces open_faces(asio::io_context& io, const Options& options, const Certificates& certificates,
                 Backend& backend, RequestLog& log, const DnsTable& dns) {
  Faces faces;
  try {
    WebSettings settings;
    settings.listen_address = options.listen;
    settings.port = options.port;
    settings.tls = !options.plain;
    settings.certificate_chain_pem = certificates.server_pem + certificates.ca_pem;
    settings.private_key_pem = certificates.server_key_pem;
    if (options.kube_client_certificates) settings.client_ca_pem = certificates.ca_pem;
    settings.max_body = options.max_body;
    faces.web = std::make_unique<WebServer>(io, settings, backend, log);
    faces.dns = std::make_unique<DnsServer>(io, options.listen, options.dns_port, dns, log);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot listen: ") + e.what());
  }
  return faces;
}

// On SIGINT or SIGTERM: stop answering, log what the scenario scripted and
// nobody used, and end the run.
void stop_on_signal(asio::signal_set& signals, Faces& faces, ScriptedBackend* scripted,
                    RequestLog& log, const DnsTable& dns, asio::io_context& io) {
  signals.async_wait([&faces, scripted, &log, &dns, &io](boost::system::error_code ec, int) {
    if (ec) return;
    // A second signal while shutting down must not kill the process with
    // the default action: it stays pending until exit.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    faces.web->stop();
    faces.dns->stop();
    // Nothing answers any more: what the scenario scripted and nobody used
    // is final now.
    if (scripted) scripted->report_unused(log, dns);
    log.stop();
    io.stop();
  });
}

// The client settings, one NAME=value line each, then "ready".
void print_settings(const Options& options, const std::string& web_origin,
                    const std::string& dns_address, const std::string& ca_path,
                    const std::string& demo_token) {
  std::cout << "ProvisionerService_URL=" << (options.plain ? "http://" : "https://") << web_origin
            << options.provisioner_path << "\n"
            << "IAMService_URL=" << (options.plain ? "http://" : "https://") << web_origin
            << options.iam_path << "\n"
            << "NotificationService_URL=" << (options.plain ? "ws://" : "wss://") << web_origin
            << "\n"
            << "QUILLCTL_DNS_SERVERS=" << dns_address << "\n";
  if (!options.plain) std::cout << "SSL_CERT_FILE=" << ca_path << "\n";
  std::cout << "QUILLCTL_DEMO_API_TOKEN=" << demo_token << "\n"
            << "ready" << std::endl;
}

int run(const Options& options) {
  if (options.plain && options.kube_client_certificates)
    throw UsageError("--kube-client-certificates needs TLS: it cannot go with --plain");
  std::optional<Scenario> scenario = read_scenario(options);
  // A client that disconnects mid-answer must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<RequestLog> log = open_log(options);
  Tls tls = make_tls(options);
  DnsTable dns = dns_table(options, scenario);

  asio::io_context io(1);
  WebServer* web_ptr = nullptr;
  std::unique_ptr<StatefulService> service;
  if (!scenario || options.stateful) {
    service = make_service(options, tls.certificates, dns, io, web_ptr);
  }
  std::unique_ptr<ScriptedBackend> scripted;
  Backend* backend = service.get();
  if (scenario) {
    scripted = std::make_unique<ScriptedBackend>(std::move(*scenario), service.get());
    backend = scripted.get();
  }
  std::string token = demo_token(options, service.get());

  Faces faces = open_faces(io, options, tls.certificates, *backend, *log, dns);
  web_ptr = faces.web.get();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  stop_on_signal(signals, faces, scripted.get(), *log, dns, io);

  std::string host = url_host(options.listen);
  std::string web_origin = host + ":" + std::to_string(faces.web->port());
  if (service) service->set_origin((options.plain ? "http://" : "https://") + web_origin);
  print_settings(options, web_origin, host + ":" + std::to_string(faces.dns->port()), tls.ca_path,
                 token);

  io.run();
  web_ptr = nullptr;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_options(args);
  if (auto* error = std::get_if<std::string>(&parsed)) return usage_error(*error);
  const Options& options = std::get<Options>(parsed);
  if (options.help) {
    std::cout << help_text();
    return 0;
  }
  try {
    return run(options);
  } catch (const UsageError& e) {
    return usage_error(e.what());
  } catch (const std::exception& e) {
    return startup_error(e.what());
  }
}
