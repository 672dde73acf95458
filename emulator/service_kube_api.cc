// The clusters' Kubernetes API stand-in, so a real kubectl can use the
// kubeconfigs the service hands out. Each running cluster has a server at
// {origin}/k8s/{identifier} that answers discovery as an API server would:
// /version, /api (APIVersions) and /apis (no groups). It takes the cluster's
// bearer token alone, or with --kube-client-certificates the client certificate
// of its kubeconfigs (401 otherwise); a cluster that is not running, or no
// longer exists, has no server there (404). Errors are Kubernetes Status
// objects, which kubectl prints as "Error from server (Reason): message".
//
// kubectl before 1.34 sends `get --raw` paths from the server's root,
// without the kubeconfig's /k8s/{identifier}. So the discovery paths are
// answered at the root too when a bearer token or client certificate comes
// with them, for the cluster it belongs to.
#include <boost/algorithm/string/predicate.hpp>

#include "service_state.h"

namespace emulator {

using State = StatefulService::State;

namespace {

// The version the stand-in claims (a build that never was: no commit).
const Json kVersion = {{"major", "1"},
                       {"minor", "29"},
                       {"gitVersion", "v1.29.0"},
                       {"gitCommit", "0000000000000000000000000000000000000000"},
                       {"gitTreeState", "clean"},
                       {"buildDate", "2024-01-01T00:00:00Z"},
                       {"goVersion", "go1.21.5"},
                       {"compiler", "gc"},
                       {"platform", "linux/amd64"}};

HttpReply status_reply(int code, const char* reason, const char* message) {
  return json_reply(code, Json{{"kind", "Status"},
                               {"apiVersion", "v1"},
                               {"metadata", Json::object()},
                               {"status", "Failure"},
                               {"message", message},
                               {"reason", reason},
                               {"code", code}});
}

HttpReply not_found() {
  return status_reply(404, "NotFound", "the server could not find the requested resource");
}

HttpReply unauthorized() {
  return status_reply(401, "Unauthorized", "Unauthorized");
}

// The token of "Authorization: Bearer {token}" (the scheme in any case, as
// HTTP allows); nullopt when the request has no bearer token.
std::optional<std::string> bearer_token(const HttpRequest& request) {
  const std::string* header = request.header("authorization");
  if (!header) return std::nullopt;
  std::string value = trim(*header);
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() <= kScheme.size() || !boost::algorithm::istarts_with(value, kScheme))
    return std::nullopt;
  return trim(std::string_view(value).substr(kScheme.size()));
}

bool is_discovery(std::string_view path) {
  return path == "/version" || path == "/api" || path == "/apis";
}

// A cluster given client certificates takes its certificate alone (the
// connection's verified client name is its identifier); the others their
// bearer token.
bool authorized(const HttpRequest& request, const Cluster& c) {
  if (!c.kube_certificate_pem.empty()) return request.client_certificate == c.identifier;
  return bearer_token(request) == c.kube_token;
}

}  // namespace

std::string State::kube_server(const Cluster& c) const {
  return origin + "/k8s/" + c.identifier;
}

// `parts`: the path below /k8s, the cluster's identifier first.
HttpReply State::kube_api(const HttpRequest& request, const std::vector<std::string>& parts) {
  auto found = clusters.find(parts.front());
  if (found == clusters.end() || found->second.state != "running") return not_found();
  if (!authorized(request, found->second)) return unauthorized();
  std::string path;
  for (std::size_t i = 1; i < parts.size(); ++i)
    path += "/" + parts[i];
  return kube_discovery(request, path);
}

std::optional<HttpReply> State::kube_api_at_root(const HttpRequest& request) {
  if (!request.client_certificate.empty() && is_discovery(request.path)) {
    auto found = clusters.find(request.client_certificate);
    if (found != clusters.end() && authorized(request, found->second)) {
      if (found->second.state != "running") return not_found();
      return kube_discovery(request, request.path);
    }
  }
  auto token = bearer_token(request);
  if (!token || !is_discovery(request.path)) return std::nullopt;
  for (const auto& [identifier, c] : clusters) {
    if (c.kube_token != *token || !c.kube_certificate_pem.empty()) continue;
    if (c.state != "running") return not_found();
    return kube_discovery(request, request.path);
  }
  return unauthorized();
}

HttpReply State::kube_discovery(const HttpRequest& request, std::string_view path) {
  if (!is_discovery(path)) return not_found();
  if (request.method != "GET") {
    HttpReply reply = status_reply(
        405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
    reply.headers.emplace_back("Allow", "GET");
    return reply;
  }
  if (path == "/version") return json_reply(200, kVersion);
  if (path == "/apis")
    return json_reply(
        200, Json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", Json::array()}});
  // The address clients reach the server at, as the origin names it.
  auto scheme_end = origin.find("://");
  std::string address = scheme_end == std::string::npos ? origin : origin.substr(scheme_end + 3);
  return json_reply(
      200, Json{{"kind", "APIVersions"},
                {"versions", Json::array({"v1"})},
                {"serverAddressByClientCIDRs",
                 Json::array({Json{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", address}}})}});
}

}  // namespace emulator
