/*
 * Builds a throw-away two-level PKI with OpenSSL: a self-signed CA and one leaf signed by it, each
 * with a fresh P-256 key, SHA-256 signatures and a validity from one hour back to seven days
 * ahead. make_test_pki makes both keys, signs the CA with its own key and the leaf with the CA
 * key, writes the CA's PEM to dir/ca.pem and returns the leaf chain and leaf key as PEM. OpenSSL
 * objects are held by unique_ptr with the Free deleter, so every early error return frees what was
 * made.
 */
#include "tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <fstream>
#include <memory>

namespace tosk_standin {

namespace {

// One deleter type with an overload per OpenSSL type, so each unique_ptr alias calls the matching
// free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

tosk_protocol::Status fail(const std::string& what) { return tosk_protocol::fail("tls", what); }

// Null when generation fails; make_test_pki checks both keys before use.
Key new_key() { return Key(EVP_EC_gen("P-256")); }

// The issuer in the context is the certificate whose key identifier "keyid" and "hash" draw on;
// for the CA it is the certificate itself. False when the value does not parse or the add fails.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Version value 2 means X.509 v3, which the extensions need. Issuer and signature are left to the
// caller; only a failed X509_new gives a null result.
Cert new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  Cert c(X509_new());
  if (!c) return c;
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return c;
}

std::string pem_of(X509* c) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), c);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* k) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

tosk_protocol::Result<TestPki> make_test_pki(const std::filesystem::path& dir,
                                             const std::vector<std::string>& names) {
  Key ca_key = new_key();
  Key leaf_key = new_key();
  if (!ca_key || !leaf_key) return std::unexpected(fail("key generation failed").error());

  Cert ca = new_cert(ca_key.get(), "tosk stand-in test CA", 1);
  if (!ca) return std::unexpected(fail("CA certificate").error());
  // Issuer equal to its own subject makes the CA self-signed; this must come before X509_sign.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected(fail("sign CA certificate").error());
  }

  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (is_ip(n) ? "IP:" : "DNS:") + n;
  }
  Cert leaf = new_cert(leaf_key.get(), names.empty() ? "localhost" : names.front(), 2);
  if (!leaf) return std::unexpected(fail("leaf certificate").error());
  // The CA's subject as issuer lets clients chain the leaf to ca.pem; "keyid" copies the CA's
  // subject key identifier, added above with "hash".
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  if (!add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      (!san.empty() && !add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san)) ||
      X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected(fail("sign leaf certificate").error());
  }

  // A directory failure is ignored here and shows up as the failed flush of ca.pem below.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(dir / "ca.pem", std::ios::binary | std::ios::trunc);
  out << pem_of(ca.get());
  if (!out.flush()) return std::unexpected(fail("write " + (dir / "ca.pem").string()).error());
  // Leaf first, then the CA, so the served chain is in issuing order.
  return TestPki{pem_of(leaf.get()) + pem_of(ca.get()), pem_of(leaf_key.get())};
}

}  // namespace tosk_standin
