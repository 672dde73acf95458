// The route table: every request the service takes, with the method, the
// path shape below the API's base path, whether the API key is needed and
// the handler. Dispatch goes through it alone, so every route answers the
// same way when the path is unknown (404), the method is not one the path
// takes (405, with Allow) or the key is missing or invalid (401) — checked in
// that order. The clusters' Kubernetes API servers (under /k8s/, and
// discovery requests with a bearer token) answer as Kubernetes does instead
// (service_kube_api.cc).
#include <optional>

#include "service_state.h"

namespace emulator {

using State = StatefulService::State;

namespace {

constexpr const char* kKubePrefix = "/k8s";

const Account& caller_of(const Call& call) {
  return *call.caller;
}

const std::vector<Route> kRoutes = {
    {"POST", Api::provisioner, "cluster", true,
     [](State& s, const Call& c) { return s.create_cluster(caller_of(c), c.request); }},
    {"GET", Api::provisioner, "cluster/{}", true,
     [](State& s, const Call& c) { return s.get_cluster(caller_of(c), c.params[0]); }},
    // Deletion takes no key: the cluster's identifier is the capability.
    {"DELETE", Api::provisioner, "cluster/{}", false,
     [](State& s, const Call& c) { return s.delete_cluster(c.params[0]); }},
    {"GET", Api::provisioner, "cluster/{}/temp-kubeconfig", true,
     [](State& s, const Call& c) { return s.temp_kubeconfig(caller_of(c), c.params[0]); }},
    {"GET", Api::provisioner, "cluster-by-name/{}", true,
     [](State& s, const Call& c) { return s.get_cluster_by_name(caller_of(c), c.params[0]); }},
    {"GET", Api::provisioner, "get-clusters-api-land", true,
     [](State& s, const Call& c) { return s.list_clusters(caller_of(c), c.request); }},
    {"GET", Api::provisioner, "compute-unit/{}/ip", false,
     [](State& s, const Call& c) { return s.compute_unit_ip(c.params[0]); }},
    {"POST", Api::provisioner, "dns/ensure-wildcard", true,
     [](State& s, const Call& c) { return s.ensure_wildcard(caller_of(c), c.request); }},
    {"POST", Api::provisioner, "ssl", true,
     [](State& s, const Call& c) { return s.create_ssl(caller_of(c), c.request); }},
    {"GET", Api::identity, "validate-api-token", true,
     [](State& s, const Call& c) { return s.validate(c.request, caller_of(c)); }},
    // The API token travels in the body here.
    {"POST", Api::identity, "create-api-session-token", false,
     [](State& s, const Call& c) { return s.create_session(c.request); }},
};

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

// The parameters of `parts` when they fit `shape`; nullopt when not.
std::optional<std::vector<std::string>> match(std::string_view shape,
                                              const std::vector<std::string>& parts) {
  std::vector<std::string> want = split(shape, '/');
  if (want.size() != parts.size()) return std::nullopt;
  std::vector<std::string> params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{}")
      params.push_back(parts[i]);
    else if (want[i] != parts[i])
      return std::nullopt;
  }
  return params;
}

}  // namespace

HttpReply State::route(const HttpRequest& request) {
  if (auto rest = below(request.path, kKubePrefix))
    return kube_api(request, split(std::string_view(*rest).substr(1), '/'));
  if (auto reply = kube_api_at_root(request)) return *reply;
  Api api = Api::identity;
  std::optional<std::string> rest = below(request.path, settings.iam_path);
  if (!rest) {
    api = Api::provisioner;
    rest = below(request.path, settings.provisioner_path);
    if (!rest) return route_error(api, 404);
  }
  // Path parameters are form-encoded by the clients.
  std::vector<std::string> parts = split(std::string_view(*rest).substr(1), '/');
  for (auto& part : parts)
    part = decode(part, true);

  std::string allow;
  for (const Route& route : kRoutes) {
    if (route.api != api) continue;
    auto params = match(route.shape, parts);
    if (!params) continue;
    if (route.method != request.method) {
      allow += (allow.empty() ? "" : ", ") + std::string(route.method);
      continue;
    }
    Call call{request, std::move(*params), nullptr};
    if (route.key_needed) {
      call.caller = caller(request);
      if (!call.caller) return route_error(api, 401);
    }
    return route.handler(*this, call);
  }
  return allow.empty() ? route_error(api, 404) : route_error(api, 405, allow);
}

}  // namespace emulator
