#include "service.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <variant>

namespace emulator {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

constexpr const char* kChannelPrefix = "quillfen_infra_";
constexpr const char* kSocketPath = "/notification/ws/quillfen_infra_";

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

std::string timestamp(Clock::time_point when) {
  std::time_t seconds = Clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::int64_t unix_seconds(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decoding; `plus_is_space` for form-encoded path parameters and
// query pairs written by the form serializer.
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

// A DNS name a certificate can be issued for: two labels or more of letters,
// digits and inner hyphens; not an IP address.
std::optional<std::string> normalize_domain(std::string_view domain) {
  std::string name = DnsTable::normalize(domain);
  if (name.empty() || name.size() > 253) return std::nullopt;
  auto labels = split(name, '.');
  if (labels.size() < 2) return std::nullopt;
  for (const auto& label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return std::nullopt;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
  }
  if (std::all_of(labels.back().begin(), labels.back().end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;  // 192.0.2.1 and the like
  return name;
}

struct Account {
  std::string sub;
  std::int64_t group_id = 0;
  std::string group_identifier;
  std::string api_token;
};

struct Session {
  std::string sub;
  Clock::time_point expires;
};

struct ComputeUnit {
  std::string fqdn;
  std::string ipv4;
};

struct SslTerminal {
  std::int64_t id = 0;
  std::string domain;
  std::string state;
  Clock::time_point created;
};

struct Cluster {
  std::int64_t id = 0;
  std::string identifier;
  std::string owner;  // the account's sub
  std::string name;
  std::string description;
  std::string region_code;
  double cpu_limit = 0;
  double ram_limit = 0;
  std::int32_t disk_space = 0;
  std::optional<std::int32_t> ttl;
  bool do_not_delete = false;
  std::string state;
  std::string failure;  // the quota reason when creation is going to fail
  Clock::time_point created;
  Clock::time_point updated;
  std::optional<Clock::time_point> running_since;
  const ComputeUnit* unit = nullptr;
  std::vector<SslTerminal> ssl_terminals;
  std::string kube_token;

  bool live() const { return state == "init" || state == "running"; }
};

HttpReply json_reply(int status, const Json& body) {
  HttpReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = dump(body);
  return reply;
}

// Provisioning errors are JSON strings.
HttpReply message_reply(int status, const std::string& message) {
  return json_reply(status, Json(message));
}

// Identity errors are ApiError records.
HttpReply api_error(int status, const std::string& error, const std::string& message) {
  return json_reply(status, Json{{"error", error}, {"message", message}});
}

// What a JSON body must hold; the first problem as an error text.
struct Fields {
  const Json& body;
  std::string problem;

  const Json* get(const char* name) {
    if (!problem.empty()) return nullptr;
    if (!body.contains(name)) {
      problem = std::string("missing field `") + name + "`";
      return nullptr;
    }
    return &body[name];
  }
  std::optional<std::string> text(const char* name) {
    const Json* value = get(name);
    if (!value) return std::nullopt;
    if (!value->is_string()) {
      problem = std::string("invalid type for `") + name + "`: expected a string";
      return std::nullopt;
    }
    return value->get<std::string>();
  }
};

}  // namespace

struct StatefulService::State {
  State(ServiceSettings settings, DnsTable& dns, Scheduler schedule, Publisher publish)
      : settings(std::move(settings)),
        dns(dns),
        schedule(std::move(schedule)),
        publish(std::move(publish)) {}

  ServiceSettings settings;
  DnsTable& dns;
  Scheduler schedule;
  Publisher publish;
  std::map<std::string, Account> accounts;        // by sub
  std::map<std::string, std::string> api_tokens;  // token → sub
  std::map<std::string, Session> sessions;        // token → session
  std::vector<ComputeUnit> units;
  std::map<std::string, Cluster> clusters;  // by identifier
  std::int64_t next_cluster_id = 1001;
  std::int64_t next_ssl_id = 1;
  std::size_t next_unit = 0;

  // -- accounts and tokens -----------------------------------------------

  const Account* account_of_token(const std::string& token) {
    if (token.empty()) return nullptr;
    if (auto found = api_tokens.find(token); found != api_tokens.end())
      return &accounts.at(found->second);
    if (auto found = sessions.find(token); found != sessions.end()) {
      if (found->second.expires < Clock::now()) return nullptr;
      return &accounts.at(found->second.sub);
    }
    return nullptr;
  }

  // The caller's account from the key header; the header value is the
  // token with the blank the clients put in front of it.
  const Account* caller(const HttpRequest& request) {
    const std::string* key = request.header("x-api-authorization");
    return key ? account_of_token(trim(*key)) : nullptr;
  }

  // -- events ------------------------------------------------------------

  void publish_event(const std::string& sub, const Json& event) {
    std::string channel = kChannelPrefix + sub;
    Json envelope{{"channel_id", channel}, {"message", dump(event)}};
    publish(channel, dump(envelope));
  }

  // -- clusters ----------------------------------------------------------

  Cluster* owned_cluster(const Account& account, const std::string& identifier) {
    auto found = clusters.find(identifier);
    if (found == clusters.end() || found->second.owner != account.sub ||
        found->second.state == "deleted")
      return nullptr;
    return &found->second;
  }

  Json usage_of(const Cluster& c) const {
    Json usage = Json::array();
    if (!c.running_since) return usage;
    Clock::time_point end = c.state == "running" ? Clock::now() : c.updated;
    double hours = std::chrono::duration<double>(end - *c.running_since).count() / 3600;
    usage.push_back(Json{{"id", c.id * 10 + 1},
                         {"consumed", std::round(hours * c.cpu_limit * 10000) / 10000},
                         {"limitter_id", 1},
                         {"created_at", timestamp(*c.running_since)},
                         {"updated_at", timestamp(end)},
                         {"resource_id", c.id}});
    return usage;
  }

  Json ssl_of(const Cluster& c) const {
    Json list = Json::array();
    for (const auto& t : c.ssl_terminals)
      list.push_back(Json{{"id", t.id},
                          {"domain", t.domain},
                          {"cluster_id", c.id},
                          {"ssl_state", t.state},
                          {"created_at", timestamp(t.created)},
                          {"updated_at", timestamp(t.created)}});
    return list;
  }

  static Json ttl_of(const Cluster& c) { return c.ttl ? Json(*c.ttl) : Json(nullptr); }

  Json cluster_json(const Cluster& c) const {
    return Json{{"identifier", c.identifier},
                {"name", c.name},
                {"parent_server_fqdn", c.unit->fqdn},
                {"group_id", std::to_string(accounts.at(c.owner).group_id)},
                {"description", c.description},
                {"cluster_ip", c.unit->ipv4},
                {"cpu_limit", c.cpu_limit},
                {"ram_limit", c.ram_limit},
                {"state", c.state},
                {"disk_space", c.disk_space},
                {"kubeconfig", nullptr},
                {"ttl", ttl_of(c)},
                {"do_not_delete", c.do_not_delete},
                {"created_at", timestamp(c.created)},
                {"updated_at", timestamp(c.updated)},
                {"id", c.id}};
  }

  Json listing_json(const Cluster& c) const {
    return Json{{"id", c.id},
                {"identifier", c.identifier},
                {"name", c.name},
                {"description", c.description},
                {"cpu_limit", c.cpu_limit},
                {"ram_limit", c.ram_limit},
                {"disk_space", c.disk_space},
                {"state", c.state},
                {"ttl", ttl_of(c)},
                {"created_at", timestamp(c.created)},
                {"updated_at", timestamp(c.updated)},
                {"usage", usage_of(c)},
                {"ssl_terminals", ssl_of(c)},
                {"do_not_delete", c.do_not_delete}};
  }

  // YAML scalars are written as JSON strings, which YAML reads as
  // double-quoted scalars: names with any characters stay intact.
  static std::string yaml(const std::string& text) { return dump(Json(text)); }

  std::string kubeconfig(const Cluster& c) const {
    std::string cluster = yaml(c.identifier);
    std::string context = yaml(c.name);
    std::string user = yaml(c.name + "-admin");
    std::string ca =
        "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCnF1aWxsZmVuLWVtdWxhdG9yCi0tLS0tRU5EIENF"
        "UlRJRklDQVRFLS0tLS0K";
    return "apiVersion: v1\n"
           "kind: Config\n"
           "clusters:\n"
           "- cluster:\n"
           "    certificate-authority-data: " +
           ca + "\n    server: " + yaml("https://" + c.unit->ipv4 + ":6443") +
           "\n  name: " + cluster +
           "\n"
           "contexts:\n"
           "- context:\n"
           "    cluster: " +
           cluster + "\n    user: " + user + "\n  name: " + context +
           "\n"
           "current-context: " +
           context +
           "\n"
           "preferences: {}\n"
           "users:\n"
           "- name: " +
           user +
           "\n"
           "  user:\n"
           "    token: " +
           yaml(c.kube_token) + "\n";
  }

  // Quota left for `sub`, counting live clusters that are not going to fail.
  std::string quota_problem(const std::string& sub, double cpu, double ram, double disk) const {
    double used_cpu = 0, used_ram = 0, used_disk = 0;
    for (const auto& [id, c] : clusters)
      if (c.owner == sub && c.live() && c.failure.empty()) {
        used_cpu += c.cpu_limit;
        used_ram += c.ram_limit;
        used_disk += c.disk_space;
      }
    auto over = [](const char* what, double want, double used, double quota) -> std::string {
      if (used + want <= quota + 1e-9) return "";
      return std::string("Insufficient quota: ") + what + " requested " + Json(want).dump() +
             ", available " + Json(std::max(0.0, quota - used)).dump();
    };
    for (auto problem : {over("cpu", cpu, used_cpu, settings.quota_cpu),
                         over("ram", ram, used_ram, settings.quota_ram),
                         over("disk", disk, used_disk, settings.quota_disk)})
      if (!problem.empty()) return problem;
    return "";
  }

  HttpReply create_cluster(const Account& account, const HttpRequest& request) {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return message_reply(400, "Invalid JSON body: expected an object");
    Fields fields{body, ""};
    auto name = fields.text("name");
    auto description = fields.text("description");
    const Json* cpu = fields.get("cpu_limit");
    const Json* ram = fields.get("ram_limit");
    const Json* disk = fields.get("disk_size");
    auto region = fields.text("region_code");
    const Json* protect = fields.get("do_not_delete");
    if (!fields.problem.empty()) return message_reply(422, fields.problem);
    if (!cpu->is_number() || !ram->is_number())
      return message_reply(422, "cpu_limit and ram_limit must be numbers");
    if (!disk->is_number_integer() || disk->get<std::int64_t>() > INT32_MAX ||
        disk->get<std::int64_t>() < INT32_MIN)
      return message_reply(422, "disk_size must be a 32-bit integer");
    if (!protect->is_boolean()) return message_reply(422, "do_not_delete must be true or false");
    std::optional<std::int32_t> ttl;
    if (body.contains("ttl") && !body["ttl"].is_null()) {
      const Json& value = body["ttl"];
      if (!value.is_number_integer() || value.get<std::int64_t>() > INT32_MAX ||
          value.get<std::int64_t>() < INT32_MIN)
        return message_reply(422, "ttl must be a 32-bit integer or null");
      ttl = static_cast<std::int32_t>(value.get<std::int64_t>());
    }
    if (name->empty() || name->size() > 63)
      return message_reply(400, "name must be 1 to 63 characters");
    if (region->empty()) return message_reply(400, "region_code must not be empty");
    if (cpu->get<double>() <= 0 || ram->get<double>() <= 0 || disk->get<std::int64_t>() <= 0)
      return message_reply(400, "cpu_limit, ram_limit and disk_size must be positive");
    if (ttl && *ttl <= 0) return message_reply(400, "ttl must be positive");
    bool do_not_delete = protect->get<bool>();

    Cluster c;
    c.id = next_cluster_id++;
    c.identifier = new_uuid();
    c.owner = account.sub;
    c.name = *name;
    c.description = *description;
    c.region_code = *region;
    c.cpu_limit = cpu->get<double>();
    c.ram_limit = ram->get<double>();
    c.disk_space = static_cast<std::int32_t>(disk->get<std::int64_t>());
    c.ttl = ttl;
    c.do_not_delete = do_not_delete;
    c.state = "init";
    c.created = c.updated = Clock::now();
    c.unit = &units[next_unit++ % units.size()];
    c.kube_token = "qf_kube_" + random_hex(32);
    c.failure = quota_problem(account.sub, c.cpu_limit, c.ram_limit, c.disk_space);
    std::string identifier = c.identifier;
    std::int64_t id = c.id;
    clusters.emplace(identifier, std::move(c));

    schedule(settings.ready_delay, [this, identifier] { finish_creation(identifier); });
    if (ttl && !do_not_delete)
      schedule(std::chrono::seconds(*ttl), [this, identifier] { expire(identifier); });
    return json_reply(
        200, Json{{"message", "Cluster creation started"}, {"id", id}, {"identifier", identifier}});
  }

  void finish_creation(const std::string& identifier) {
    auto found = clusters.find(identifier);
    if (found == clusters.end() || found->second.state != "init") return;
    Cluster& c = found->second;
    c.updated = Clock::now();
    Json event{{"resource_id", c.identifier}};
    if (!c.failure.empty()) {
      c.state = "failed";
      event["event"] = "cluster_creation_failed";
      event["cluster_id"] = c.identifier;
      event["timestamp"] = timestamp(c.updated);
      event["reason"] = c.failure;
    } else {
      c.state = "running";
      c.running_since = c.updated;
      event["event"] = "cluster_created";
      event["cluster_id"] = c.identifier;
      event["timestamp"] = timestamp(c.updated);
    }
    publish_event(c.owner, event);
  }

  void expire(const std::string& identifier) {
    auto found = clusters.find(identifier);
    if (found == clusters.end() || !found->second.live() || found->second.do_not_delete) return;
    found->second.state = "deleted";
    found->second.updated = Clock::now();
  }

  HttpReply get_cluster(const Account& account, const std::string& identifier) {
    Cluster* c = owned_cluster(account, identifier);
    if (!c) return message_reply(404, "Cluster not found");
    return json_reply(200, cluster_json(*c));
  }

  HttpReply get_cluster_by_name(const Account& account, const std::string& name) {
    const Cluster* best = nullptr;
    for (const auto& [id, c] : clusters)
      if (c.owner == account.sub && c.name == name && c.live() && (!best || c.id > best->id))
        best = &c;
    if (!best) return message_reply(404, "Cluster not found");
    return json_reply(200, cluster_json(*best));
  }

  HttpReply list_clusters(const Account& account, const HttpRequest& request) {
    auto query = parse_query(request.query, true);
    auto integer = [&](const char* key, std::int64_t fallback, std::int64_t low,
                       std::int64_t high) -> std::optional<std::int64_t> {
      auto found = query.find(key);
      if (found == query.end()) return fallback;
      try {
        std::size_t used = 0;
        long long value = std::stoll(found->second, &used);
        if (used != found->second.size() || value < low || value > high) return std::nullopt;
        return value;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    auto offset = integer("offset", 0, 0, INT64_MAX);
    auto limit = integer("limit", 20, 1, 1000);
    if (!offset) return message_reply(400, "Invalid query: offset");
    if (!limit) return message_reply(400, "Invalid query: limit");
    std::vector<std::string> states;
    if (auto found = query.find("state_filter"); found != query.end())
      for (auto& state : split(found->second, ','))
        if (!trim(state).empty()) states.push_back(trim(state));
    std::optional<bool> protect;
    if (auto found = query.find("do_not_delete"); found != query.end()) {
      if (found->second != "true" && found->second != "false")
        return message_reply(400, "Invalid query: do_not_delete");
      protect = found->second == "true";
    }
    std::string search;
    if (auto found = query.find("search"); found != query.end())
      search = DnsTable::normalize(found->second + ".");

    std::vector<const Cluster*> matching;
    for (const auto& [id, c] : clusters) {
      if (c.owner != account.sub || c.state == "deleted") continue;
      if (!states.empty() && std::find(states.begin(), states.end(), c.state) == states.end())
        continue;
      if (protect && c.do_not_delete != *protect) continue;
      if (!search.empty() && DnsTable::normalize(c.name + ".").find(search) == std::string::npos)
        continue;
      matching.push_back(&c);
    }
    std::sort(matching.begin(), matching.end(),
              [](const Cluster* a, const Cluster* b) { return a->id < b->id; });
    Json list = Json::array();
    for (std::size_t i = static_cast<std::size_t>(std::min<std::int64_t>(*offset, INT32_MAX));
         i < matching.size() && list.size() < static_cast<std::size_t>(*limit); ++i)
      list.push_back(listing_json(*matching[i]));
    return json_reply(200, list);
  }

  HttpReply delete_cluster(const std::string& identifier) {
    auto found = clusters.find(identifier);
    if (found == clusters.end() || found->second.state == "deleted")
      return message_reply(404, "Cluster not found");
    Cluster& c = found->second;
    if (c.state == "deleting") return message_reply(409, "Cluster is already being deleted");
    c.state = "deleting";
    c.updated = Clock::now();
    schedule(settings.delete_delay, [this, identifier] {
      auto it = clusters.find(identifier);
      if (it == clusters.end() || it->second.state != "deleting") return;
      it->second.state = "deleted";
      it->second.updated = Clock::now();
    });
    return message_reply(200, "Cluster " + identifier + " is being deleted");
  }

  HttpReply temp_kubeconfig(const Account& account, const std::string& identifier) {
    Cluster* c = owned_cluster(account, identifier);
    if (!c) return message_reply(404, "Cluster not found");
    if (c->state != "running")
      return message_reply(409, "Cluster is not running (state: " + c->state + ")");
    return json_reply(200, Json{{"kubeconfig", kubeconfig(*c)},
                                {"expires_at", timestamp(Clock::now() + std::chrono::hours(1))}});
  }

  HttpReply compute_unit_ip(const std::string& fqdn) {
    std::string wanted = DnsTable::normalize(fqdn);
    for (const auto& unit : units)
      if (unit.fqdn == wanted) return json_reply(200, Json{{"ipv4", unit.ipv4}});
    return message_reply(404, "Compute unit not found");
  }

  // Reads {cluster_id, domain} of the wildcard and SSL requests.
  std::variant<std::pair<Cluster*, std::string>, HttpReply> cluster_and_domain(
      const Account& account, const HttpRequest& request) {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return message_reply(400, "Invalid JSON body: expected an object");
    Fields fields{body, ""};
    auto cluster_id = fields.text("cluster_id");
    auto domain = fields.text("domain");
    if (!fields.problem.empty()) return message_reply(422, fields.problem);
    Cluster* c = owned_cluster(account, *cluster_id);
    if (!c) return message_reply(404, "Cluster not found");
    auto name = normalize_domain(*domain);
    if (!name) return message_reply(400, "Invalid domain: " + *domain);
    return std::pair{c, *name};
  }

  HttpReply ensure_wildcard(const Account& account, const HttpRequest& request) {
    auto parsed = cluster_and_domain(account, request);
    if (auto* reply = std::get_if<HttpReply>(&parsed)) return *reply;
    Cluster* c = std::get<0>(std::get<0>(parsed));
    std::string domain = std::get<1>(std::get<0>(parsed));
    std::string ip = c->unit->ipv4;
    schedule(settings.dns_delay, [this, domain, ip] {
      DnsRecords records;
      dns.set(domain, records);
      dns.add_address(domain, ip);
      dns.set("*." + domain, records);
      dns.add_address("*." + domain, ip);
    });
    return json_reply(200, Json{{"wildcard_domain", "*." + domain},
                                {"target_ip", ip},
                                {"message", "Wildcard record *." + domain + " -> " + ip +
                                                " ensured; it resolves within moments"}});
  }

  HttpReply create_ssl(const Account& account, const HttpRequest& request) {
    auto parsed = cluster_and_domain(account, request);
    if (auto* reply = std::get_if<HttpReply>(&parsed)) return *reply;
    Cluster* c = std::get<0>(std::get<0>(parsed));
    std::string domain = std::get<1>(std::get<0>(parsed));
    if (c->state != "running")
      return message_reply(409, "Cluster is not running (state: " + c->state + ")");
    std::string request_id = new_uuid();
    std::string identifier = c->identifier;
    schedule(settings.ssl_delay, [this, identifier, domain, request_id] {
      finish_ssl(identifier, domain, request_id);
    });
    return json_reply(200, Json{{"message", "SSL certificate requested for " + domain},
                                {"identifier", request_id}});
  }

  void finish_ssl(const std::string& identifier, const std::string& domain,
                  const std::string& request_id) {
    auto found = clusters.find(identifier);
    if (found == clusters.end()) return;
    Cluster& c = found->second;
    // Issuance checks the domain the way a certificate authority would: its
    // address record must point at the cluster's server.
    std::string reason;
    const DnsRecords* records = dns.find(domain);
    auto expected = c.unit->ipv4;
    bool points_here = false;
    if (records && !records->a.empty()) {
      const auto& a = records->a.front();
      points_here = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) +
                        "." + std::to_string(a[3]) ==
                    expected;
    }
    auto now = Clock::now();
    Json event{{"resource_id", request_id}};
    if (!c.live() || c.state != "running") {
      reason = "Cluster is not running";
    } else if (!records || records->a.empty()) {
      reason = "Domain " + domain + " does not resolve";
    } else if (!points_here) {
      reason = "Domain " + domain + " does not point to " + expected;
    }
    event["event"] = reason.empty() ? "ssl_created" : "ssl_creation_failed";
    event["domain"] = domain;
    event["cluster_id"] = identifier;
    event["timestamp"] = timestamp(now);
    if (!reason.empty()) {
      event["reason"] = reason;
    } else {
      c.ssl_terminals.push_back(SslTerminal{next_ssl_id++, domain, "active", now});
      c.updated = now;
    }
    publish_event(c.owner, event);
  }

  // -- identity ----------------------------------------------------------

  HttpReply validate(const HttpRequest& request) {
    const std::string* key = request.header("x-api-authorization");
    std::string token = key ? trim(*key) : "";
    const Account* account = account_of_token(token);
    if (!account) return api_error(401, "unauthorized", "Invalid or expired token");
    Clock::time_point expires = Clock::now() + std::chrono::hours(24 * 365);
    if (auto session = sessions.find(token); session != sessions.end())
      expires = session->second.expires;
    std::int64_t exp = std::min<std::int64_t>(unix_seconds(expires), INT32_MAX);
    return json_reply(200, Json{{"sub", account->sub},
                                {"exp", exp},
                                {"scopes", Json::array({"all"})},
                                {"group_id", account->group_id}});
  }

  HttpReply create_session(const HttpRequest& request) {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return api_error(400, "bad_request", "Invalid JSON body: expected an object");
    Fields fields{body, ""};
    auto api_token = fields.text("api_token");
    if (!fields.problem.empty()) return api_error(422, "unprocessable_entity", fields.problem);
    std::int64_t days = 30;
    if (body.contains("days_to_expire") && !body["days_to_expire"].is_null()) {
      const Json& value = body["days_to_expire"];
      if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
          value.get<std::int64_t>() > 365)
        return api_error(400, "bad_request", "days_to_expire must be from 1 to 365");
      days = value.get<std::int64_t>();
    }
    auto found = api_tokens.find(*api_token);
    if (found == api_tokens.end()) return api_error(401, "unauthorized", "Invalid API token");
    const Account& account = accounts.at(found->second);
    std::string session = "qf_sess_" + random_hex(40);
    sessions[session] = Session{account.sub, Clock::now() + std::chrono::hours(24 * days)};
    return json_reply(
        200, Json{{"session_token", session}, {"group_identifier", account.group_identifier}});
  }
};

namespace {

// The path below `prefix`, with the run of slashes that a base URL ending in
// '/' produces reduced to one; nullopt when the path is not under it.
std::optional<std::string> below(const std::string& path, std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/')
    prefix.pop_back();
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = path.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  std::size_t slashes = rest.find_first_not_of('/');
  if (slashes == std::string::npos) return std::string("/");
  return "/" + rest.substr(slashes);
}

}  // namespace

StatefulService::StatefulService(ServiceSettings settings, DnsTable& dns, Scheduler scheduler,
                                 Publisher publisher)
    : state_(std::make_unique<State>(std::move(settings), dns, std::move(scheduler),
                                     std::move(publisher))) {
  State& s = *state_;
  if (s.settings.demo_token.empty()) s.settings.demo_token = "qf_demo_" + random_hex(24);
  s.accounts["demo"] = Account{"demo", 1, "grp-demo", s.settings.demo_token};
  s.api_tokens[s.settings.demo_token] = "demo";
  std::int64_t group = 2;
  for (const auto& [sub, token] : s.settings.accounts) {
    if (s.accounts.contains(sub) || s.api_tokens.contains(token)) continue;
    s.accounts[sub] = Account{sub, group++, "grp-" + sub, token};
    s.api_tokens[token] = sub;
  }
  // Parent servers, each with one compute unit; their names resolve in the
  // emulator's DNS too. Addresses from the documentation range.
  for (int i = 1; i <= 3; ++i) {
    ComputeUnit unit{"node-" + std::to_string(i) + ".quillfen.test",
                     "192.0.2." + std::to_string(10 + i)};
    dns.add_address(unit.fqdn, unit.ipv4);
    s.units.push_back(unit);
  }
}

StatefulService::~StatefulService() = default;

const std::string& StatefulService::demo_token() const {
  return state_->settings.demo_token;
}

HttpReply StatefulService::handle_http(const HttpRequest& request) {
  State& s = *state_;
  const std::string& method = request.method;
  if (auto rest = below(request.path, s.settings.iam_path)) {
    if (*rest == "/validate-api-token")
      return method == "GET" ? s.validate(request)
                             : api_error(405, "method_not_allowed", "Method not allowed");
    if (*rest == "/create-api-session-token")
      return method == "POST" ? s.create_session(request)
                              : api_error(405, "method_not_allowed", "Method not allowed");
    return api_error(404, "not_found", "No such endpoint");
  }
  auto rest = below(request.path, s.settings.provisioner_path);
  if (!rest) return message_reply(404, "Not found");
  std::vector<std::string> parts = split(std::string_view(*rest).substr(1), '/');
  for (auto& part : parts)
    part = decode(part, true);
  std::size_t n = parts.size();
  auto is = [&](std::initializer_list<const char*> shape) {
    if (shape.size() != n) return false;
    std::size_t i = 0;
    for (const char* want : shape) {
      if (*want != '{' && parts[i] != want) return false;
      ++i;
    }
    return true;
  };
  auto not_allowed = [] { return message_reply(405, "Method not allowed"); };

  // Routes without a key first.
  if (is({"cluster", "{}"}) && method == "DELETE") return s.delete_cluster(parts[1]);
  if (is({"compute-unit", "{}", "ip"}))
    return method == "GET" ? s.compute_unit_ip(parts[1]) : not_allowed();

  bool known = is({"cluster"}) || is({"cluster", "{}"}) ||
               is({"cluster", "{}", "temp-kubeconfig"}) || is({"cluster-by-name", "{}"}) ||
               is({"get-clusters-api-land"}) || is({"dns", "ensure-wildcard"}) || is({"ssl"});
  if (!known) return message_reply(404, "Not found");
  const Account* account = s.caller(request);
  if (!account) return message_reply(401, "Missing or invalid API token");
  const Account& who = *account;
  if (is({"cluster"})) return method == "POST" ? s.create_cluster(who, request) : not_allowed();
  if (is({"cluster", "{}"})) return method == "GET" ? s.get_cluster(who, parts[1]) : not_allowed();
  if (is({"cluster", "{}", "temp-kubeconfig"}))
    return method == "GET" ? s.temp_kubeconfig(who, parts[1]) : not_allowed();
  if (is({"cluster-by-name", "{}"}))
    return method == "GET" ? s.get_cluster_by_name(who, parts[1]) : not_allowed();
  if (is({"get-clusters-api-land"}))
    return method == "GET" ? s.list_clusters(who, request) : not_allowed();
  if (is({"dns", "ensure-wildcard"}))
    return method == "POST" ? s.ensure_wildcard(who, request) : not_allowed();
  return method == "POST" ? s.create_ssl(who, request) : not_allowed();
}

WsPlan StatefulService::handle_websocket(std::string_view path, std::string_view query) {
  State& s = *state_;
  WsPlan plan;
  std::string_view socket_path = kSocketPath;
  if (path.substr(0, socket_path.size()) != socket_path) {
    plan.reject_status = 404;
    plan.reject_body = "no such channel\n";
    return plan;
  }
  std::string sub = decode(path.substr(socket_path.size()), false);
  auto account = s.accounts.find(sub);
  if (account == s.accounts.end()) {
    plan.reject_status = 404;
    plan.reject_body = "no such channel\n";
    return plan;
  }
  auto pairs = parse_query(query, false);
  auto token = pairs.find("token");
  const Account* owner = token == pairs.end() ? nullptr : s.account_of_token(token->second);
  if (!owner) {
    plan.reject_status = 401;
    plan.reject_body = "missing or invalid token\n";
  } else if (owner->sub != sub) {
    plan.reject_status = 403;
    plan.reject_body = "the token does not belong to this channel\n";
  } else {
    plan.channel = kChannelPrefix + sub;
  }
  return plan;
}

}  // namespace emulator
