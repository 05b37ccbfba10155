/*
 * Handles RSA keys for signets and uses them for OAEP key wrapping and PSS signatures, with the
 * arithmetic left to OpenSSL. Generated and decoded private keys both pass through privateFrom,
 * which copies the numbers out and keeps the OpenSSL key beside them; a decoded one must also
 * satisfy consistent before the signet receives it. The copied numbers serve checks and size
 * calculations, while the cipher and signature calls work on the OpenSSL key. A signet needs a
 * loaded key before wrapping, unwrapping, signing or verifying, and after BurnKey these operations
 * return ErrInvalidKey. Operations that may draw random bytes run inside a RandomScope built on
 * the helper's random source.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include <fmt/format.h>

#include "crypto/tools/stdprims/helper_rand.hpp"
#include "crypto/tools/stdprims/stdprims.hpp"
#include "crypto/tools/storedkey.hpp"

namespace crypto::tools::stdprims {

namespace errors = foundation::errors;
using detail::LibCtx;
using detail::RandomScope;

namespace {

// The DER of a private key of kMaxRSAModulusBits takes about 9 KiB.
constexpr size_t kMaxStoredDER = 16 << 10;

// Gives null both for an empty key pointer and for a key of another algorithm, so callers need one
// null test to refuse either.
template <class K>
K* kindOf(const KeyPtr& key) {
  return dynamic_cast<K*>(key.get());
}

// For failures after OpenSSL has been called: ossl::Clear runs first, so that details of a
// rejected key do not linger and turn up in a later, unrelated error.
Error invalidKey() {
  ossl::Clear();
  return ErrInvalidKey();
}

// Because b starts as null, OpenSSL allocates the number and the caller owns the result. A
// parameter the key lacks gives null, not an error; privateFrom relies on this to find the end of
// the extra primes.
ossl::BN bnParam(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &b) != 1) {
    ossl::Clear();
    return nullptr;
  }
  return ossl::BN(b);
}

// Fills pub with copies of the modulus and exponent. On false, pub may be half filled, so the
// callers drop the whole object. The size cap bounds the cost of later arithmetic on a loaded key.
bool publicNumbers(const EVP_PKEY* pkey, RsaPublicKey& pub) {
  pub.n = bnParam(pkey, OSSL_PKEY_PARAM_RSA_N);
  pub.e = bnParam(pkey, OSSL_PKEY_PARAM_RSA_E);
  return pub.n && pub.e && !BN_is_zero(pub.n.get()) &&
         BN_num_bits(pub.n.get()) <= kMaxRSAModulusBits;
}

// privateFrom takes over an OpenSSL private key and copies out its numbers.
std::shared_ptr<RsaPrivateKey> privateFrom(ossl::PKey pkey) {
  // The three tables are read with the same index and must stay aligned. Index 0 is the third
  // prime: factor 3, exponent 3, but coefficient 2, because the first prime has no coefficient and
  // the numbering of coefficients therefore lags by one.
  static const char* const factors[] = {OSSL_PKEY_PARAM_RSA_FACTOR3, OSSL_PKEY_PARAM_RSA_FACTOR4,
                                        OSSL_PKEY_PARAM_RSA_FACTOR5, OSSL_PKEY_PARAM_RSA_FACTOR6,
                                        OSSL_PKEY_PARAM_RSA_FACTOR7, OSSL_PKEY_PARAM_RSA_FACTOR8,
                                        OSSL_PKEY_PARAM_RSA_FACTOR9, OSSL_PKEY_PARAM_RSA_FACTOR10};
  static const char* const exponents[] = {
      OSSL_PKEY_PARAM_RSA_EXPONENT3, OSSL_PKEY_PARAM_RSA_EXPONENT4, OSSL_PKEY_PARAM_RSA_EXPONENT5,
      OSSL_PKEY_PARAM_RSA_EXPONENT6, OSSL_PKEY_PARAM_RSA_EXPONENT7, OSSL_PKEY_PARAM_RSA_EXPONENT8,
      OSSL_PKEY_PARAM_RSA_EXPONENT9, OSSL_PKEY_PARAM_RSA_EXPONENT10};
  static const char* const coefficients[] = {
      OSSL_PKEY_PARAM_RSA_COEFFICIENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT3,
      OSSL_PKEY_PARAM_RSA_COEFFICIENT4, OSSL_PKEY_PARAM_RSA_COEFFICIENT5,
      OSSL_PKEY_PARAM_RSA_COEFFICIENT6, OSSL_PKEY_PARAM_RSA_COEFFICIENT7,
      OSSL_PKEY_PARAM_RSA_COEFFICIENT8, OSSL_PKEY_PARAM_RSA_COEFFICIENT9};

  auto k = std::make_shared<RsaPrivateKey>();
  if (!publicNumbers(pkey.get(), k->pub)) return nullptr;
  k->d = bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
  k->p = bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  k->q = bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  k->dp = bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
  k->dq = bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
  k->qinv = bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // The two-prime CRT values are mandatory. A key that carries just n, e and d is refused here, so
  // later code can use these fields without null checks.
  if (!k->d || !k->p || !k->q || !k->dp || !k->dq || !k->qinv) return nullptr;
  for (size_t i = 0; i < std::size(factors); ++i) {
    RsaPrivateKey::Prime prime{.r = bnParam(pkey.get(), factors[i]),
                               .d = bnParam(pkey.get(), exponents[i]),
                               .t = bnParam(pkey.get(), coefficients[i])};
    // The first absent factor ends the list; an ordinary two-prime key stops at index 0 and leaves
    // extra empty. A factor that is present but lacks its exponent or coefficient makes the whole
    // key invalid.
    if (!prime.r) break;
    if (!prime.d || !prime.t) return nullptr;
    k->extra.push_back(std::move(prime));
  }
  // Ownership moves to k after the last read from pkey. The public part then borrows the same
  // OpenSSL key as a raw pointer, which stays valid for as long as k keeps its pkey; BurnKey has
  // to reset both.
  k->pkey = std::move(pkey);
  k->pub.pkey = k->pkey.get();
  return k;
}

// consistent reports whether the primes multiply to the modulus and the
// exponents and coefficients fit them.
bool consistent(const RsaPrivateKey& k) {
  // The temporaries hold products and remainders of secret numbers, hence the secure variants of
  // the context and the BIGNUMs.
  ossl::BNCtx ctx(BN_CTX_secure_new());
  ossl::BN prod(BN_secure_new()), de(BN_secure_new()), rm1(BN_secure_new()), t(BN_secure_new());
  if (!ctx || !prod || !de || !rm1 || !t) throw std::bad_alloc();
  if (BN_cmp(k.pub.e.get(), BN_value_one()) <= 0 || BN_is_zero(k.d.get())) return false;
  // The product d · e is computed once and reduced modulo r - 1 for each prime r in the loop.
  // Small example: p = 11, q = 5, e = 3, d = 27 gives 81, and 81 mod 10 = 1 and 81 mod 4 = 1.
  if (BN_mul(de.get(), k.d.get(), k.pub.e.get(), ctx.get()) != 1) return false;

  // Borrowed views of the numbers in k, so that the first two primes and the extra ones can go
  // through one loop. The first two carry no coefficient here: the first has none, and the second
  // uses qinv.
  struct prime {
    const BIGNUM *r, *d, *t;
  };
  std::vector<prime> primes{{k.p.get(), k.dp.get(), nullptr}, {k.q.get(), k.dq.get(), nullptr}};
  for (const auto& x : k.extra) primes.push_back({x.r.get(), x.d.get(), x.t.get()});

  if (BN_one(prod.get()) != 1) return false;
  for (size_t i = 0; i < primes.size(); ++i) {
    const prime& pr = primes[i];
    // A factor of 1 would make r - 1 zero and the reductions below a division by zero; zero and
    // negative factors fall out here as well.
    if (BN_cmp(pr.r, BN_value_one()) <= 0) return false;
    // For the second and later primes: coefficient · (product so far) ≡ 1.
    const BIGNUM* coeff = i == 1 ? k.qinv.get() : pr.t;
    // The second prime is a special case, since qinv is the inverse of q modulo p and not of p
    // modulo q. With p = 11, q = 5 and qinv = 9, 9 · 5 = 45 ≡ 1 mod 11. From the third prime on,
    // the coefficient inverts the product of all earlier primes modulo the current one, so prod
    // must not yet include that prime.
    if (i > 0) {
      const BIGNUM* before = i == 1 ? k.q.get() : prod.get();
      const BIGNUM* mod = i == 1 ? k.p.get() : pr.r;
      if (BN_mod_mul(t.get(), coeff, before, mod, ctx.get()) != 1 || !BN_is_one(t.get())) {
        return false;
      }
    }
    // Extends the product, then requires d · e ≡ 1 and d ≡ the stored exponent modulo r - 1. With
    // d = 27 the exponents must be 27 mod 10 = 7 for 11 and 27 mod 4 = 3 for 5.
    if (BN_mul(prod.get(), prod.get(), pr.r, ctx.get()) != 1 ||
        BN_sub(rm1.get(), pr.r, BN_value_one()) != 1 ||
        BN_mod(t.get(), de.get(), rm1.get(), ctx.get()) != 1 || !BN_is_one(t.get()) ||
        BN_mod(t.get(), k.d.get(), rm1.get(), ctx.get()) != 1 || BN_cmp(t.get(), pr.d) != 0) {
      return false;
    }
  }
  // Every factor has been multiplied in by now, so a wrong modulus or an omitted prime shows up as
  // a difference here (11 · 5 = 55 in the example).
  return BN_cmp(prod.get(), k.pub.n.get()) == 0;
}

// decode parses one PKCS #1 structure that fills the whole input.
ossl::PKey decode(ByteView der, int selection) {
  // The decoder stores the new key through this pointer, so it must outlive the decoder context.
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                         selection, LibCtx(), nullptr);
  if (dctx == nullptr) throw std::bad_alloc();
  const unsigned char* data = der.data();
  size_t left = der.size();
  // The call advances data and lowers left by what it consumed. A nonzero left afterwards means
  // trailing bytes, which decode rejects so that one key has one stored form.
  const int ok = OSSL_DECODER_from_data(dctx, &data, &left);
  OSSL_DECODER_CTX_free(dctx);
  // Wrapped before the result is examined, so that a key decoded from input with trailing bytes is
  // freed on the early return.
  ossl::PKey pkey(raw);
  ossl::Clear();
  if (ok != 1 || left != 0 || !pkey) return nullptr;
  return pkey;
}

// Returns the stored form of a key: a version byte of 1 followed by the PKCS #1 DER. The selection
// decides whether the private numbers are included.
Result<Bytes> encode(const EVP_PKEY* pkey, int selection) {
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", "type-specific", nullptr);
  if (ectx == nullptr) throw std::bad_alloc();
  unsigned char* data = nullptr;
  size_t len = 0;
  const int ok = OSSL_ENCODER_to_data(ectx, &data, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (ok != 1) return errors::Unexpected(ossl::Error("failed to encode rsa key"));
  Bytes out{1};
  out.insert(out.end(), data, data + len);
  // The encoder allocated this buffer, and for a key pair it holds the private numbers, so it is
  // wiped as well as freed.
  OPENSSL_clear_free(data, len);
  return out;
}

// Zeroes the number but keeps the BIGNUM allocated, so holders of the key object read 0 afterwards
// instead of meeting a dangling pointer.
void clear(const ossl::BN& b) {
  if (b) BN_clear(b.get());
}

// pkeyCtx makes an operation context on the key in the tools' context.
ossl::PKeyCtx pkeyCtx(EVP_PKEY* pkey) {
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(LibCtx(), pkey, nullptr));
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

}  // namespace

// Rounds up to the next size in the table: level 113 needs 3072 bits, and any level up to 112,
// including 0, gives 2048. Levels above 256 are an error.
Result<int> getRSAKeySizeBySecurityLevel(int level) {
  if (level <= 112) return 2048;
  if (level <= 128) return 3072;
  if (level <= 192) return 7680;
  if (level <= 256) return 15360;
  return errors::Unexpected(errors::Errorf(
      "invalid security level of {} for rsa key - rsa based cryptography is only available for "
      "levels 112 to 256 (recommended only up to 192)",
      level));
}

// The reverse lookup rounds down, so a key is not rated above what its size reaches: 3071 bits
// count as level 112. Below 512 bits there is no level, just an error.
Result<int> getSecurityLevelByRSAKeySize(int bits) {
  if (bits >= 15360) return 256;
  if (bits >= 7680) return 192;
  if (bits >= 3072) return 128;
  if (bits >= 2048) return 112;
  if (bits >= 1024) return 80;
  if (bits >= 512) return 56;
  return errors::Unexpected(
      errors::Errorf("rsa key is too small ({} bits) and can be broken trivially", bits));
}

// rsaBase

Result<const char*> rsaBase::digestName() const {
  const hashtools::HashTool* hash = HashTool();
  if (hash == nullptr)
    return errors::Unexpected(errors::Errorf("{} has no hash tool", Info().Name));
  const std::string_view name = hashtools::OpenSSLName(hash->Hash);
  if (name.empty()) {
    return errors::Unexpected(errors::Errorf(
        "{} cannot use the hash tool {}: OpenSSL has no such digest", Info().Name, hash->Name));
  }
  return name.data();  // the names are literals, so NUL-terminated
}

// The signet is changed in the last step alone, so a failure leaves it without new keys. The scope
// must exist before the generation starts for the primes to come from the helper's source, and
// scope.Failure lets an error of that source take precedence over OpenSSL's own.
Error rsaBase::GenerateKey(SignetInt& signet) {
  auto bits = getRSAKeySizeBySecurityLevel(Helper()->MaxSecurityLevel());
  if (!bits) return bits.error();
  RandomScope scope(Helper()->Random());
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(LibCtx(), "RSA", nullptr));
  ossl::BN e(BN_new());
  if (!ctx || !e) throw std::bad_alloc();
  EVP_PKEY* raw = nullptr;
  if (BN_set_word(e.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), *bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return scope.Failure(ossl::Error("failed to generate rsa key"));
  }
  auto priv = privateFrom(ossl::PKey(raw));
  if (!priv) return ossl::Error("failed to read generated rsa key");
  // An aliasing shared_ptr: pub points at the public part inside the private key and shares its
  // ownership. The public key thus keeps the whole private key object alive, even if the signet's
  // private pointer goes away.
  KeyPtr pub(priv, &priv->pub);
  signet.SetLoadedKeys(std::move(pub), std::move(priv));
  return Error();
}

// Replaces the signet's keys by those decoded from its stored bytes. The length is bounded before
// any parsing, and an input with nothing after the version is refused.
Error rsaBase::LoadKey(SignetInt& signet) {
  const auto stored = signet.GetStoredKey();
  auto in = OpenStoredKey(stored.key);
  if (!in) return in.error();
  const auto der = in->GetAll();
  if (der.empty() || der.size() > kMaxStoredDER) return ErrInvalidKey();
  if (stored.isPublic) {
    ossl::PKey pkey = decode(der, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
    if (!pkey) return ErrInvalidKey();
    auto pub = std::make_shared<RsaPublicKey>();
    if (!publicNumbers(pkey.get(), *pub)) return invalidKey();
    // A key loaded as public owns its OpenSSL key through owned, whereas the public part of a
    // private key leaves owned empty and borrows. In both cases the operations go through
    // pub->pkey.
    pub->owned = std::move(pkey);
    pub->pkey = pub->owned.get();
    signet.SetLoadedKeys(std::move(pub), nullptr);
    return Error();
  }
  ossl::PKey pkey = decode(der, OSSL_KEYMGMT_SELECT_KEYPAIR);
  if (!pkey) return ErrInvalidKey();
  auto priv = privateFrom(std::move(pkey));
  // Decoding proves just the DER structure. The arithmetic check is needed as well, because
  // numbers that do not fit together would otherwise be used for private operations.
  if (!priv || !consistent(*priv)) return invalidKey();
  KeyPtr pub(priv, &priv->pub);
  signet.SetLoadedKeys(std::move(pub), std::move(priv));
  return Error();
}

// A private key takes precedence and is stored with its public numbers; without one the public key
// is written and flagged as public. A burned key has no OpenSSL key left and gives ErrInvalidKey.
Error rsaBase::StoreKey(SignetInt& signet) {
  const KeyPtr privKey = signet.PrivateKey();
  Result<Bytes> out;
  if (privKey) {
    auto* priv = kindOf<RsaPrivateKey>(privKey);
    if (priv == nullptr || !priv->pkey) return ErrInvalidKey();
    out = encode(priv->pkey.get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
  } else {
    auto* pub = kindOf<RsaPublicKey>(signet.PublicKey());
    if (pub == nullptr || pub->pkey == nullptr) return ErrInvalidKey();
    out = encode(pub->pkey, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  }
  if (!out) return out.error();
  signet.SetStoredKey(std::move(*out), !privKey);
  return Error();
}

// Keys of other types are skipped without an error. For a loaded private key the signet's public
// key is usually the public part inside it, so n and e are cleared twice, which does no harm. The
// raw pkey pointers are nulled along with their owner, so later operations see a missing key.
Error rsaBase::BurnKey(SignetInt& signet) {
  if (auto* pub = kindOf<RsaPublicKey>(signet.PublicKey())) {
    clear(pub->e);
    clear(pub->n);
    pub->pkey = nullptr;
    pub->owned.reset();
  }
  if (auto* priv = kindOf<RsaPrivateKey>(signet.PrivateKey())) {
    clear(priv->d);
    clear(priv->p);
    clear(priv->q);
    clear(priv->dp);
    clear(priv->dq);
    clear(priv->qinv);
    for (auto& x : priv->extra) {
      clear(x.r);
      clear(x.d);
      clear(x.t);
    }
    clear(priv->pub.e);
    clear(priv->pub.n);
    priv->pub.pkey = nullptr;
    priv->pkey.reset();  // OpenSSL wipes its copies of the secret numbers
  }
  return Error();
}

// Without a signet the answer is 0, meaning no key to judge. A signet that has no public key yet
// is asked to load itself first.
Result<int> rsaBase::SecurityLevel(SignetInt* signet) {
  if (signet == nullptr) return 0;
  if (!signet->PublicKey()) {
    if (Error err = signet->LoadKey()) {
      return errors::Unexpected(
          errors::Errorf("failed to load key to calculate security level: {}", err.Message()));
    }
  }
  auto* pub = kindOf<RsaPublicKey>(signet->PublicKey());
  if (pub == nullptr || !pub->n) return errors::Unexpected(ErrInvalidKey());
  // Counts whole bytes, so a 2047-bit modulus occupies 256 bytes and is rated as 2048 bits, level
  // 112. A burned key has n = 0 and ends in the too-small error.
  return getSecurityLevelByRSAKeySize(BN_num_bytes(pub->n.get()) * 8);
}

// RsaOAEP

Result<Bytes> RsaOAEP::EncapsulateKey(ByteView key, SignetInt& remote) {
  auto* pub = kindOf<RsaPublicKey>(remote.PublicKey());
  if (pub == nullptr || pub->pkey == nullptr) return errors::Unexpected(ErrInvalidKey());
  auto name = digestName();
  if (!name) return errors::Unexpected(name.error());
  const int64_t k = BN_num_bytes(pub->n.get());
  const int64_t h = HashTool()->DigestSize;
  const int64_t len = static_cast<int64_t>(key.size());
  // OAEP needs two digests and two more bytes of the modulus. With 2048 bits and a 32-byte digest,
  // 256 - 64 - 2 = 190 bytes fit; a key of 191 gets the advice 8 · (191 + 64 + 2) = 2056 bits. The
  // values are signed because the limit can fall below zero: 64 - 128 - 2 for a 512-bit key with a
  // 64-byte digest.
  if (len > k - 2 * h - 2) {
    return errors::Unexpected(errors::Errorf(
        "key too long for encapsulation (rsa key would need to be at least {} bits in size to "
        "hold a key of {} bytes)",
        8 * (len + 2 * h + 2), len));
  }
  RandomScope scope(Helper()->Random());
  ossl::PKeyCtx ctx = pkeyCtx(pub->pkey);
  // The entries point at the strings without copying them, and a length of 0 makes OpenSSL measure
  // them, so they have to be NUL-terminated and outlive the init call.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE,
                                       const_cast<char*>(OSSL_PKEY_RSA_PAD_MODE_OAEP), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, const_cast<char*>(*name),
                                       0),
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, const_cast<char*>(*name),
                                       0),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(static_cast<size_t>(k));
  size_t outLen = out.size();
  if (EVP_PKEY_encrypt_init_ex(ctx.get(), params) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, key.data(), key.size()) != 1) {
    return errors::Unexpected(scope.Failure(ossl::Error("failed to encapsulate key")));
  }
  out.resize(outLen);
  return out;
}

Result<Bytes> RsaOAEP::UnwrapKey(ByteView wrappedKey, SignetInt& local) {
  auto* priv = kindOf<RsaPrivateKey>(local.PrivateKey());
  if (priv == nullptr || !priv->pkey) return errors::Unexpected(ErrInvalidKey());
  auto name = digestName();
  if (!name) return errors::Unexpected(name.error());
  // Decryption gets a scope too, since OpenSSL can draw random bytes for blinding the private
  // operation.
  RandomScope scope(Helper()->Random());
  ossl::PKeyCtx ctx = pkeyCtx(priv->pkey.get());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE,
                                       const_cast<char*>(OSSL_PKEY_RSA_PAD_MODE_OAEP), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, const_cast<char*>(*name),
                                       0),
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, const_cast<char*>(*name),
                                       0),
      OSSL_PARAM_construct_end(),
  };
  // The plaintext length is unknown beforehand but stays below the modulus size, so that size is
  // enough; the buffer is cut to outLen afterwards.
  Bytes out(static_cast<size_t>(BN_num_bytes(priv->pub.n.get())));
  size_t outLen = out.size();
  if (EVP_PKEY_decrypt_init_ex(ctx.get(), params) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, wrappedKey.data(), wrappedKey.size()) != 1) {
    // A failed decryption may have left part of the plaintext in the buffer, so it is wiped before
    // being released.
    OPENSSL_cleanse(out.data(), out.size());
    return errors::Unexpected(scope.Failure(ossl::Error("failed to unwrap key")));
  }
  out.resize(outLen);
  return out;
}

// RsaPSS

namespace {

// pssParams selects PSS with the digest for both the message and MGF1.
struct pssParams {
  // Four settings and the end marker. The entries refer to the caller's digest and salt strings,
  // which must live until the init call has read them.
  OSSL_PARAM params[5];
  pssParams(const char* digest, const char* saltLen)
      : params{OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE,
                                                const_cast<char*>(OSSL_PKEY_RSA_PAD_MODE_PSS), 0),
               OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST,
                                                const_cast<char*>(digest), 0),
               OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST,
                                                const_cast<char*>(digest), 0),
               OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN,
                                                const_cast<char*>(saltLen), 0),
               OSSL_PARAM_construct_end()} {}
};

}  // namespace

// The two views are ignored: what gets signed is the sum of the managed hash, which must have the
// length of the configured digest.
Result<Bytes> RsaPSS::Sign(ByteView, ByteView, SignetInt& local) {
  auto* priv = kindOf<RsaPrivateKey>(local.PrivateKey());
  if (priv == nullptr || !priv->pkey) return errors::Unexpected(ErrInvalidKey());
  auto sum = ManagedHashSum();
  if (!sum) return errors::Unexpected(sum.error());
  auto name = digestName();
  if (!name) return errors::Unexpected(name.error());
  RandomScope scope(Helper()->Random());
  ossl::PKeyCtx ctx = pkeyCtx(priv->pkey.get());
  // Signs with the longest salt that fits. For 2048 bits and a 32-byte digest that is 256 - 32 - 2
  // = 222 bytes.
  pssParams p(*name, OSSL_PKEY_RSA_PSS_SALT_LEN_MAX);
  // OpenSSL may know a digest by name and still refuse it for PSS. That surfaces here, so the
  // message names the hash tool and not the key.
  if (EVP_PKEY_sign_init_ex(ctx.get(), p.params) != 1) {
    return errors::Unexpected(
        ossl::Error(fmt::format("{} cannot use the hash tool {}", Info().Name, HashTool()->Name)));
  }
  Bytes sig(static_cast<size_t>(BN_num_bytes(priv->pub.n.get())));
  size_t sigLen = sig.size();
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, sum->data(), sum->size()) != 1) {
    return errors::Unexpected(scope.Failure(ossl::Error("failed to sign")));
  }
  sig.resize(sigLen);
  return sig;
}

Error RsaPSS::Verify(ByteView, ByteView, ByteView signature, SignetInt& remote) {
  auto* pub = kindOf<RsaPublicKey>(remote.PublicKey());
  if (pub == nullptr || pub->pkey == nullptr) return ErrInvalidKey();
  auto sum = ManagedHashSum();
  if (!sum) return sum.error();
  auto name = digestName();
  if (!name) return name.error();
  RandomScope scope(Helper()->Random());
  ossl::PKeyCtx ctx = pkeyCtx(pub->pkey);
  // The salt length is recovered from the signature itself, so signatures with other salt lengths
  // than the one Sign picks can verify as well.
  pssParams p(*name, OSSL_PKEY_RSA_PSS_SALT_LEN_AUTO);
  if (EVP_PKEY_verify_init_ex(ctx.get(), p.params) != 1) {
    return ossl::Error(
        fmt::format("{} cannot use the hash tool {}", Info().Name, HashTool()->Name));
  }
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so anything
  // but 1 counts as a failed verification.
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), sum->data(), sum->size()) !=
      1) {
    return scope.Failure(ossl::Error("signature verification failed"));
  }
  return Error();
}

}  // namespace crypto::tools::stdprims
