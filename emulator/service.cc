#include "service.h"

#include <openssl/evp.h>

#include <cctype>
#include <climits>
#include <random>
#include <stdexcept>

#include "service_state.h"

namespace emulator {

namespace {

constexpr const char* kChannelPrefix = "quillfen_infra_";
constexpr const char* kSocketPath = "/notification/ws/quillfen_infra_";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

WsPlan refuse(int status, std::string body) {
  WsPlan plan;
  plan.reject_status = status;
  plan.reject_body = std::move(body);
  return plan;
}

}  // namespace

std::string random_hex(std::size_t digits) {
  static std::random_device device;
  static std::mt19937_64 engine(((std::uint64_t)device() << 32) ^ device());
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < digits; ++i)
    text += hex[engine() & 15];
  return text;
}

std::string new_uuid() {
  std::string hex = random_hex(32);
  hex[12] = '4';
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char mark) {
  std::vector<std::string> parts;
  while (true) {
    auto at = text.find(mark);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::map<std::string, std::string> parse_query(std::string_view query, bool plus_is_space) {
  std::map<std::string, std::string> pairs;
  if (query.empty()) return pairs;
  for (const auto& pair : split(query, '&')) {
    auto equals = pair.find('=');
    std::string key = decode(pair.substr(0, equals), plus_is_space);
    std::string value =
        equals == std::string::npos ? "" : decode(pair.substr(equals + 1), plus_is_space);
    pairs.emplace(std::move(key), std::move(value));
  }
  return pairs;
}

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return std::string(text);
}

std::string base64(std::string_view data) {
  if (data.size() > INT_MAX / 4 * 3) throw std::length_error("too long for base64");
  std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
  int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                             reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int>(data.size()));
  text.resize(static_cast<std::size_t>(size));
  return text;
}

const Json* Fields::get(const char* name) {
  if (!problem.empty()) return nullptr;
  if (!body.contains(name)) {
    problem = std::string("missing field `") + name + "`";
    return nullptr;
  }
  return &body[name];
}

std::optional<std::string> Fields::text(const char* name) {
  const Json* value = get(name);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    problem = std::string("invalid type for `") + name + "`: expected a string";
    return std::nullopt;
  }
  return value->get<std::string>();
}

StatefulService::State::State(ServiceSettings settings, DnsTable& dns, Scheduler schedule,
                              Publisher publish)
    : settings(std::move(settings)),
      dns(dns),
      schedule(std::move(schedule)),
      publish(std::move(publish)) {}

StatefulService::StatefulService(ServiceSettings settings, DnsTable& dns, Scheduler scheduler,
                                 Publisher publisher)
    : state_(std::make_unique<State>(std::move(settings), dns, std::move(scheduler),
                                     std::move(publisher))) {
  State& s = *state_;
  if (s.settings.demo_token.empty()) s.settings.demo_token = "qf_demo_" + random_hex(24);
  s.add_account("demo", s.settings.demo_token);
  for (const auto& [sub, token] : s.settings.accounts)
    s.add_account(sub, token);
  // Parent servers, each with one compute unit; their names resolve in the
  // emulator's DNS too. Addresses from the documentation range.
  for (int i = 1; i <= 3; ++i) {
    ComputeUnit unit{"node-" + std::to_string(i) + ".quillfen.test",
                     "192.0.2." + std::to_string(10 + i)};
    dns.add_address(unit.fqdn, unit.ipv4);
    s.units.push_back(unit);
  }
  // Small, so that many of them stay within the quota.
  for (const SeededCluster& seed : s.settings.seeded) {
    Cluster c;
    c.id = s.next_cluster_id++;
    c.identifier = new_uuid();
    c.owner = "demo";
    c.name = seed.name;
    c.description = "seeded";
    c.region_code = "ap_south_1";
    c.cpu_limit = 0.25;
    c.ram_limit = 0.5;
    c.disk_space = 1;
    c.do_not_delete = seed.do_not_delete;
    c.state = "running";
    c.created = c.updated = Clock::now() - seed.age;
    c.running_since = c.created;
    c.unit = &s.units[s.next_unit++ % s.units.size()];
    c.kube_token = "qf_kube_" + random_hex(32);
    std::string identifier = c.identifier;
    s.clusters.emplace(identifier, std::move(c));
  }
}

StatefulService::~StatefulService() = default;

const std::string& StatefulService::demo_token() const {
  return state_->settings.demo_token;
}

void StatefulService::set_origin(std::string origin) {
  state_->origin = std::move(origin);
}

HttpReply StatefulService::handle_http(const HttpRequest& request) {
  return state_->route(request);
}

// A channel opens for its own account's token only: 404 for a channel that
// does not exist, 401 for a missing or unknown token, 403 for someone else's.
WsPlan StatefulService::handle_websocket(std::string_view path, std::string_view query) {
  State& s = *state_;
  std::string_view socket_path = kSocketPath;
  if (path.substr(0, socket_path.size()) != socket_path) return refuse(404, "no such channel\n");
  std::string sub = decode(path.substr(socket_path.size()), false);
  if (!s.accounts.contains(sub)) return refuse(404, "no such channel\n");
  auto pairs = parse_query(query, false);
  auto token = pairs.find("token");
  const Account* owner = token == pairs.end() ? nullptr : s.account_of_token(token->second);
  if (!owner) return refuse(401, "missing or invalid token\n");
  if (owner->sub != sub) return refuse(403, "the token does not belong to this channel\n");
  WsPlan plan;
  plan.channel = kChannelPrefix + sub;
  return plan;
}

}  // namespace emulator
