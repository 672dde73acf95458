// The credentials that `quillctl kube-credential` hands to kubectl: taken
// from a cluster's temporary kubeconfig, written as an ExecCredential, and
// cached owner-only under ~/.quillfen/credentials/ so that most kubectl
// calls need no request. Pure functions except for the cache's reads and
// writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/files.h"
#include "base/yaml.h"
#include "state/kubeconfig_merge.h"

namespace quill::state {

/// A cluster's credential: a bearer token, or a client certificate and key
/// (PEM, as kubectl takes them in an ExecCredential), and when it stops
/// working.
struct ClusterCredential {
  std::string token;
  std::string client_certificate_data;
  std::string client_key_data;
  std::optional<std::int64_t> expires_at;  ///< Seconds since 1970 (UTC).

  bool operator==(const ClusterCredential&) const = default;
};

/// A cached credential is used until this long before it expires.
inline constexpr std::int64_t kCredentialMarginSeconds = 5 * 60;

/// The ExecCredential versions kubectl may ask for.
inline constexpr std::string_view kExecCredentialV1 = "client.authentication.k8s.io/v1";
inline constexpr std::string_view kExecCredentialV1Beta1 = "client.authentication.k8s.io/v1beta1";

/// Returns true iff `id` can name a cluster and a file: 1 to 128 ASCII
/// letters, digits, `-`, `_` and `.`, not starting with `.`.
bool is_cluster_id(std::string_view id);

/// The expiries that are used at all: from 1970-01-01T00:00:00Z to
/// 9999-12-31T23:59:59Z, in seconds since 1970. kubectl reads no other.
inline constexpr std::int64_t kEarliestExpiry = 0;
inline constexpr std::int64_t kLatestExpiry = 253402300799;

/// Returns true iff `seconds` lies between kEarliestExpiry and kLatestExpiry.
bool is_usable_expiry(std::int64_t seconds);

/// Returns the seconds since 1970 of an RFC 3339 time
/// (`2024-05-01T10:00:00Z`, fractions and `+02:00` offsets too; no zone
/// means UTC) that is_usable_expiry() accepts once in UTC, or nothing.
std::optional<std::int64_t> parse_utc_time(std::string_view text);

/// Returns `seconds` since 1970 as `YYYY-MM-DDTHH:MM:SSZ`; a time that
/// is_usable_expiry() refuses is shown as the nearest one it accepts.
std::string format_utc_time(std::int64_t seconds);

/// Returns the credential of the context that the service's kubeconfig
/// `document` makes current, or why it holds none.
base::Expected<ClusterCredential, KubeconfigShapeError> credential_from_kubeconfig(
    const base::YamlNode& document);

/// Why kubectl's request cannot be answered.
struct ExecInfoError {
  std::string message;
};

/// Returns the ExecCredential version to answer in: the apiVersion named in
/// the KUBERNETES_EXEC_INFO text `exec_info` (v1 when there is none or it
/// names none), or why it cannot be answered.
base::Expected<std::string, ExecInfoError> exec_credential_version(
    const std::optional<std::string>& exec_info);

/// Returns the ExecCredential JSON object of `credential` in `version`,
/// with a line break at its end.
std::string exec_credential_json(const ClusterCredential& credential, std::string_view version);

/// Returns the cache file of cluster `id` (which is_cluster_id accepts) in
/// the home directory of `files`, or nothing without one.
std::optional<std::filesystem::path> credential_cache_path(base::Files& files, std::string_view id);

/// The largest cache file that is read.
inline constexpr std::size_t kMaxCachedCredentialBytes = 1 << 20;

/// Returns the credential cached in `files` at `path` when it can still be
/// used at `now` (seconds since 1970), else nothing. Only a private file of
/// the user's is read (see Files::read_private): another user's file, a link,
/// a file others may read, or one in a folder others may change is passed
/// over, and the next write replaces it.
std::optional<ClusterCredential> read_cached_credential(base::Files& files,
                                                        const std::filesystem::path& path,
                                                        std::int64_t now);

/// Why a credential could not be cached: the system's text.
struct CredentialCacheError {
  std::string message;
};

/// Caches `credential` in `files` at `path` owner-only, in place of
/// whatever is there (a link too: it is not followed).
base::Expected<void, CredentialCacheError> write_cached_credential(
    base::Files& files, const std::filesystem::path& path, const ClusterCredential& credential);

/// The texts of the cache file, for its reader and writer.
std::string cached_credential_text(const ClusterCredential& credential);
std::optional<ClusterCredential> parse_cached_credential(std::string_view text);

}  // namespace quill::state
