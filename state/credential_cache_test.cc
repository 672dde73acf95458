#include "state/credential_cache.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <limits>

#include "base/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace quill::state {
namespace {

TEST(CredentialCacheTest, ClusterIdsCannotLeaveTheCacheFolder) {
  for (std::string_view id : {"3f2a9c1e-0d4b-4c1a-9a57-1d2e3f4a5b6c", "pr-42", "a.b_c", "A"}) {
    EXPECT_TRUE(is_cluster_id(id)) << id;
  }
  for (std::string_view id : std::initializer_list<std::string_view>{
           "", ".", "..", "../x", ".hidden", "a/b", "a\\b", "C:x", "a b", "é", "a\n",
           std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_cluster_id(id)) << id;
  }
  EXPECT_TRUE(is_cluster_id(std::string(128, 'a')));
  EXPECT_FALSE(is_cluster_id(std::string(129, 'a')));
}

TEST(CredentialCacheTest, ReadsRfc3339Times) {
  static const struct {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:30:15Z", 1709209815},
      {"2024-02-29t12:30:15z", 1709209815},
      {"2024-02-29 12:30:15", 1709209815},
      {"2024-02-29T12:30:15.123456Z", 1709209815},
      {"2024-02-29T14:30:15+02:00", 1709209815},
      {"2024-02-29T10:00:15-02:30", 1709209815},
      // Only times kubectl reads: four-digit years, from 1970 on, in UTC.
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:59:59+01:00", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"9999-12-31T23:59:59-23:59", std::nullopt},
      {"9999-12-31T23:59:59+23:59", 253402300799 - 86340},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", 1704067200},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+0200", std::nullopt},
      {"2024-01-01T00:00:00Zjunk", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"", std::nullopt},
      {"in an hour", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_utc_time(c.text), c.seconds) << c.text;
  }
  for (std::int64_t seconds :
       {std::int64_t{0}, std::int64_t{1709209815}, std::int64_t{253402300799}}) {
    EXPECT_EQ(parse_utc_time(format_utc_time(seconds)), seconds) << format_utc_time(seconds);
  }
  EXPECT_EQ(format_utc_time(1709209815), "2024-02-29T12:30:15Z");
  // Never a time kubectl cannot read, whatever it is given.
  EXPECT_EQ(format_utc_time(std::numeric_limits<std::int64_t>::min()), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_time(std::numeric_limits<std::int64_t>::max()), "9999-12-31T23:59:59Z");
}

base::YamlNode read_yaml_ok(std::string_view text) {
  auto read = base::read_yaml(text);
  EXPECT_TRUE(read) << text;
  return read.value_or(base::YamlNode{});
}

constexpr std::string_view kKubeconfigHead =
    "clusters: [{name: c, cluster: {server: 'https://x'}}]\n"
    "contexts: [{name: x, context: {cluster: c, user: u}}]\n"
    "current-context: x\n";

TEST(CredentialCacheTest, TakesTheCurrentUsersTokenOrClientCertificate) {
  auto from = [](std::string_view users) {
    return credential_from_kubeconfig(
        read_yaml_ok(std::string(kKubeconfigHead) + std::string(users)));
  };
  auto token = from("users: [{name: u, user: {token: '0123', client-certificate-data: C}}]\n");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, (ClusterCredential{"0123", "", "", {}}));

  // The kubeconfig's base64 becomes the PEM that kubectl takes.
  auto certificate = from(
      "users: [{name: u, user: {client-certificate-data: 'LS0tLS1CRUdJTiBDRVJU\n  "
      "SUZJQ0FURS0tLS0tCg==', "
      "client-key-data: LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCg==}}]\n");
  ASSERT_TRUE(certificate) << certificate.error().message;
  EXPECT_EQ(*certificate,
            (ClusterCredential{
                "", "-----BEGIN CERTIFICATE-----\n", "-----BEGIN PRIVATE KEY-----\n", {}}));

  for (std::string_view users : {"users: [{name: u, user: {client-certificate-data: C}}]\n",
                                 "users: [{name: u, user: {client-certificate-data: 'Q0VSVA==', "
                                 "client-key-data: '-----BEGIN PRIVATE KEY-----'}}]\n",
                                 "users: [{name: u, user: {client-certificate-data: 'Q0VSV', "
                                 "client-key-data: 'S0VZ'}}]\n",
                                 "users: [{name: u, user: {token: ''}}]\n", "users: [{name: u}]\n",
                                 "users: [{name: other, user: {token: t}}]\n"}) {
    EXPECT_FALSE(from(users)) << users;
  }
}

