// The trust rules of WinHTTP requests: the certificates of SSL_CERT_FILE as
// the only anchors while it is set, checked by us in OpenSSL's words; see
// winhttp_windows.h.
#include "net/winhttp_trust_windows.h"

// clang-format off
#include <ws2tcpip.h>
#include <wincrypt.h>
// clang-format on

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"

namespace quill::net {
namespace {

std::vector<std::string> pem_blocks(const std::string& text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> blocks;
  std::size_t at = 0;
  for (;;) {
    std::size_t begin = text.find(kBegin, at);
    if (begin == std::string::npos) break;
    std::size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) break;
    end += kEnd.size();
    blocks.push_back(text.substr(begin, end - begin));
    at = end;
  }
  return blocks;
}

}  // namespace

base::Expected<Anchors, TrustError> anchors_from_pem(std::string_view pem) {
  Anchors trust;
  trust.roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (trust.roots == nullptr) return TrustError{"cannot create a certificate store"};
  int added = 0;
  for (const std::string& block : pem_blocks(std::string(pem))) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
      continue;
    }
    if (CertAddEncodedCertificateToStore(trust.roots, X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++added;
    }
  }
  if (added == 0) return TrustError{"no certificate in SSL_CERT_FILE"};
  // The full structure is refused by some implementations: stop before the
  // members that came with later versions.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  config.hExclusiveRoot = trust.roots;
  if (!CertCreateCertificateChainEngine(&config, &trust.engine)) {
    return TrustError{"cannot create a certificate chain engine"};
  }
  return trust;
}

namespace {

OwnTrust load_own_trust() {
  OwnTrust trust;
  std::optional<std::string> file = base::env_text("SSL_CERT_FILE");
  if (!file || file->empty()) return trust;
  trust.active = true;
  std::string text;
  FILE* f = _wfopen(widen(*file).c_str(), L"rb");
  if (f == nullptr) {
    trust.anchors = TrustError{"cannot read SSL_CERT_FILE"};
    return trust;
  }
  char chunk[8192];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    text.append(chunk, n);
  std::fclose(f);
  trust.anchors = anchors_from_pem(text);
  return trust;
}

// The reason OpenSSL would give for a chain that did not verify.
std::string chain_fault(DWORD status, PCCERT_CONTEXT cert) {
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
    return CertVerifyTimeValidity(nullptr, cert->pCertInfo) < 0 ? "certificate is not yet valid"
                                                                : "certificate has expired";
  }
  if (status & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return "unable to get local issuer certificate";
  }
  return "certificate verify failed";
}

// Whether one of the certificate's IP subjectAltNames is `address`.
bool names_ip(PCCERT_CONTEXT cert, const std::string& address) {
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice != CERT_ALT_NAME_IP_ADDRESS) continue;
    found = entry.IPAddress.cbData == address.size() &&
            std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  LocalFree(names);
  return found;
}

}  // namespace

const OwnTrust& own_trust() {
  static const OwnTrust trust = load_own_trust();
  return trust;
}

std::string ip_bytes(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  }
  return {};
}

base::Expected<void, TrustError> check_server_certificate(const Anchors& trust, PCCERT_CONTEXT cert,
                                                          const std::string& host) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  std::optional<std::string> refusal;
  if (!CertGetCertificateChain(trust.engine, cert, nullptr, cert->hCertStore, &para, 0, nullptr,
                               &chain)) {
    refusal = "certificate chain could not be built";
  } else if (chain->TrustStatus.dwErrorStatus != 0) {
    // Some implementations' SSL policy passes a partial chain: the chain's
    // own status decides.
    refusal = chain_fault(chain->TrustStatus.dwErrorStatus, cert);
  } else if (std::string ip = ip_bytes(host); !ip.empty()) {
    // Name matching of the SSL policy is not relied on for addresses.
    if (!names_ip(cert, ip)) refusal = "IP address mismatch";
  } else {
    std::wstring name = widen(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    extra.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
      refusal = "certificate verify failed";
    } else if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
      refusal = "hostname mismatch";
    } else if (status.dwError != 0) {
      refusal = "certificate verify failed";
    }
  }
  if (chain) CertFreeCertificateChain(chain);
  if (refusal) return TrustError{*std::move(refusal)};
  return {};
}

base::Expected<void, TrustError> check_certificate(HINTERNET handle, const std::string& host) {
  const OwnTrust& trust = own_trust();
  if (!trust.anchors) return trust.anchors.error();
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) {
    return TrustError{"no server certificate"};
  }
  auto checked = check_server_certificate(*trust.anchors, cert, host);
  CertFreeCertificateContext(cert);
  return checked;
}

std::string secure_failure_reason(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "certificate has expired";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    return "unable to get local issuer certificate";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "hostname mismatch";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "certificate revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
    return "unsupported certificate purpose";
  }
  return "certificate verify failed";
}

}  // namespace quill::net
