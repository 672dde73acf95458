// Strict JSON readers of the identity models (see net/json.h for the
// rules). Internal to the client library and its tests.
#pragma once

#include "iam/models.h"
#include "net/json.h"

namespace iam::models {

void read(clients::json::Value& value, ValidateApiTokenResponse& out);
void read(clients::json::Value& value, CreateSessionTokenResponse& out);
void read(clients::json::Value& value, ApiError& out);

}  // namespace iam::models
