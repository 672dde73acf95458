// Strict JSON readers of the identity models (see common/json.h for the
// rules). Internal to the client library and its tests.
#pragma once

#include "common/json.h"
#include "iam/models.h"

namespace iam::models {

void read(clients::json::Value& value, ValidateApiTokenResponse& out);
void read(clients::json::Value& value, CreateSessionTokenResponse& out);
void read(clients::json::Value& value, ApiError& out);

}  // namespace iam::models
