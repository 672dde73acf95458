// Strict JSON readers of the identity models (see net/json.h for the
// rules). Internal to the client library and its tests.
#pragma once

#include "iam/models.h"
#include "net/json.h"

namespace quill::iam::models {

void read(net::json::Value& value, ValidateApiTokenResponse& out);
void read(net::json::Value& value, CreateSessionTokenResponse& out);
void read(net::json::Value& value, ApiError& out);

}  // namespace quill::iam::models
