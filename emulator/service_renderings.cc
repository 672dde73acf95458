// What the service's answers look like: the JSON bodies of clusters,
// listings and kubeconfigs, the notification envelope, and the error forms
// of the two APIs. (The Kubernetes API stand-in has its own answers.)
#include <cmath>
#include <ctime>

#include "service_state.h"

namespace emulator {

namespace {

// Yields at most one record, and an empty array for a cluster that has never run, so callers can
// embed the result without checking.
Json usage_of(const Cluster& c) {
  Json usage = Json::array();
  if (!c.running_since) return usage;
  // While the cluster runs, usage grows up to the present; in any other state it stops at
  // `updated`, so a later change to `updated` would also lengthen the billed span.
  Clock::time_point end = c.state == "running" ? Clock::now() : c.updated;
  double hours = std::chrono::duration<double>(end - *c.running_since).count() / 3600;
  // `consumed` is CPU-hours rounded to four decimals: 100 seconds at a cpu_limit of 1.5 is
  // 0.041666..., stored as 0.0417. The record id derives from the cluster's, 1001 giving 10011, so
  // it stays the same from one listing to the next.
  usage.push_back(Json{{"id", c.id * 10 + 1},
                       {"consumed", std::round(hours * c.cpu_limit * 10000) / 10000},
                       {"limitter_id", 1},
                       {"created_at", timestamp(*c.running_since)},
                       {"updated_at", timestamp(end)},
                       {"resource_id", c.id}});
  return usage;
}

// A terminal keeps a single time, so `updated_at` repeats `created_at` even after its state
// changes.
Json ssl_of(const Cluster& c) {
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

// An unset ttl becomes an explicit null, which keeps the key present in both cluster renderings.
Json ttl_of(const Cluster& c) {
  return c.ttl ? Json(*c.ttl) : Json(nullptr);
}

// YAML scalars are written as JSON strings, which YAML reads as
// double-quoted scalars: names with any characters stay intact.
std::string yaml(const std::string& text) {
  // The text is wrapped as a JSON string, not parsed, so a name like true or 123 comes out quoted
  // and YAML does not read it as a boolean or number.
  return dump(Json(text));
}

}  // namespace

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string timestamp(Clock::time_point when) {
  // The literal Z in the format holds only because gmtime_r breaks the time down in UTC; fractions
  // of a second are not printed.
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

HttpReply json_reply(int status, const Json& body) {
  HttpReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = dump(body);
  return reply;
}

HttpReply message_reply(int status, const std::string& message) {
  // The body is a quoted JSON string, quotation marks included, not plain text.
  return json_reply(status, Json(message));
}

HttpReply api_error(int status, const std::string& error, const std::string& message) {
  return json_reply(status, Json{{"error", error}, {"message", message}});
}

// The status picks the case and `api` the form of the body; `allow` matters for 405 alone.
HttpReply route_error(Api api, int status, const std::string& allow) {
  HttpReply reply;
  bool identity = api == Api::identity;
  switch (status) {
    case 401:
      reply = identity ? api_error(401, "unauthorized", "Invalid or expired token")
                       : message_reply(401, "Missing or invalid API token");
      break;
    case 405:
      reply = identity ? api_error(405, "method_not_allowed", "Method not allowed")
                       : message_reply(405, "Method not allowed");
      // HTTP asks a 405 to say which methods the resource takes.
      reply.headers.emplace_back("Allow", allow);
      break;
    // Any status besides 401 and 405 is passed through but gets the not-found wording.
    default:
      reply = identity ? api_error(status, "not_found", "No such endpoint")
                       : message_reply(status, "Not found");
      break;
  }
  return reply;
}

std::string event_envelope(const std::string& channel, const Json& event) {
  // The event is serialized twice: {"a":1} travels as the string "{\"a\":1}", so a receiver must
  // parse `message` again.
  return dump(Json{{"channel_id", channel}, {"message", dump(event)}});
}

// `c.unit` must be set, as it is dereferenced here. `group_id` goes out as a string while `id`
// stays a number.
Json cluster_json(const Cluster& c, const Account& owner) {
  return Json{{"identifier", c.identifier},
              {"name", c.name},
              {"parent_server_fqdn", c.unit->fqdn},
              {"group_id", std::to_string(owner.group_id)},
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

// Needs no compute unit, unlike cluster_json. Usage is worked out on each call, so a running
// cluster's figure rises between listings.
Json listing_json(const Cluster& c) {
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

// The context refers to the cluster and user by name, so each name is built once and reused; the
// cluster entry is named by identifier, the context by the cluster's name.
std::string kubeconfig(const Cluster& c, const std::string& server, const std::string& ca_pem) {
  std::string cluster = yaml(c.identifier);
  std::string context = yaml(c.name);
  std::string user = yaml(c.name + "-admin");
  std::string ca;
  if (!ca_pem.empty()) ca = "    certificate-authority-data: " + base64(ca_pem) + "\n";
  // The credential is chosen by the same test as in authorized(): a cluster with a certificate
  // gets certificate and key, any other its token. The indentation inside these literals is YAML
  // structure and must be kept.
  return "apiVersion: v1\n"
         "kind: Config\n"
         "clusters:\n"
         "- cluster:\n" +
         ca + "    server: " + yaml(server) + "\n  name: " + cluster +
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
         "  user:\n" +
         (c.kube_certificate_pem.empty()
              ? "    token: " + yaml(c.kube_token) + "\n"
              : "    client-certificate-data: " + base64(c.kube_certificate_pem) +
                    "\n    client-key-data: " + base64(c.kube_key_pem) + "\n");
}
}  // namespace emulator
