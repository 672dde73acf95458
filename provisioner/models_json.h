// Strict JSON readers of the provisioning models (see net/json.h for the
// rules). Internal to the client library and its tests.
#pragma once

#include "net/json.h"
#include "provisioner/models.h"

namespace provisioner::models {

void read(clients::json::Value& value, CreateClusterResponse& out);
void read(clients::json::Value& value, Cluster& out);
void read(clients::json::Value& value, UsageLogResponse& out);
void read(clients::json::Value& value, SslTerminalResponse& out);
void read(clients::json::Value& value, ClusterResponse& out);
void read(clients::json::Value& value, TempKubeconfigResponse& out);
void read(clients::json::Value& value, GetClusterIpById& out);
void read(clients::json::Value& value, EnsureWildcardRecordResponse& out);
void read(clients::json::Value& value, CreateSslResponse& out);

}  // namespace provisioner::models
