// Clusters: creation against the account's quota, the delayed "running" or
// "failed" with an event on the owner's channel, reads, listing, deletion,
// expiry after the TTL, temporary kubeconfigs, compute units, wildcard DNS
// records and SSL requests.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <tuple>
#include <variant>

#include "service_state.h"

namespace emulator {

using State = StatefulService::State;

namespace {

constexpr const char* kChannelPrefix = "quillfen_infra_";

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

// Reads {cluster_id, domain} of the wildcard and SSL requests.
std::variant<std::pair<Cluster*, std::string>, HttpReply> cluster_and_domain(
    State& state, const Account& account, const HttpRequest& request) {
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return message_reply(400, "Invalid JSON body: expected an object");
  Fields fields{body, ""};
  auto cluster_id = fields.text("cluster_id");
  auto domain = fields.text("domain");
  if (!fields.problem.empty()) return message_reply(422, fields.problem);
  Cluster* c = state.owned_cluster(account, *cluster_id);
  if (!c) return message_reply(404, "Cluster not found");
  auto name = normalize_domain(*domain);
  if (!name) return message_reply(400, "Invalid domain: " + *domain);
  return std::pair{c, *name};
}

}  // namespace

void State::publish_event(const std::string& sub, const Json& event) {
  std::string channel = kChannelPrefix + sub;
  publish(channel, event_envelope(channel, event));
}

Cluster* State::owned_cluster(const Account& account, const std::string& identifier) {
  auto found = clusters.find(identifier);
  if (found == clusters.end() || found->second.owner != account.sub ||
      found->second.state == "deleted")
    return nullptr;
  return &found->second;
}

// Quota left for `sub`, counting live clusters that are not going to fail.
std::string State::quota_problem(const std::string& sub, double cpu, double ram,
                                 double disk) const {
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

HttpReply State::create_cluster(const Account& account, const HttpRequest& request) {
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
  if (settings.make_client_certificate) {
    std::tie(c.kube_certificate_pem, c.kube_key_pem) =
        settings.make_client_certificate(c.identifier);
  }
  c.failure = quota_problem(account.sub, c.cpu_limit, c.ram_limit, c.disk_space);
  std::string identifier = c.identifier;
  std::int64_t id = c.id;
  clusters.emplace(identifier, std::move(c));

  schedule(settings.ready_delay, [this, identifier] { finish_creation(identifier); });
  if (ttl && !do_not_delete)
    schedule(std::chrono::seconds(*ttl), [this, identifier] { expire(identifier); });
  HttpReply reply = json_reply(
      200, Json{{"message", "Cluster creation started"}, {"id", id}, {"identifier", identifier}});
  reply.delay = settings.create_delay;
  return reply;
}

void State::finish_creation(const std::string& identifier) {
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

void State::expire(const std::string& identifier) {
  auto found = clusters.find(identifier);
  if (found == clusters.end() || !found->second.live() || found->second.do_not_delete) return;
  found->second.state = "deleted";
  found->second.updated = Clock::now();
}

HttpReply State::get_cluster(const Account& account, const std::string& identifier) {
  Cluster* c = owned_cluster(account, identifier);
  if (!c) return message_reply(404, "Cluster not found");
  return json_reply(200, cluster_json(*c, accounts.at(c->owner)));
}

HttpReply State::get_cluster_by_name(const Account& account, const std::string& name) {
  const Cluster* best = nullptr;
  for (const auto& [id, c] : clusters)
    if (c.owner == account.sub && c.name == name && c.live() && (!best || c.id > best->id))
      best = &c;
  if (!best) return message_reply(404, "Cluster not found");
  return json_reply(200, cluster_json(*best, accounts.at(best->owner)));
}

HttpReply State::list_clusters(const Account& account, const HttpRequest& request) {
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

HttpReply State::delete_cluster(const std::string& identifier) {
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

HttpReply State::temp_kubeconfig(const Account& account, const std::string& identifier) {
  Cluster* c = owned_cluster(account, identifier);
  if (!c) return message_reply(404, "Cluster not found");
  if (c->state != "running")
    return message_reply(409, "Cluster is not running (state: " + c->state + ")");
  return json_reply(200,
                    Json{{"kubeconfig", kubeconfig(*c, kube_server(*c), settings.ca_pem)},
                         {"expires_at", timestamp(Clock::now() + settings.kubeconfig_lifetime)}});
}

HttpReply State::compute_unit_ip(const std::string& fqdn) {
  std::string wanted = DnsTable::normalize(fqdn);
  for (const auto& unit : units)
    if (unit.fqdn == wanted) return json_reply(200, Json{{"ipv4", unit.ipv4}});
  return message_reply(404, "Compute unit not found");
}

HttpReply State::ensure_wildcard(const Account& account, const HttpRequest& request) {
  auto parsed = cluster_and_domain(*this, account, request);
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

HttpReply State::create_ssl(const Account& account, const HttpRequest& request) {
  auto parsed = cluster_and_domain(*this, account, request);
  if (auto* reply = std::get_if<HttpReply>(&parsed)) return *reply;
  Cluster* c = std::get<0>(std::get<0>(parsed));
  std::string domain = std::get<1>(std::get<0>(parsed));
  if (c->state != "running")
    return message_reply(409, "Cluster is not running (state: " + c->state + ")");
  std::string request_id = new_uuid();
  std::string identifier = c->identifier;
  schedule(settings.ssl_delay,
           [this, identifier, domain, request_id] { finish_ssl(identifier, domain, request_id); });
  return json_reply(200, Json{{"message", "SSL certificate requested for " + domain},
                              {"identifier", request_id}});
}

void State::finish_ssl(const std::string& identifier, const std::string& domain,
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
}  // namespace emulator
