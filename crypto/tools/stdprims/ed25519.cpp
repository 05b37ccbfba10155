/*
 * Implements Ed25519 signing over OpenSSL, with keys held as raw bytes next to an OpenSSL handle
 * for the private one. A generated or loaded private key goes through fromSeed, which derives its
 * public half; the signet then carries both keys to StoreKey, Sign and BurnKey. Sign and Verify
 * work on the managed hash sum and not on the message passed in, so that sum must cover the same
 * data on both sides. Keys are checked for type and length before use.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/tools/stdprims/stdprims.hpp"
#include "crypto/tools/storedkey.hpp"

namespace crypto::tools::stdprims {

namespace errors = foundation::errors;

namespace {

// A private key is the seed followed by the public key, 32 + 32 = 64 bytes, so offset kSeedSize is
// where the public half starts.
constexpr size_t kSeedSize = 32;
constexpr size_t kPublicSize = 32;
constexpr size_t kPrivateSize = 64;
constexpr size_t kSignatureSize = 64;

// fromSeed makes the private key (seed and public key) of a seed.
Result<std::shared_ptr<Ed25519PrivateKey>> fromSeed(ByteView seed) {
  auto priv = std::make_shared<Ed25519PrivateKey>();
  // OpenSSL's raw Ed25519 private key is the 32-byte seed alone; a span of another length makes
  // this return null.
  priv->pkey.reset(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  if (!priv->pkey) return errors::Unexpected(ossl::Error("failed to make Ed25519 key"));
  priv->key.assign(kPrivateSize, 0);
  std::copy(seed.begin(), seed.end(), priv->key.begin());
  // On input n is the room left after the seed, on output the length written, hence the second
  // check.
  size_t n = kPublicSize;
  if (EVP_PKEY_get_raw_public_key(priv->pkey.get(), priv->key.data() + kSeedSize, &n) != 1 ||
      n != kPublicSize) {
    return errors::Unexpected(ossl::Error("failed to make Ed25519 key"));
  }
  return priv;
}

// Gives null both for an absent key and for a key of another tool, so callers need one test. The
// pointer is borrowed: the signet must go on holding the key while it is used.
template <class K>
K* kindOf(const KeyPtr& key) {
  return dynamic_cast<K*>(key.get());
}

}  // namespace

Error Ed25519::GenerateKey(SignetInt& signet) {
  Bytes seed(kSeedSize);
  if (Error err = ReadFull(Helper()->Random(), seed)) return err;
  auto priv = fromSeed(seed);
  // Wiped before the result is looked at, so the seed is cleared whether or not the key could be
  // made. The private key has its own copy by now.
  Burn(seed);
  if (!priv) return priv.error();
  auto pub = std::make_shared<Ed25519PublicKey>();
  pub->key.assign((*priv)->key.begin() + kSeedSize, (*priv)->key.end());
  signet.SetLoadedKeys(std::move(pub), std::move(*priv));
  return Error();
}

// Accepts 32 bytes for a public key, or 64 for a private one, after what OpenStoredKey has
// consumed. The signet gets its keys only once every check has passed.
Error Ed25519::LoadKey(SignetInt& signet) {
  const auto stored = signet.GetStoredKey();
  auto in = OpenStoredKey(stored.key);
  if (!in) return in.error();
  const auto rest = in->GetAll();
  auto pub = std::make_shared<Ed25519PublicKey>();
  if (stored.isPublic) {
    if (rest.size() != kPublicSize) return ErrInvalidKey();
    pub->key.assign(rest.begin(), rest.end());
    signet.SetLoadedKeys(std::move(pub), nullptr);
    return Error();
  }
  if (rest.size() != kPrivateSize) return ErrInvalidKey();
  // The seed must belong to the public key stored with it.
  auto priv = fromSeed(rest.span().first(kSeedSize));
  if (!priv) return ErrInvalidKey();
  // The first 32 bytes match by construction, so the comparison really tests the public half.
  // CRYPTO_memcmp takes the same time wherever bytes differ, as the buffers hold the secret seed.
  if (CRYPTO_memcmp((*priv)->key.data(), rest.data(), kPrivateSize) != 0) return ErrInvalidKey();
  pub->key.assign(rest.begin() + kSeedSize, rest.end());
  signet.SetLoadedKeys(std::move(pub), std::move(*priv));
  return Error();
}

// Writes a leading byte 1 and then the raw key: 65 bytes in all with a private key, 33 with only a
// public one. The private key wins when both are present, since it contains the public key.
Error Ed25519::StoreKey(SignetInt& signet) {
  Bytes out{1};
  const KeyPtr privKey = signet.PrivateKey();
  if (privKey) {
    auto* priv = kindOf<Ed25519PrivateKey>(privKey);
    if (priv == nullptr || priv->key.size() != kPrivateSize) return ErrInvalidKey();
    out.insert(out.end(), priv->key.begin(), priv->key.end());
  } else {
    auto* pub = kindOf<Ed25519PublicKey>(signet.PublicKey());
    if (pub == nullptr || pub->key.size() != kPublicSize) return ErrInvalidKey();
    out.insert(out.end(), pub->key.begin(), pub->key.end());
  }
  signet.SetStoredKey(std::move(out), !privKey);
  return Error();
}

// Dropping pkey also makes a later Sign fail with ErrInvalidKey. Keys that are absent or of
// another type are skipped without an error.
Error Ed25519::BurnKey(SignetInt& signet) {
  if (auto* pub = kindOf<Ed25519PublicKey>(signet.PublicKey())) Helper()->Burn({pub->key});
  if (auto* priv = kindOf<Ed25519PrivateKey>(signet.PrivateKey())) {
    Helper()->Burn({priv->key});
    priv->pkey.reset();  // OpenSSL wipes its copy when freeing
  }
  return Error();
}

Result<Bytes> Ed25519::Sign(ByteView, ByteView, SignetInt& local) {
  auto* priv = kindOf<Ed25519PrivateKey>(local.PrivateKey());
  if (priv == nullptr || priv->key.size() != kPrivateSize || !priv->pkey) {
    return errors::Unexpected(ErrInvalidKey());
  }
  auto sum = ManagedHashSum();
  if (!sum) return errors::Unexpected(sum.error());
  ossl::MDCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  Bytes sig(kSignatureSize);
  size_t n = sig.size();
  // No digest is named because Ed25519 does its own hashing; OpenSSL supports it only through the
  // one-shot call, with no update steps.
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, priv->pkey.get(),
                            nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, sum->data(), sum->size()) != 1 ||
      n != kSignatureSize) {
    return errors::Unexpected(ossl::Error("failed to sign with Ed25519"));
  }
  return sig;
}

Error Ed25519::Verify(ByteView, ByteView, ByteView signature, SignetInt& remote) {
  auto* pub = kindOf<Ed25519PublicKey>(remote.PublicKey());
  if (pub == nullptr || pub->key.size() != kPublicSize) return ErrInvalidKey();
  auto sum = ManagedHashSum();
  if (!sum) return sum.error();
  ossl::PKey pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, pub->key.data(),
                                                 pub->key.size()));
  ossl::MDCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  // A key OpenSSL rejects, a signature that is not 64 bytes and a failed check all end in the same
  // error below.
  if (pkey && signature.size() == kSignatureSize &&
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) ==
          1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), sum->data(), sum->size()) ==
          1) {
    return Error();
  }
  // Failed EVP calls leave entries in the thread's error queue, which a later operation could take
  // for its own.
  ossl::Clear();
  return errors::New("signature invalid");
}

}  // namespace crypto::tools::stdprims