TEST(CredentialCacheTest, AnswersInTheVersionKubectlAsksFor) {
  static const struct {
    std::optional<std::string> exec_info;
    std::string_view version;  // Empty: refused.
  } cases[] = {
      {std::nullopt, kExecCredentialV1},
      {"", kExecCredentialV1},
      {"not json", kExecCredentialV1},
      {R"({"kind":"ExecCredential"})", kExecCredentialV1},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential"})",
       kExecCredentialV1},
      {R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential"})",
       kExecCredentialV1Beta1},
      {R"({"apiVersion":"client.authentication.k8s.io/v1alpha1"})", ""},
  };
  for (const auto& c : cases) {
    auto version = exec_credential_version(c.exec_info);
    if (c.version.empty()) {
      EXPECT_FALSE(version) << *c.exec_info;
    } else {
      ASSERT_TRUE(version) << c.exec_info.value_or("-");
      EXPECT_EQ(*version, c.version);
    }
  }
  // The version named is outside text: shown, not obeyed.
  auto odd = exec_credential_version(R"({"apiVersion":"v9\u001b]0;x\u0007\u202e"})");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message,
            "kubectl asks for an ExecCredential of v9\xef\xbf\xbd]0;x\xef\xbf\xbd\xef\xbf\xbd, "
            "which quillctl does not write");
}

TEST(CredentialCacheTest, WritesExecCredentials) {
  EXPECT_EQ(exec_credential_json({"t\"0", "", "", 1709209815}, kExecCredentialV1),
            R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",)"
            R"("status":{"expirationTimestamp":"2024-02-29T12:30:15Z","token":"t\"0"}})"
            "\n");
  // An expiry out of range is not told to kubectl.
  for (std::int64_t expiry : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                              kLatestExpiry + 1, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(exec_credential_json({"t", "", "", expiry}, kExecCredentialV1),
              R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",)"
              R"("status":{"token":"t"}})"
              "\n")
        << expiry;
  }
  EXPECT_EQ(exec_credential_json({"", "C", "K", std::nullopt}, kExecCredentialV1Beta1),
            R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential",)"
            R"("status":{"clientCertificateData":"C","clientKeyData":"K"}})"
            "\n");
}

class CredentialCacheFileTest : public ::testing::Test {
 protected:
  base::TempFolder dir_{"quill-credentials"};
  fs::path path_ = dir_.path() / "credentials" / "c-1.json";
};

TEST_F(CredentialCacheFileTest, ReusesACredentialUntilFiveMinutesBeforeItExpires) {
  const ClusterCredential credential{"tok", "", "", 10'000};
  ASSERT_TRUE(write_cached_credential(base::system_files(), path_, credential));
  EXPECT_EQ(read_cached_credential(base::system_files(), path_, 0), credential);
  EXPECT_EQ(read_cached_credential(base::system_files(), path_, 10'000 - 301), credential);
  EXPECT_EQ(read_cached_credential(base::system_files(), path_, 10'000 - 300), std::nullopt);
  EXPECT_EQ(read_cached_credential(base::system_files(), path_, 20'000), std::nullopt);
  EXPECT_EQ(read_cached_credential(base::system_files(), dir_.path() / "missing.json", 0),
            std::nullopt);

  const ClusterCredential certificate{"", "C", "K", 10'000};
  ASSERT_TRUE(write_cached_credential(base::system_files(), path_, certificate));
  EXPECT_EQ(read_cached_credential(base::system_files(), path_, 0), certificate);
}

TEST_F(CredentialCacheFileTest, IgnoresCacheFilesItCannotUse) {
  fs::create_directories(path_.parent_path());
  for (std::string_view text :
       {"", "{", "[]", R"({"token":"t"})", R"({"token":"t","expires_at":"soon"})",
        R"({"token":1,"expires_at":10000})", R"({"expires_at":10000})",
        R"({"client_certificate_data":"C","expires_at":10000})",
        // Expiries out of range, which no arithmetic on them may overflow.
        R"({"token":"t","expires_at":-9223372036854775808})",
        R"({"token":"t","expires_at":9223372036854775807})",
        R"({"token":"t","expires_at":18446744073709551615})",
        R"({"token":"t","expires_at":253402300800})", R"({"token":"t","expires_at":-1})"}) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_cached_credential(base::system_files(), path_, 0), std::nullopt) << text;
  }
  // Half a certificate pair beside a token: the token alone is served.
  std::ofstream(path_, std::ios::binary | std::ios::trunc)
      << R"({"token":"t","client_key_data":"K","expires_at":10000})";
  EXPECT_EQ(read_cached_credential(base::system_files(), path_, 0),
            (ClusterCredential{"t", "", "", 10'000}));
  // The last second kubectl reads is served.
  std::ofstream(path_, std::ios::binary | std::ios::trunc)
      << R"({"token":"t","expires_at":253402300799})";
  EXPECT_NE(read_cached_credential(base::system_files(), path_, 0), std::nullopt);
}

}  // namespace
}  // namespace quill::state
