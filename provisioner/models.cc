#include "provisioner/models.h"

#include "base/text_forms.h"
#include "provisioner/models_json.h"

namespace quill::provisioner::models {

using net::json::Object;
using net::json::Value;
using net::json::Writer;

std::string CreateClusterRequest::to_json() const {
  return Writer()
      .text("name", name)
      .text("description", description)
      .number("cpu_limit", cpu_limit)
      .number("ram_limit", ram_limit)
      .integer("disk_size", disk_size)
      .text("region_code", region_code)
      .integer("ttl", ttl)
      .boolean("do_not_delete", do_not_delete)
      .finish();
}

std::string EnsureWildcardRecordRequest::to_json() const {
  return Writer().text("cluster_id", cluster_id).text("domain", domain).finish();
}

std::string CreateSslRequest::to_json() const {
  return Writer().text("domain", domain).text("cluster_id", cluster_id).finish();
}

std::string CreateClusterResponse::debug() const {
  return base::DebugStruct("CreateClusterResponse")
      .field("message", base::quoted(message))
      .field("id", std::to_string(id))
      .field("identifier", base::quoted(identifier))
      .finish();
}

std::string CreateSslResponse::debug() const {
  return base::DebugStruct("CreateSslResponse")
      .field("message", base::quoted(message))
      .field("identifier", base::quoted(identifier))
      .finish();
}

void read(Value& value, CreateClusterResponse& out) {
  Object o(value, "CreateClusterResponse");
  o.required("message", out.message);
  o.required("id", out.id);
  o.required("identifier", out.identifier);
  o.finish();
}

void read(Value& value, Cluster& out) {
  Object o(value, "Cluster");
  o.required("identifier", out.identifier);
  o.required("name", out.name);
  o.nullable("parent_server_fqdn", out.parent_server_fqdn);
  o.required("group_id", out.group_id);
  o.required("description", out.description);
  o.nullable("cluster_ip", out.cluster_ip);
  o.required("cpu_limit", out.cpu_limit);
  o.required("ram_limit", out.ram_limit);
  o.nullable("state", out.state);
  o.required("disk_space", out.disk_space);
  o.nullable("kubeconfig", out.kubeconfig);
  o.nullable("ttl", out.ttl);
  o.required("do_not_delete", out.do_not_delete);
  o.nullable("created_at", out.created_at);
  o.nullable("updated_at", out.updated_at);
  o.required("id", out.id);
  o.finish();
}

void read(Value& value, UsageLogResponse& out) {
  Object o(value, "UsageLogResponse");
  o.required("id", out.id);
  o.required("consumed", out.consumed);
  o.required("limitter_id", out.limitter_id);
  o.required("created_at", out.created_at);
  o.required("updated_at", out.updated_at);
  o.nullable("resource_id", out.resource_id);
  o.finish();
}

void read(Value& value, SslTerminalResponse& out) {
  Object o(value, "SslTerminalResponse");
  o.required("id", out.id);
  o.required("domain", out.domain);
  o.required("cluster_id", out.cluster_id);
  o.required("ssl_state", out.ssl_state);
  o.required("created_at", out.created_at);
  o.required("updated_at", out.updated_at);
  o.finish();
}

void read(Value& value, ClusterResponse& out) {
  Object o(value, "ClusterResponse");
  o.required("id", out.id);
  o.required("identifier", out.identifier);
  o.required("name", out.name);
  o.required("description", out.description);
  o.required("cpu_limit", out.cpu_limit);
  o.required("ram_limit", out.ram_limit);
  o.required("disk_space", out.disk_space);
  o.nullable("state", out.state);
  o.nullable("ttl", out.ttl);
  o.nullable("created_at", out.created_at);
  o.nullable("updated_at", out.updated_at);
  o.required("usage", out.usage);
  o.required("ssl_terminals", out.ssl_terminals);
  o.required("do_not_delete", out.do_not_delete);
  o.finish();
}

void read(Value& value, TempKubeconfigResponse& out) {
  Object o(value, "TempKubeconfigResponse");
  o.required("kubeconfig", out.kubeconfig);
  o.required("expires_at", out.expires_at);
  o.finish();
}

void read(Value& value, GetClusterIpById& out) {
  Object o(value, "GetClusterIpById");
  o.required("ipv4", out.ipv4);
  o.finish();
}

void read(Value& value, EnsureWildcardRecordResponse& out) {
  Object o(value, "EnsureWildcardRecordResponse");
  o.required("wildcard_domain", out.wildcard_domain);
  o.required("target_ip", out.target_ip);
  o.required("message", out.message);
  o.finish();
}

void read(Value& value, CreateSslResponse& out) {
  Object o(value, "CreateSslResponse");
  o.required("message", out.message);
  o.required("identifier", out.identifier);
  o.finish();
}

}  // namespace quill::provisioner::models
