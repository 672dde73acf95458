// Service answers as bodies: every model the clients decode, the error
// details read from error bodies, and the compact form they are kept in.
#include "fuzz_input.h"
#include "iam/api.h"
#include "iam/models_json.h"
#include "net/json.h"
#include "provisioner/api.h"
#include "provisioner/models_json.h"

namespace {

using quill::net::json::DecodeError;
using quill::net::json::Value;

// Reads a copy of `parsed` as T (what decode<T> does after its parse);
// returns the model when it read.
template <class T>
std::optional<T> try_read(const Value& parsed) {
  try {
    using quill::net::json::read;
    Value value = parsed;
    T out{};
    read(value, out);
    return out;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  const std::string_view text = quill::fuzz::as_text(data, size);

  namespace p = quill::provisioner::models;
  namespace i = quill::iam::models;
  try {
    const Value parsed = quill::net::json::parse(text);
    if (parsed.is_array()) {
      try_read<std::vector<p::ClusterResponse>>(parsed);
    } else {
      if (auto m = try_read<p::CreateClusterResponse>(parsed)) m->debug();
      try_read<p::Cluster>(parsed);
      try_read<p::UsageLogResponse>(parsed);
      try_read<p::SslTerminalResponse>(parsed);
      try_read<p::TempKubeconfigResponse>(parsed);
      try_read<p::GetClusterIpById>(parsed);
      try_read<p::EnsureWildcardRecordResponse>(parsed);
      if (auto m = try_read<p::CreateSslResponse>(parsed)) m->debug();
      try_read<i::ValidateApiTokenResponse>(parsed);
      try_read<i::CreateSessionTokenResponse>(parsed);
      if (auto m = try_read<i::ApiError>(parsed)) m->debug();
    }
  } catch (const DecodeError&) {
  }

  // The same text as an error body.
  if (auto e = quill::provisioner::OperationError::from_body(text)) e->debug();
  if (auto e = quill::iam::IdentityValidateApiTokenError::from_body(text)) e->debug();
  if (auto e = quill::iam::IdentityCreateApiSessionTokenError::from_body(text)) e->debug();

  // The compact form is a fixed point: what is kept of an error body
  // reads back as itself.
  if (auto compact = quill::net::json::parse_any(text)) {
    auto again = quill::net::json::parse_any(compact->text);
    check(again.has_value(), "compact JSON parses");
    check(again->text == compact->text, "compact JSON is stable");
  }
  return 0;
}
