#include "provisioner/api.h"

#include "net/operation.h"
#include "provisioner/models_json.h"

namespace quill::provisioner {

using net::Configuration;
using net::Operation;
using net::urlencode;

const std::string_view kDefaultBaseUrl = "https://api.quillfen.com/provisioner/";
const std::string_view kUserAgent = "OpenAPI-Generator/0.2.0-nightly.0/quillctl";

Configuration get_configuration(const base::Environment& environment, const std::string& token) {
  return net::make_configuration(environment, "ProvisionerService_URL", kDefaultBaseUrl, kUserAgent,
                                 token);
}

Configuration get_configuration_without_auth(const base::Environment& environment) {
  return net::make_configuration(environment, "ProvisionerService_URL", kDefaultBaseUrl, kUserAgent,
                                 std::nullopt);
}

std::string listing_query(const models::ProvisionerGetClustersApiLandParams& params) {
  std::string query;
  auto pair = [&](std::string_view key, std::string_view value) {
    if (!query.empty()) query += '&';
    query += urlencode(key);
    query += '=';
    query += urlencode(value);
  };
  if (params.offset) pair("offset", std::to_string(*params.offset));
  if (params.limit) pair("limit", std::to_string(*params.limit));
  if (params.state_filter) pair("state_filter", *params.state_filter);
  if (params.search) pair("search", *params.search);
  if (params.do_not_delete) pair("do_not_delete", *params.do_not_delete ? "true" : "false");
  return query;
}

Outcome<models::CreateClusterResponse, ProvisionerCreateClusterError> provisioner_create_cluster(
    const Configuration& configuration, const models::CreateClusterRequest& request) {
  Operation op{"POST", "/cluster", true, request.to_json(), "models::CreateClusterResponse"};
  co_return co_await net::perform<models::CreateClusterResponse, OperationError>(
      configuration, std::move(op), net::decode_json<models::CreateClusterResponse>);
}

Outcome<models::Cluster, ProvisionerGetClusterByIdError> provisioner_get_cluster_by_id(
    const Configuration& configuration, std::string_view cluster_id) {
  Operation op{"GET", "/cluster/" + urlencode(cluster_id), true, std::nullopt, "models::Cluster"};
  co_return co_await net::perform<models::Cluster, OperationError>(
      configuration, std::move(op), net::decode_json<models::Cluster>);
}

Outcome<models::Cluster, ProvisionerGetClusterByNameError> provisioner_get_cluster_by_name(
    const Configuration& configuration, std::string_view name) {
  Operation op{"GET", "/cluster-by-name/" + urlencode(name), true, std::nullopt, "models::Cluster"};
  co_return co_await net::perform<models::Cluster, OperationError>(
      configuration, std::move(op), net::decode_json<models::Cluster>);
}

Outcome<std::vector<models::ClusterResponse>, ProvisionerGetClustersApiLandError>
provisioner_get_clusters_api_land(const Configuration& configuration,
                                  const models::ProvisionerGetClustersApiLandParams& params) {
  std::string path = "/get-clusters-api-land";
  if (std::string query = listing_query(params); !query.empty()) path += "?" + query;
  Operation op{"GET", std::move(path), true, std::nullopt, "Vec&lt;models::ClusterResponse&gt;"};
  co_return co_await net::perform<std::vector<models::ClusterResponse>, OperationError>(
      configuration, std::move(op), net::decode_json<std::vector<models::ClusterResponse>>);
}

Outcome<ClusterListing, ProvisionerGetClustersApiLandError> provisioner_get_clusters_api_land_raw(
    const Configuration& configuration, const models::ProvisionerGetClustersApiLandParams& params) {
  std::string path = "/get-clusters-api-land";
  if (std::string query = listing_query(params); !query.empty()) path += "?" + query;
  Operation op{"GET", std::move(path), true, std::nullopt, "Vec&lt;models::ClusterResponse&gt;"};
  co_return co_await net::perform<ClusterListing, OperationError>(
      configuration, std::move(op), [](std::string_view body) {
        return ClusterListing{net::decode_json<std::vector<models::ClusterResponse>>(body),
                              std::string(body)};
      });
}

Outcome<std::string, ProvisionerDeleteClusterByIdentifierError>
provisioner_delete_cluster_by_identifier(const Configuration& configuration,
                                         std::string_view identifier) {
  Operation op{"DELETE",
               "/cluster/" + urlencode(identifier),
               false,
               std::nullopt,
               "String",
               /*text_result=*/true};
  co_return co_await net::perform<std::string, OperationError>(configuration, std::move(op),
                                                               net::decode_json<std::string>);
}

Outcome<models::TempKubeconfigResponse, TempKubeconfigHandlerGetTempKubeconfigError>
temp_kubeconfig_handler_get_temp_kubeconfig(const Configuration& configuration,
                                            std::string_view cluster_id) {
  Operation op{"GET", "/cluster/" + urlencode(cluster_id) + "/temp-kubeconfig", true, std::nullopt,
               "models::TempKubeconfigResponse"};
  co_return co_await net::perform<models::TempKubeconfigResponse, OperationError>(
      configuration, std::move(op), net::decode_json<models::TempKubeconfigResponse>);
}

Outcome<models::GetClusterIpById, ProvisionerGetComputeUnitIpError> provisioner_get_compute_unit_ip(
    const Configuration& configuration, std::string_view compute_unit) {
  Operation op{"GET", "/compute-unit/" + urlencode(compute_unit) + "/ip", false, std::nullopt,
               "models::GetClusterIpById"};
  co_return co_await net::perform<models::GetClusterIpById, OperationError>(
      configuration, std::move(op), net::decode_json<models::GetClusterIpById>);
}

Outcome<models::EnsureWildcardRecordResponse, RoutesDnsEnsureWildcardRecordError>
routes_dns_ensure_wildcard_record(const Configuration& configuration,
                                  const models::EnsureWildcardRecordRequest& request) {
  Operation op{"POST", "/dns/ensure-wildcard", true, request.to_json(),
               "models::EnsureWildcardRecordResponse"};
  co_return co_await net::perform<models::EnsureWildcardRecordResponse, OperationError>(
      configuration, std::move(op), net::decode_json<models::EnsureWildcardRecordResponse>);
}

Outcome<models::CreateSslResponse, ProvisionerCreateSslError> provisioner_create_ssl(
    const Configuration& configuration, const models::ProvisionerCreateSslParams& params) {
  Operation op{"POST", "/ssl", true, params.create_ssl_request.to_json(),
               "models::CreateSslResponse"};
  co_return co_await net::perform<models::CreateSslResponse, OperationError>(
      configuration, std::move(op), net::decode_json<models::CreateSslResponse>);
}

}  // namespace quill::provisioner
