/*
 * Builds a key and a self-signed certificate in memory with OpenSSL and checks or re-encodes
 * certificates as PEM. GenerateSelfSigned fills in the certificate field by field, signs it last,
 * then exports it as DER, as PEM made from that DER, and the key as PEM. Failures go through
 * SSLError, which turns OpenSSL's per-thread error queue into one error. Smart pointers free the
 * OpenSSL objects on every return path.
 */
#include "firewall/plugin/process/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "foundation/utils/base64.hpp"

namespace firewall::plugin::process {

namespace errors = foundation::errors;

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

errors::Error SSLError(std::string_view what) {
  // Takes the oldest queued error, which is nearest to the cause. The rest is cleared below, or a
  // later failure on this thread would report a stale code.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return errors::Errorf("{}: {}", what, buf);
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate, as fits a self-signed one.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is still ours to free.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

foundation::Result<SelfSigned> GenerateSelfSigned() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return errors::Unexpected(SSLError("generate key"));
  CertPtr cert(X509_new());
  if (!cert) return errors::Unexpected(SSLError("create certificate"));

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return errors::Unexpected(SSLError("serial"));
  // Clearing the top bit (0xff becomes 0x7f) also spares the DER encoding a leading zero byte, so
  // the serial fits 16 bytes.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the certificate's own serial field; sn is not a new object and must not be freed.
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (sn == nullptr) return errors::Unexpected(SSLError("serial"));

  X509_set_version(cert.get(), X509_VERSION_3);
  // Starts 30 seconds in the past, so a peer whose clock is slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  // 30 years of 365.25 days are 262980 hours.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 262980L * 3600);  // 30 years
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Copies the name, so the CN entry has to be in place before this.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  bool ok =
      AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
      AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") &&
      AddExt(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") &&
      AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost");
  if (!ok) return errors::Unexpected(SSLError("certificate extensions"));
  // The signature covers every field set above, so nothing in the certificate may change after
  // this.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return errors::Unexpected(SSLError("sign"));

  SelfSigned out;
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, which OPENSSL_free releases below.
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return errors::Unexpected(SSLError("encode certificate"));
  out.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  out.cert_pem = DerToPem(out.cert_der);

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return errors::Unexpected(SSLError("encode key"));
  }
  out.key_pem = BioText(bio.get());
  return out;
}

foundation::Error CheckCertPEM(const std::string& pem) {
  // The BIO reads pem's bytes in place, so pem must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return SSLError("read certificate");
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return SSLError("parse client certificate");
  return {};
}

std::string DerToPem(std::string_view der) {
  std::string b64 = foundation::utils::Base64Encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // PEM lines hold 64 characters; append stops at the end of b64, so 100 characters give lines of
  // 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) {
    pem.append(b64, i, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

}  // namespace firewall::plugin::process
