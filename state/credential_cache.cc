#include "state/credential_cache.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/env.h"
#include "base/files.h"
#include "base/text_forms.h"
#include "state/kubeconfig_merge.h"

namespace quill::state {
namespace {

using Json = nlohmann::json;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::string text_of(const base::YamlNode* node) {
  return node != nullptr && node->kind == base::YamlNode::Kind::kScalar && !node->is_null()
             ? node->text
             : "";
}

}  // namespace

bool is_cluster_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char c : id) {
    bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_usable_expiry(std::int64_t seconds) {
  return seconds >= kEarliestExpiry && seconds <= kLatestExpiry;
}

std::optional<std::int64_t> parse_utc_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':' || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos]))
      ++pos;
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < text.size()) {
    char zone = text[pos];
    if (zone == 'Z' || zone == 'z') {
      ++pos;
    } else if (zone == '+' || zone == '-') {
      auto zone_hours = digits(text, pos + 1, 2), zone_minutes = digits(text, pos + 4, 2);
      if (!zone_hours || !zone_minutes || text[pos + 3] != ':' || *zone_hours > 23 ||
          *zone_minutes > 59) {
        return std::nullopt;
      }
      offset = (*zone_hours * 60 + *zone_minutes) * 60;
      if (zone == '-') offset = -offset;
      pos += 6;
    }
    if (pos != text.size()) return std::nullopt;
  }
  // Four-digit years and offsets under a day: far from the ends of int64.
  std::int64_t days = sys_days(date).time_since_epoch().count();
  std::int64_t seconds =
      days * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59) - offset;
  if (!is_usable_expiry(seconds)) return std::nullopt;
  return seconds;
}

std::string format_utc_time(std::int64_t seconds) {
  using namespace std::chrono;
  seconds = std::clamp(seconds, kEarliestExpiry, kLatestExpiry);
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds - days * 86400;
  year_month_day date{sys_days(std::chrono::days(days))};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return text;
}

base::Expected<ClusterCredential, KubeconfigShapeError> credential_from_kubeconfig(
    const base::YamlNode& document) {
  auto entries = service_entries(document);
  if (!entries) return std::move(entries).error();
  const base::YamlNode& user = entries->user;
  ClusterCredential credential;
  credential.token = text_of(user.find("token"));
  credential.client_certificate_data = text_of(user.find("client-certificate-data"));
  credential.client_key_data = text_of(user.find("client-key-data"));
  if (!credential.token.empty()) {
    credential.client_certificate_data.clear();
    credential.client_key_data.clear();
    return credential;
  }
  if (!credential.client_certificate_data.empty() && !credential.client_key_data.empty()) {
    // kubectl takes PEM in an ExecCredential, where the kubeconfig holds base64.
    auto certificate = base::decode_base64(credential.client_certificate_data);
    auto key = base::decode_base64(credential.client_key_data);
    if (!certificate || !key) {
      return KubeconfigShapeError{"its user's client certificate or key is not base64"};
    }
    credential.client_certificate_data = std::move(*certificate);
    credential.client_key_data = std::move(*key);
    return credential;
  }
  return KubeconfigShapeError{"its user holds no token and no client certificate with its key"};
}

base::Expected<std::string, ExecInfoError> exec_credential_version(
    const std::optional<std::string>& exec_info) {
  std::string v1(kExecCredentialV1);
  if (!exec_info || exec_info->empty()) return v1;
  Json info = Json::parse(*exec_info, nullptr, /*allow_exceptions=*/false);
  if (!info.is_object()) return v1;
  auto version = info.find("apiVersion");
  if (version == info.end() || !version->is_string() || version->get<std::string>().empty()) {
    return v1;
  }
  std::string named = version->get<std::string>();
  if (named == kExecCredentialV1 || named == kExecCredentialV1Beta1) return named;
  return ExecInfoError{"kubectl asks for an ExecCredential of " + base::displayable(named) +
                       ", which quillctl does not write"};
}

