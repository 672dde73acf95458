#include "certs.h"

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <stdexcept>

namespace emulator {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

[[noreturn]] void fail(const char* step) {
  char reason[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  throw std::runtime_error(std::string("cannot make certificates (") + step + "): " + reason);
}

void check(int ok, const char* step) {
  if (ok <= 0) fail(step);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok, "extension");
}

Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  if (!cert) fail("certificate");
  check(X509_set_version(cert.get(), 2), "version");
  // A random serial: browsers and OpenSSL dislike two certificates with the
  // same issuer and serial, which repeated runs would otherwise produce.
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "serial");
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!number) fail("serial");
  check(BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  BN_free(number);
  // Valid from a little in the past, so clocks a few minutes apart agree.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("quillfen emulator"), -1,
                                   -1, 0),
        "name");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0),
        "name");
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name), "issuer");
  check(X509_set_pubkey(cert.get(), key), "public key");
  X509* signer = issuer ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  return cert;
}

// Signs `cert` with `key` (P-256), again until both halves of the ECDSA
// signature take their full 32 bytes. Wine's certificate code refuses a
// signature whose r or s is shorter (about one in 64 signatures), which made
// the Windows client's tests fail at random; Windows and OpenSSL accept both.
void sign(X509* cert, EVP_PKEY* key, const char* what) {
  for (;;) {
    check(X509_sign(cert, key, EVP_sha256()), what);
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    if (!parsed) fail(what);
    bool whole = BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == 32 &&
                 BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == 32;
    ECDSA_SIG_free(parsed);
    if (whole) return;
  }
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert), "pem");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "pem");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string random_tag() {
  unsigned char bytes[4];
  check(RAND_bytes(bytes, sizeof bytes), "random");
  static const char* digits = "0123456789abcdef";
  std::string tag;
  for (unsigned char b : bytes) {
    tag += digits[b >> 4];
    tag += digits[b & 15];
  }
  return tag;
}

}  // namespace

Certificates make_certificates(const std::vector<std::string>& extra_names) {
  Key ca_key = make_key();
  Cert ca = make_certificate(ca_key.get(), "quillfen emulator CA " + random_tag(), nullptr);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  sign(ca.get(), ca_key.get(), "sign CA");

  Key server_key = make_key();
  Cert server = make_certificate(server_key.get(), "localhost", ca.get());
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& extra : extra_names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(extra, ec);
    names += (ec ? ",DNS:" : ",IP:") + extra;
  }
  add_extension(server.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  sign(server.get(), ca_key.get(), "sign server");

  return Certificates{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get()),
                      pem_of(ca_key.get())};
}

ClientCertificate make_client_certificate(const Certificates& authority,
                                          const std::string& common_name) {
  Bio ca_bio(BIO_new_mem_buf(authority.ca_pem.data(), static_cast<int>(authority.ca_pem.size())));
  Cert ca(ca_bio ? PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca) fail("read CA");
  Bio key_bio(
      BIO_new_mem_buf(authority.ca_key_pem.data(), static_cast<int>(authority.ca_key_pem.size())));
  Key ca_key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca_key) fail("read CA key");

  Key client_key = make_key();
  Cert client = make_certificate(client_key.get(), common_name, ca.get());
  add_extension(client.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(client.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(client.get(), ca.get(), NID_ext_key_usage, "clientAuth");
  sign(client.get(), ca_key.get(), "sign client");
  return ClientCertificate{pem_of(client.get()), pem_of(client_key.get())};
}

std::string verified_client_name(void* ssl) {
  SSL* session = static_cast<SSL*>(ssl);
  X509* peer = SSL_get0_peer_certificate(session);
  if (peer == nullptr || SSL_get_verify_result(session) != X509_V_OK) return "";
  char name[256] = "";
  int length =
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
  return length > 0 ? std::string(name, static_cast<std::size_t>(length)) : "";
}

}  // namespace emulator
