// The operations of the provisioning service that the program calls. Each
// builds one HTTP request from the configuration and its parameters and
// returns the success model or an Error; none prints, retries or ends the
// process. Operations run on the caller's executor, so they must be awaited
// under the running platform::Runtime; the configuration must outlive the call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/frame.h"
#include "provisioner/models.h"

namespace quill::provisioner {

/// Returns the provisioning configuration authenticated with `token`; the
/// base path comes from ProvisionerService_URL in `environment` or the built-in default.
net::Configuration get_configuration(const base::Environment& environment,
                                     const std::string& token);

/// Returns the provisioning configuration without an API key.
net::Configuration get_configuration_without_auth(const base::Environment& environment);

/// The built-in base URL (ends in "/provisioner/").
extern const std::string_view kDefaultBaseUrl;
/// The User-Agent text of this client.
extern const std::string_view kUserAgent;

/// Error detail of a body that is a JSON string.
struct DefaultResponse {
  std::string value;
  bool operator==(const DefaultResponse&) const = default;
};

using net::UnknownValue;

/// The error detail of every provisioning operation, decoded from the body
/// of a 4xx/5xx answer: a JSON string is DefaultResponse, any other JSON
/// value UnknownValue.
struct OperationError {
  std::variant<DefaultResponse, UnknownValue> detail;

  /// Returns `DefaultResponse("…")` or `UnknownValue(<compact JSON>)`.
  std::string debug() const;
  /// Decodes an error body; nullopt when it is not JSON.
  static std::optional<OperationError> from_body(std::string_view body);
};

using ProvisionerCreateClusterError = OperationError;
using ProvisionerGetClusterByIdError = OperationError;
using ProvisionerGetClusterByNameError = OperationError;
using ProvisionerGetClustersApiLandError = OperationError;
using ProvisionerDeleteClusterByIdentifierError = OperationError;
using TempKubeconfigHandlerGetTempKubeconfigError = OperationError;
using ProvisionerGetComputeUnitIpError = OperationError;
using RoutesDnsEnsureWildcardRecordError = OperationError;
using ProvisionerCreateSslError = OperationError;

template <class T, class E>
using Outcome = boost::asio::awaitable<base::Expected<T, net::ServiceError<E>>>;

/// POST /cluster (keyed).
Outcome<models::CreateClusterResponse, ProvisionerCreateClusterError> provisioner_create_cluster(
    const net::Configuration& configuration, const models::CreateClusterRequest& request);

/// GET /cluster/{cluster_id} (keyed).
Outcome<models::Cluster, ProvisionerGetClusterByIdError> provisioner_get_cluster_by_id(
    const net::Configuration& configuration, std::string_view cluster_id);

/// GET /cluster-by-name/{name} (keyed).
Outcome<models::Cluster, ProvisionerGetClusterByNameError> provisioner_get_cluster_by_name(
    const net::Configuration& configuration, std::string_view name);

/// GET /get-clusters-api-land?{query} (keyed).
Outcome<std::vector<models::ClusterResponse>, ProvisionerGetClustersApiLandError>
provisioner_get_clusters_api_land(const net::Configuration& configuration,
                                  const models::ProvisionerGetClustersApiLandParams& params);

/// A listing together with the answer's JSON text, for callers that show
/// every field the service sent.
struct ClusterListing {
  std::vector<models::ClusterResponse> clusters;
  std::string body;
};

/// As provisioner_get_clusters_api_land, keeping the answer's JSON text.
Outcome<ClusterListing, ProvisionerGetClustersApiLandError> provisioner_get_clusters_api_land_raw(
    const net::Configuration& configuration,
    const models::ProvisionerGetClustersApiLandParams& params);

/// DELETE /cluster/{identifier} (no key); the answer is a text.
Outcome<std::string, ProvisionerDeleteClusterByIdentifierError>
provisioner_delete_cluster_by_identifier(const net::Configuration& configuration,
                                         std::string_view identifier);

/// GET /cluster/{cluster_id}/temp-kubeconfig (keyed).
Outcome<models::TempKubeconfigResponse, TempKubeconfigHandlerGetTempKubeconfigError>
temp_kubeconfig_handler_get_temp_kubeconfig(const net::Configuration& configuration,
                                            std::string_view cluster_id);

/// GET /compute-unit/{compute_unit}/ip (no key).
Outcome<models::GetClusterIpById, ProvisionerGetComputeUnitIpError> provisioner_get_compute_unit_ip(
    const net::Configuration& configuration, std::string_view compute_unit);

/// POST /dns/ensure-wildcard (keyed).
Outcome<models::EnsureWildcardRecordResponse, RoutesDnsEnsureWildcardRecordError>
routes_dns_ensure_wildcard_record(const net::Configuration& configuration,
                                  const models::EnsureWildcardRecordRequest& request);

/// POST /ssl (keyed).
Outcome<models::CreateSslResponse, ProvisionerCreateSslError> provisioner_create_ssl(
    const net::Configuration& configuration, const models::ProvisionerCreateSslParams& params);

/// Returns the query of the listing ("offset=0&limit=20&..."), without "?".
std::string listing_query(const models::ProvisionerGetClustersApiLandParams& params);

}  // namespace quill::provisioner
