// Strict JSON readers of the provisioning models (see net/json.h for the
// rules). Internal to the client library and its tests.
#pragma once

#include "net/json.h"
#include "provisioner/models.h"

namespace quill::provisioner::models {

void read(net::json::Value& value, CreateClusterResponse& out);
void read(net::json::Value& value, Cluster& out);
void read(net::json::Value& value, UsageLogResponse& out);
void read(net::json::Value& value, SslTerminalResponse& out);
void read(net::json::Value& value, ClusterResponse& out);
void read(net::json::Value& value, TempKubeconfigResponse& out);
void read(net::json::Value& value, GetClusterIpById& out);
void read(net::json::Value& value, EnsureWildcardRecordResponse& out);
void read(net::json::Value& value, CreateSslResponse& out);

}  // namespace quill::provisioner::models
