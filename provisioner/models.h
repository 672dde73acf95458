// The JSON models of the provisioning service that the program exchanges.
// Member names are the JSON member names. Required members are plain
// values; nullable ones keep absent, null and value apart. Decoding is
// strict (see provisioner/models_json.h); request bodies are written compact
// with the members in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/frame.h"

namespace quill::provisioner::models {

/// Body of cluster creation.
struct CreateClusterRequest {
  std::string name;
  std::string description;
  double cpu_limit = 0;
  double ram_limit = 0;
  std::int32_t disk_size = 0;
  std::string region_code;
  net::Nullable<std::int32_t> ttl;  ///< Omitted when absent, `null` when null.
  bool do_not_delete = false;

  /// Returns the compact JSON body.
  std::string to_json() const;
};

/// Answer to cluster creation.
struct CreateClusterResponse {
  std::string message;
  std::int64_t id = 0;
  std::string identifier;

  /// Returns `CreateClusterResponse { message: "…", id: 42, identifier: "…" }`.
  std::string debug() const;
};

/// One cluster, from the get-by-id and get-by-name operations.
struct Cluster {
  std::string identifier;
  std::string name;
  net::Nullable<std::string> parent_server_fqdn;
  std::string group_id;
  std::string description;
  net::Nullable<std::string> cluster_ip;
  double cpu_limit = 0;
  double ram_limit = 0;
  net::Nullable<std::string> state;
  std::int32_t disk_space = 0;
  net::Nullable<std::string> kubeconfig;
  net::Nullable<std::int32_t> ttl;
  bool do_not_delete = false;
  net::Nullable<std::string> created_at;
  net::Nullable<std::string> updated_at;
  std::int64_t id = 0;
};

/// One usage record of a listed cluster.
struct UsageLogResponse {
  std::int64_t id = 0;
  double consumed = 0;
  std::int64_t limitter_id = 0;  ///< Spelled so by the service.
  std::string created_at;
  std::string updated_at;
  net::Nullable<std::int64_t> resource_id;
};

/// One SSL terminal of a listed cluster.
struct SslTerminalResponse {
  std::int64_t id = 0;
  std::string domain;
  std::int64_t cluster_id = 0;
  std::string ssl_state;
  std::string created_at;
  std::string updated_at;
};

/// One element of the cluster listing.
struct ClusterResponse {
  std::int64_t id = 0;
  std::string identifier;
  std::string name;
  std::string description;
  double cpu_limit = 0;
  double ram_limit = 0;
  std::int32_t disk_space = 0;
  net::Nullable<std::string> state;
  net::Nullable<std::int32_t> ttl;
  net::Nullable<std::string> created_at;
  net::Nullable<std::string> updated_at;
  std::vector<UsageLogResponse> usage;
  std::vector<SslTerminalResponse> ssl_terminals;
  bool do_not_delete = false;
};

/// Answer to the temporary-kubeconfig request.
struct TempKubeconfigResponse {
  std::string kubeconfig;  ///< The kubeconfig document.
  std::string expires_at;
};

/// Address of a compute unit.
struct GetClusterIpById {
  std::string ipv4;
};

/// Body of the wildcard-record request.
struct EnsureWildcardRecordRequest {
  std::string cluster_id;
  std::string domain;

  /// Returns the compact JSON body.
  std::string to_json() const;
};

/// Answer to the wildcard-record request.
struct EnsureWildcardRecordResponse {
  std::string wildcard_domain;
  std::string target_ip;
  std::string message;
};

/// Body of the SSL request (note: `domain` first).
struct CreateSslRequest {
  std::string domain;
  std::string cluster_id;

  /// Returns the compact JSON body.
  std::string to_json() const;
};

/// Answer to the SSL request.
struct CreateSslResponse {
  std::string message;
  std::string identifier;

  /// Returns `CreateSslResponse { message: "…", identifier: "…" }`.
  std::string debug() const;
};

/// Parameters of the cluster listing; each is sent only when present.
struct ProvisionerGetClustersApiLandParams {
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
  std::optional<std::string> state_filter;
  std::optional<std::string> search;
  std::optional<bool> do_not_delete;
};

/// Parameters of the SSL request.
struct ProvisionerCreateSslParams {
  CreateSslRequest create_ssl_request;
};

}  // namespace quill::provisioner::models
