// The stateful service's insides, shared by its files: the records it keeps
// (accounts, sessions, clusters, compute units), the route table that
// dispatches requests to handlers, and the JSON renderings of answers.
//
// service.cc        construction, WebSocket admission, text helpers
// service_routes.cc the route table and the uniform 401/404/405 answers
// service_identity.cc  accounts, API and session tokens
// service_clusters.cc  clusters, quota, compute units, wildcard DNS, SSL
// service_renderings.cc  JSON bodies and error answers
// service_kube_api.cc  the clusters' Kubernetes API stand-in
//
// Everything runs on the emulator's I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service.h"

namespace emulator {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// -- text helpers (service.cc) ---------------------------------------------

/// `digits` random lower-case hex digits.
std::string random_hex(std::size_t digits);
/// A random version 4 UUID.
std::string new_uuid();
/// Percent-decoding; `plus_is_space` for form-encoded path parameters and
/// query pairs written by the form serializer.
std::string decode(std::string_view text, bool plus_is_space);
/// `text` cut at every `mark`; one empty part for an empty text.
std::vector<std::string> split(std::string_view text, char mark);
/// Query pairs, decoded; the first of a repeated key wins.
std::map<std::string, std::string> parse_query(std::string_view query, bool plus_is_space);
/// `text` without leading and trailing white space.
std::string trim(std::string_view text);
/// `data` in base64 (standard alphabet, padded, one line).
std::string base64(std::string_view data);

// -- records ---------------------------------------------------------------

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
  std::string owner;  ///< the account's sub
  std::string name;
  std::string description;
  std::string region_code;
  double cpu_limit = 0;
  double ram_limit = 0;
  std::int32_t disk_space = 0;
  std::optional<std::int32_t> ttl;
  bool do_not_delete = false;
  std::string state;
  std::string failure;  ///< the quota reason when creation is going to fail
  Clock::time_point created;
  Clock::time_point updated;
  std::optional<Clock::time_point> running_since;
  const ComputeUnit* unit = nullptr;
  std::vector<SslTerminal> ssl_terminals;
  std::string kube_token;  ///< the bearer token its API server takes, in every kubeconfig
  /// With client certificates: the kubeconfigs' certificate and key (PEM),
  /// whose common name is the identifier; the token is then not taken.
  std::string kube_certificate_pem;
  std::string kube_key_pem;

  bool live() const { return state == "init" || state == "running"; }
};

/// What a JSON request body must hold; the first problem as an error text.
struct Fields {
  const Json& body;
  std::string problem;

  /// The member `name`, or nullptr (and a problem) when it is missing.
  const Json* get(const char* name);
  /// The string member `name`, or nullopt (and a problem).
  std::optional<std::string> text(const char* name);
};

// -- the route table (service_routes.cc) -------------------------------------

/// The service a route belongs to; it decides the form of error answers:
/// the provisioning API answers errors as JSON strings, the identity API as
/// {"error", "message"} records.
enum class Api { provisioner, identity };

/// What a handler gets: the request, the decoded path parameters in order,
/// and the caller's account on routes that need the key (null elsewhere).
struct Call {
  const HttpRequest& request;
  std::vector<std::string> params;
  const Account* caller = nullptr;
};

/// One route: method, path shape below the API's base path ("{}" stands for
/// one parameter segment), whether the API key is needed, and the handler.
struct Route {
  const char* method;
  Api api;
  const char* shape;
  bool key_needed;
  HttpReply (*handler)(StatefulService::State& state, const Call& call);
};

// -- renderings (service_renderings.cc) --------------------------------------

/// Compact JSON; invalid UTF-8 replaced rather than thrown on.
std::string dump(const Json& value);
/// ISO 8601 UTC, seconds precision ("2024-05-01T12:00:00Z").
std::string timestamp(Clock::time_point when);
/// Seconds since the Unix epoch.
std::int64_t unix_seconds(Clock::time_point when);
/// A JSON answer.
HttpReply json_reply(int status, const Json& body);
/// A provisioning error: a JSON string.
HttpReply message_reply(int status, const std::string& message);
/// An identity error: an ApiError record.
HttpReply api_error(int status, const std::string& error, const std::string& message);
/// The answer every route of `api` gives for 401 (key missing or invalid),
/// 404 (no such path) or 405 (path known, method not; `allow` lists the
/// methods the path takes).
HttpReply route_error(Api api, int status, const std::string& allow = "");
/// A cluster as one-cluster reads return it.
Json cluster_json(const Cluster& c, const Account& owner);
/// A cluster as the listing returns it, with usage and SSL terminals.
Json listing_json(const Cluster& c);
/// A kubeconfig for the cluster's API server at `server`, trusting the CA of
/// `ca_pem` (no CA named when empty).
std::string kubeconfig(const Cluster& c, const std::string& server, const std::string& ca_pem);
/// A notification envelope for `channel` carrying `event`.
std::string event_envelope(const std::string& channel, const Json& event);

// -- the state -------------------------------------------------------------

struct StatefulService::State {
  State(ServiceSettings settings, DnsTable& dns, Scheduler schedule, Publisher publish);

  ServiceSettings settings;
  DnsTable& dns;
  Scheduler schedule;
  Publisher publish;
  std::map<std::string, Account> accounts;        ///< by sub
  std::map<std::string, std::string> api_tokens;  ///< token → sub
  std::map<std::string, Session> sessions;        ///< token → session
  std::vector<ComputeUnit> units;
  std::map<std::string, Cluster> clusters;  ///< by identifier
  std::string origin;                       ///< the web face's, once it listens
  std::int64_t next_cluster_id = 1001;
  std::int64_t next_ssl_id = 1;
  std::size_t next_unit = 0;

  // Identity (service_identity.cc).
  void add_account(const std::string& sub, const std::string& api_token);
  const Account* account_of_token(const std::string& token);
  const Account* caller(const HttpRequest& request);
  HttpReply validate(const HttpRequest& request, const Account& account);
  HttpReply create_session(const HttpRequest& request);

  // Clusters (service_clusters.cc).
  void publish_event(const std::string& sub, const Json& event);
  Cluster* owned_cluster(const Account& account, const std::string& identifier);
  std::string quota_problem(const std::string& sub, double cpu, double ram, double disk) const;
  HttpReply create_cluster(const Account& account, const HttpRequest& request);
  void finish_creation(const std::string& identifier);
  void expire(const std::string& identifier);
  HttpReply get_cluster(const Account& account, const std::string& identifier);
  HttpReply get_cluster_by_name(const Account& account, const std::string& name);
  HttpReply list_clusters(const Account& account, const HttpRequest& request);
  HttpReply delete_cluster(const std::string& identifier);
  HttpReply temp_kubeconfig(const Account& account, const std::string& identifier);
  HttpReply compute_unit_ip(const std::string& fqdn);
  HttpReply ensure_wildcard(const Account& account, const HttpRequest& request);
  HttpReply create_ssl(const Account& account, const HttpRequest& request);
  void finish_ssl(const std::string& identifier, const std::string& domain,
                  const std::string& request_id);

  // The Kubernetes API stand-in (service_kube_api.cc).
  std::string kube_server(const Cluster& c) const;
  HttpReply kube_api(const HttpRequest& request, const std::vector<std::string>& parts);
  std::optional<HttpReply> kube_api_at_root(const HttpRequest& request);
  HttpReply kube_discovery(const HttpRequest& request, std::string_view path);

  // The route table's dispatch (service_routes.cc).
  HttpReply route(const HttpRequest& request);
};

}  // namespace emulator
