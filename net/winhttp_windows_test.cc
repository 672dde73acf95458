// The trust check of the Windows network code: a server certificate is
// taken only when it chains to the anchors read from a PEM text and names
// the host (an IP address is compared with the certificate's addresses).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/winhttp_windows.h"

namespace quill::net {
namespace {

// A CA, a server certificate it issued for 127.0.0.1 and service.test, and
// an unrelated CA (valid for a hundred years).
constexpr const char* kCa = R"(-----BEGIN CERTIFICATE-----
MIIBkjCCATegAwIBAgIUaUYZRk2kx/3ZCk7XcYCEDo9/BQEwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKRml4dHVyZSBDQTAgFw0yNjEyMTYyMzM3NDFaGA8yMTI2MTEy
MjIzMzc0MVowFTETMBEGA1UEAwwKRml4dHVyZSBDQTBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABJ3KnjSt3Vb4dFfbGaKifO1J1JA6icW+o5sLMHEhYaE0HIJB0jGt
jL9soA82inpnubpx6FDs7f86UpyZ2GA7gbijYzBhMB0GA1UdDgQWBBTomgjowvbJ
VIkSF2h664YLa229TTAfBgNVHSMEGDAWgBTomgjowvbJVIkSF2h664YLa229TTAP
BgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwICBDAKBggqhkjOPQQDAgNJADBG
AiEAmAqiLzKm6I9d5SYmiBLgo4JK8GVzdEHf/HVVHwfnlQgCIQDVjPDLgOwV7nst
G8NRUxFGdS1jW2VeHze5jJAGta6w2Q==
-----END CERTIFICATE-----
)";
constexpr const char* kLeaf = R"(-----BEGIN CERTIFICATE-----
MIIBqzCCAVCgAwIBAgIULIYit5+vRNgYZ8K09nCMKAWbDwAwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKRml4dHVyZSBDQTAgFw0yNjEyMTYyMzM3NDFaGA8yMTI2MTEy
MjIzMzc0MVowDzENMAsGA1UEAwwEbGVhZjBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABPTsderebvKHsUttIDju9iMNfCjXGZjFotbQPcR7sohbEkUIQaV81F5PMdIV
XK1bi2akA8FD8rmiF1mHX/ren2OjgYEwfzAdBgNVHREEFjAUhwR/AAABggxzZXJ2
aWNlLnRlc3QwEwYDVR0lBAwwCgYIKwYBBQUHAwEwCQYDVR0TBAIwADAdBgNVHQ4E
FgQUKbcslzMe0FBigUhc7DJBfbTgl/0wHwYDVR0jBBgwFoAU6JoI6ML2yVSJEhdo
euuGC2ttvU0wCgYIKoZIzj0EAwIDSQAwRgIhALMVTgsJwYRyG0Qwh7gLwqlTL0aC
Wkxvr0jMQidgSuWkAiEA6d5RTi6Mvw+ZLm0hKX58BmLnIvhahiytoeX74Od5ZjQ=
-----END CERTIFICATE-----
)";
constexpr const char* kOther = R"(-----BEGIN CERTIFICATE-----
MIIBjjCCATOgAwIBAgIUXXwbqD9bG2hY61Pj4+A39d5LD4wwCgYIKoZIzj0EAwIw
EzERMA8GA1UEAwwIT3RoZXIgQ0EwIBcNMjYxMjE2MjMzNzQxWhgPMjEyNjExMjIy
MzM3NDFaMBMxETAPBgNVBAMMCE90aGVyIENBMFkwEwYHKoZIzj0CAQYIKoZIzj0D
AQcDQgAE47Xr5IPN/ehMvaxqr/xfgZOqbiB5zieWM2dXqvIVo2+fmuRtb5aopMw1
Gs/oNpfnfB/Zaz3T0AvxQEJcTHxp7qNjMGEwHQYDVR0OBBYEFM3eRRsJmgfdkAEd
jnKLNrd+FehRMB8GA1UdIwQYMBaAFM3eRRsJmgfdkAEdjnKLNrd+FehRMA8GA1Ud
EwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgIEMAoGCCqGSM49BAMCA0kAMEYCIQDe
JFMlvL1FV4Nv01QWBZvTqOr7PoII91KgU225zFP36QIhAKgQJEQSlLuANRv00Q/J
UgGW57xurf9a46kXODmUwXH7
-----END CERTIFICATE-----
)";

// Decodes one PEM certificate.
PCCERT_CONTEXT decode(const char* pem) {
  DWORD size = 0;
  CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
}

TEST(ServerCertificate, ChainsToTheAnchorsAndNamesTheHost) {
  static const struct {
    const char* anchors;
    const char* host;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {kCa, "127.0.0.1", nullptr},
      {kCa, "service.test", nullptr},
      {kCa, "127.0.0.2", "IP address mismatch"},
      {kCa, "::1", "IP address mismatch"},
      {kCa, "other.test", "hostname mismatch"},
      {kOther, "127.0.0.1", "unable to get local issuer certificate"},
      {kOther, "service.test", "unable to get local issuer certificate"},
  };
  PCCERT_CONTEXT leaf = decode(kLeaf);
  ASSERT_NE(leaf, nullptr);
  for (const auto& c : cases) {
    auto anchors = anchors_from_pem(c.anchors);
    ASSERT_TRUE(anchors) << anchors.error().message;
    auto checked = check_server_certificate(*anchors, leaf, c.host);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << c.host << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.host;
      EXPECT_EQ(checked.error().message, c.refusal) << c.host;
    }
  }
  CertFreeCertificateContext(leaf);
}

TEST(ServerCertificate, AnchorsComeFromPemBlocksOnly) {
  for (const char* pem : {"", "not a certificate"}) {
    auto anchors = anchors_from_pem(pem);
    ASSERT_FALSE(anchors) << pem;
    EXPECT_EQ(anchors.error().message, "no certificate in SSL_CERT_FILE") << pem;
  }
  // Text around and between the blocks, as bundles carry it.
  std::string bundle = std::string("# bundle\n") + kOther + "junk\n" + kCa;
  auto anchors = anchors_from_pem(bundle);
  ASSERT_TRUE(anchors) << anchors.error().message;
  PCCERT_CONTEXT leaf = decode(kLeaf);
  EXPECT_TRUE(check_server_certificate(*anchors, leaf, "127.0.0.1"));
  CertFreeCertificateContext(leaf);
  // A certificate that is not itself an anchor and whose issuer is absent.
  auto own = anchors_from_pem(kLeaf);
  ASSERT_TRUE(own) << own.error().message;
  PCCERT_CONTEXT other = decode(kOther);
  auto checked = check_server_certificate(*own, other, "127.0.0.1");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "unable to get local issuer certificate");
  CertFreeCertificateContext(other);
}

}  // namespace
}  // namespace quill::net