std::string exec_credential_json(const ClusterCredential& credential, std::string_view version) {
  Json status = Json::object();
  // kubectl cannot read a time outside four-digit years: better none.
  if (credential.expires_at && is_usable_expiry(*credential.expires_at))
    status["expirationTimestamp"] = format_utc_time(*credential.expires_at);
  if (!credential.token.empty()) {
    status["token"] = credential.token;
  } else {
    status["clientCertificateData"] = credential.client_certificate_data;
    status["clientKeyData"] = credential.client_key_data;
  }
  Json out = {{"apiVersion", std::string(version)}, {"kind", "ExecCredential"}, {"status", status}};
  return out.dump() + "\n";
}

std::optional<std::filesystem::path> credential_cache_path(base::Files& files,
                                                           std::string_view id) {
  auto home = files.home();
  if (!home) return std::nullopt;
  return *home / ".quillfen" / "credentials" / (std::string(id) + ".json");
}

std::string cached_credential_text(const ClusterCredential& credential) {
  Json out = Json::object();
  if (credential.expires_at) out["expires_at"] = *credential.expires_at;
  if (!credential.token.empty()) out["token"] = credential.token;
  if (!credential.client_certificate_data.empty()) {
    out["client_certificate_data"] = credential.client_certificate_data;
    out["client_key_data"] = credential.client_key_data;
  }
  return out.dump() + "\n";
}

std::optional<ClusterCredential> parse_cached_credential(std::string_view text) {
  Json in = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!in.is_object()) return std::nullopt;
  ClusterCredential credential;
  auto text_member = [&](const char* name, std::string& out) {
    auto found = in.find(name);
    if (found == in.end()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
  };
  if (!text_member("token", credential.token) ||
      !text_member("client_certificate_data", credential.client_certificate_data) ||
      !text_member("client_key_data", credential.client_key_data)) {
    return std::nullopt;
  }
  if (auto expires = in.find("expires_at"); expires != in.end()) {
    if (!expires->is_number_integer()) return std::nullopt;
    // An unsigned number above int64's range would wrap.
    if (expires->is_number_unsigned() &&
        expires->get<std::uint64_t>() > static_cast<std::uint64_t>(kLatestExpiry)) {
      return std::nullopt;
    }
    credential.expires_at = expires->get<std::int64_t>();
    if (!is_usable_expiry(*credential.expires_at)) return std::nullopt;
  }
  bool has_certificate =
      !credential.client_certificate_data.empty() && !credential.client_key_data.empty();
  // Half a certificate pair is no credential: only the token is used then.
  if (!has_certificate) {
    credential.client_certificate_data.clear();
    credential.client_key_data.clear();
  }
  if (credential.token.empty() && !has_certificate) return std::nullopt;
  return credential;
}

std::optional<ClusterCredential> read_cached_credential(base::Files& files,
                                                        const std::filesystem::path& path,
                                                        std::int64_t now) {
  auto read = files.read_private(path, kMaxCachedCredentialBytes);
  if (!read) return std::nullopt;
  auto credential = parse_cached_credential(*read);
  // A credential without an end is never cached, so none is reused forever.
  if (!credential || !credential->expires_at ||
      now >= *credential->expires_at - kCredentialMarginSeconds) {
    return std::nullopt;
  }
  return credential;
}

base::Expected<void, CredentialCacheError> write_cached_credential(
    base::Files& files, const std::filesystem::path& path, const ClusterCredential& credential) {
  if (auto made = files.make_directories(path.parent_path()); !made) {
    return CredentialCacheError{base::os_error_text(made.error().number)};
  }
  // What the reader passed over goes: a link is not followed into its
  // target, and a file of another user's in our folder is not theirs to keep.
  files.remove(path);
  if (auto replaced = files.replace(path, cached_credential_text(credential)); !replaced) {
    return CredentialCacheError{failure_text(replaced.error())};
  }
  return {};
}

}  // namespace quill::state
