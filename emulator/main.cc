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
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <system_error>

#include "certs.h"
#include "dns_server.h"
#include "options.h"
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

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int run(const Options& options) {
  std::optional<Scenario> scenario;
  if (options.scenario) {
    try {
      scenario = load_scenario(*options.scenario);
    } catch (const ScenarioError& e) {
      return usage_error(std::string("bad scenario: ") + e.what());
    }
  }

  // A client that disconnects mid-answer must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<RequestLog> log;
  try {
    log = options.log.empty() ? std::make_unique<RequestLog>()
                              : std::make_unique<RequestLog>(options.log);
  } catch (const std::exception& e) {
    return startup_error(e.what());
  }

  fs::path temp_dir;
  std::string ca_path;
  Certificates certificates;
  if (!options.plain) {
    try {
      std::vector<std::string> extra;
      if (options.listen != "127.0.0.1" && options.listen != "::1") extra.push_back(options.listen);
      certificates = make_certificates(extra);
      if (options.ca_file.empty()) {
        temp_dir = make_temp_dir();
        ca_path = (temp_dir / "ca.pem").string();
      } else {
        ca_path = fs::absolute(options.ca_file).string();
      }
      write_file(ca_path, certificates.ca_pem);
    } catch (const std::exception& e) {
      return startup_error(e.what());
    }
  }
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      if (!dir.empty()) fs::remove_all(dir, ignored);
    }
  } cleanup{temp_dir};

  DnsTable dns;
  if (scenario) dns = scenario->dns;
  for (const auto& [name, address] : options.dns_records)
    dns.add_address(name, address);

  asio::io_context io(1);
  WebServer* web_ptr = nullptr;
  std::unique_ptr<StatefulService> service;
  if (!scenario || options.stateful) {
    ServiceSettings settings;
    settings.provisioner_path = options.provisioner_path;
    settings.iam_path = options.iam_path;
    settings.demo_token = options.demo_token;
    settings.accounts = options.accounts;
    settings.ready_delay = millis(options.ready_delay);
    settings.dns_delay = millis(options.dns_delay);
    settings.ssl_delay = millis(options.ssl_delay);
    settings.delete_delay = millis(options.delete_delay);
    settings.quota_cpu = options.quota_cpu;
    settings.quota_ram = options.quota_ram;
    settings.quota_disk = options.quota_disk;
    settings.ca_pem = certificates.ca_pem;
    Scheduler scheduler = [&io](std::chrono::milliseconds delay, std::function<void()> task) {
      auto timer = std::make_shared<asio::steady_timer>(io, delay);
      timer->async_wait([timer, task = std::move(task)](boost::system::error_code ec) {
        if (!ec) task();
      });
    };
    Publisher publisher = [&web_ptr](const std::string& channel, std::string text) {
      if (web_ptr) web_ptr->publish(channel, std::move(text));
    };
    service = std::make_unique<StatefulService>(settings, dns, scheduler, publisher);
  }
  std::unique_ptr<ScriptedBackend> scripted;
  Backend* backend = service.get();
  if (scenario) {
    scripted = std::make_unique<ScriptedBackend>(std::move(*scenario), service.get());
    backend = scripted.get();
  }

  std::string demo_token;
  if (service) {
    demo_token = service->demo_token();
  } else {
    // Scripted mode has no accounts; the line is printed all the same so a
    // script can evaluate the same settings in both modes.
    std::random_device random;
    char text[40];
    std::snprintf(text, sizeof text, "qf_demo_%08x%08x", random(), random());
    demo_token = options.demo_token.empty() ? text : options.demo_token;
  }

  std::unique_ptr<WebServer> web;
  std::unique_ptr<DnsServer> dns_server;
  try {
    WebSettings settings;
    settings.listen_address = options.listen;
    settings.port = options.port;
    settings.tls = !options.plain;
    settings.certificate_chain_pem = certificates.server_pem + certificates.ca_pem;
    settings.private_key_pem = certificates.server_key_pem;
    settings.max_body = options.max_body;
    web = std::make_unique<WebServer>(io, settings, *backend, *log);
    web_ptr = web.get();
    dns_server = std::make_unique<DnsServer>(io, options.listen, options.dns_port, dns, *log);
  } catch (const std::exception& e) {
    return startup_error(std::string("cannot listen: ") + e.what());
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    // A second signal while shutting down must not kill the process with
    // the default action: it stays pending until exit.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    web->stop();
    dns_server->stop();
    // Nothing answers any more: what the scenario scripted and nobody used
    // is final now.
    if (scripted) scripted->report_unused(*log, dns);
    log->stop();
    io.stop();
  });

  std::string host = url_host(options.listen);
  std::string web_origin = host + ":" + std::to_string(web->port());
  if (service) service->set_origin((options.plain ? "http://" : "https://") + web_origin);
  std::string provisioner_path = options.provisioner_path;
  std::string iam_path = options.iam_path;
  std::cout << "ProvisionerService_URL=" << (options.plain ? "http://" : "https://") << web_origin
            << provisioner_path << "\n"
            << "IAMService_URL=" << (options.plain ? "http://" : "https://") << web_origin
            << iam_path << "\n"
            << "NotificationService_URL=" << (options.plain ? "ws://" : "wss://") << web_origin
            << "\n"
            << "QUILLCTL_DNS_SERVERS=" << host << ":" << dns_server->port() << "\n";
  if (!options.plain) std::cout << "SSL_CERT_FILE=" << ca_path << "\n";
  std::cout << "QUILLCTL_DEMO_API_TOKEN=" << demo_token << "\n"
            << "ready" << std::endl;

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
  } catch (const std::exception& e) {
    return startup_error(e.what());
  }
}
