/*
 * Implements the module's ciphers and MACs: AES-CTR, the two AEADs and Poly1305 over OpenSSL,
 * Salsa20 over libsodium, and HMAC over detail::hmac. Setup asks the helper for a session key and,
 * for the ciphers, then a nonce; the data methods work from those, and Reset burns them. Ciphers
 * take their buffer by value, transform it in place and return it. AES-CTR keeps its stream
 * position between calls, while the AEADs and Salsa20 start afresh on every call, and Poly1305
 * gives one tag per key.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <stdexcept>

#include <fmt/format.h>

#include "crypto/tools/stdprims/hmac.hpp"
#include "crypto/tools/stdprims/stdprims.hpp"

namespace crypto::tools::stdprims {

namespace errors = foundation::errors;

namespace {

// Both AEAD families here use a 16-byte tag, stored straight behind the ciphertext.
constexpr size_t kTagSize = 16;

// Ciphers are fetched once; an implicit fetch on every init would cost
// more than sealing a short message.
const EVP_CIPHER* fetchCipher(const char* name) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) throw std::runtime_error(fmt::format("OpenSSL has no cipher {}", name));
  return c;
}

const EVP_CIPHER* aesCTR(size_t keySize) {
  // The first call fetches all three sizes, whichever one is asked for, and later calls reuse
  // them. If a fetch throws, its static stays uninitialised and the next call tries again.
  static const EVP_CIPHER* c128 = fetchCipher("AES-128-CTR");
  static const EVP_CIPHER* c192 = fetchCipher("AES-192-CTR");
  static const EVP_CIPHER* c256 = fetchCipher("AES-256-CTR");
  switch (keySize) {
    case 16:
      return c128;
    case 24:
      return c192;
    case 32:
      return c256;
    default:
      // Callers turn a null cipher into an "invalid key size" error.
      return nullptr;
  }
}

const EVP_CIPHER* aesGCM(size_t keySize) {
  static const EVP_CIPHER* c128 = fetchCipher("AES-128-GCM");
  static const EVP_CIPHER* c192 = fetchCipher("AES-192-GCM");
  static const EVP_CIPHER* c256 = fetchCipher("AES-256-GCM");
  switch (keySize) {
    case 16:
      return c128;
    case 24:
      return c192;
    case 32:
      return c256;
    default:
      return nullptr;
  }
}

const EVP_CIPHER* chacha20Poly1305(size_t keySize) {
  static const EVP_CIPHER* c = fetchCipher("ChaCha20-Poly1305");
  return keySize == 32 ? c : nullptr;
}

EVP_MAC* poly1305Mac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (m == nullptr) throw std::runtime_error("OpenSSL has no POLY1305");
    return m;
  }();
  return mac;
}

// update runs an EVP update over n bytes in pieces that fit an int.
template <class F>
bool update(F f, uint8_t* out, const uint8_t* in, size_t n) {
  while (n > 0) {
    // OpenSSL takes lengths as int, which ends at 2^31 - 1, so a size_t length is cut into pieces
    // of at most 2^30 bytes: 2.5 GiB becomes two such pieces and one of 2^29. With n = 0 nothing
    // is called and the result is true, so empty input needs no special case.
    const int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
    int outl = 0;
    if (f(out, &outl, in, chunk) != 1) return false;
    // A null out marks associated data, which produces no output, and must stay null for every
    // piece. Otherwise out moves by chunk, not outl, since these modes give one byte out for each
    // byte in.
    if (out != nullptr) out += chunk;
    in += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

Error notSetUp() { return errors::New("cipher is not set up"); }

}  // namespace

// AesCTR

// An instance dropped without Reset leaves no key behind either.
AesCTR::~AesCTR() {
  Burn(key_);
  Burn(iv_);
}

Error AesCTR::Setup() {
  auto key = Helper()->NewSessionKey();
  if (!key) return key.error();
  key_ = std::move(*key);
  auto iv = Helper()->NewSessionNonce();
  if (!iv) return iv.error();
  iv_ = std::move(*iv);
  // The length of the key picks the AES variant, so a helper set for another key size shows up
  // here as a null cipher.
  const EVP_CIPHER* cipher = aesCTR(key_.size());
  if (cipher == nullptr) return errors::Errorf("invalid key size {}", key_.size());
  // The nonce is the whole initial counter block, so it must be as long as an AES block; OpenSSL
  // gets only a pointer and could not notice a short one.
  if (iv_.size() != 16) return errors::Errorf("invalid nonce size {}", iv_.size());
  if (!stream_) stream_.reset(EVP_CIPHER_CTX_new());
  if (!stream_) throw std::bad_alloc();
  // The context is initialised here and not in Encrypt, so that the key stream runs on from one
  // call to the next.
  if (EVP_EncryptInit_ex2(stream_.get(), cipher, key_.data(), iv_.data(), nullptr) != 1) {
    return ossl::Error("failed to set up AES-CTR");
  }
  return Error();
}

Error AesCTR::Reset() {
  Helper()->Burn({key_, iv_});
  // This also drops the cipher from the context, which is how Encrypt can tell that a new Setup is
  // needed. The context itself is kept for reuse.
  if (stream_) EVP_CIPHER_CTX_reset(stream_.get());
  return Error();
}

Result<Bytes> AesCTR::Encrypt(Bytes data) {
  if (!stream_ || EVP_CIPHER_CTX_get0_cipher(stream_.get()) == nullptr) {
    return errors::Unexpected(notSetUp());
  }
  auto f = [this](uint8_t* out, int* outl, const uint8_t* in, int n) {
    return EVP_EncryptUpdate(stream_.get(), out, outl, in, n);
  };
  if (!update(f, data.data(), data.data(), data.size())) {
    return errors::Unexpected(ossl::Error("failed to encrypt with AES-CTR"));
  }
  return data;
}

// CTR adds the same key stream in both directions. Both also share one position, so decrypting
// what this instance has just encrypted takes a second instance with the same key and nonce.
Result<Bytes> AesCTR::Decrypt(Bytes data) { return Encrypt(std::move(data)); }

// AEAD ciphers

aeadBase::~aeadBase() {
  Burn(key_);
  Burn(nonce_);
}

Error aeadBase::setupWith(const EVP_CIPHER* (*cipherFor)(size_t)) {
  auto key = Helper()->NewSessionKey();
  if (!key) return key.error();
  key_ = std::move(*key);
  auto nonce = Helper()->NewSessionNonce();
  if (!nonce) return nonce.error();
  nonce_ = std::move(*nonce);
  const EVP_CIPHER* cipher = cipherFor(key_.size());
  if (cipher == nullptr) return errors::Errorf("invalid key size {}", key_.size());
  // Sealing and opening hand OpenSSL only a pointer to the nonce and rely on the 12 bytes checked
  // here, the default length for these ciphers.
  if (nonce_.size() != 12) return errors::Errorf("invalid nonce size {}", nonce_.size());
  if (!aead_) aead_.reset(EVP_CIPHER_CTX_new());
  if (!aead_) throw std::bad_alloc();
  // Key and nonce go in together when sealing or opening: one
  // initialisation per letter instead of two.
  cipher_ = cipher;
  return Error();
}

Error aeadBase::Reset() {
  Helper()->Burn({key_, nonce_});
  // Both data methods take a null cipher_ as "not set up", even though the context stays
  // allocated.
  cipher_ = nullptr;
  // Resetting wipes the key schedule held by the cipher context.
  if (aead_) EVP_CIPHER_CTX_reset(aead_.get());
  return Error();
}

Result<Bytes> aeadBase::AuthenticatedEncrypt(Bytes data, ByteView associatedData) {
  EVP_CIPHER_CTX* ctx = aead_.get();
  if (ctx == nullptr || cipher_ == nullptr) return errors::Unexpected(notSetUp());
  // The plain length has to be kept before the buffer grows: 100 bytes become 116, with the tag at
  // offset 100. Room reserved by the caller avoids a reallocation.
  const size_t n = data.size();
  data.resize(n + kTagSize);
  auto f = [ctx](uint8_t* out, int* outl, const uint8_t* in, int len) {
    return EVP_EncryptUpdate(ctx, out, outl, in, len);
  };
  int outl = 0;
  // The order is fixed: key and nonce, associated data, plaintext, final step, and only then can
  // the tag be read.
  if (EVP_EncryptInit_ex2(ctx, cipher_, key_.data(), nonce_.data(), nullptr) != 1 ||
      !update(f, nullptr, associatedData.data(), associatedData.size()) ||
      !update(f, data.data(), data.data(), n) ||
      EVP_EncryptFinal_ex(ctx, data.data() + n, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, data.data() + n) != 1) {
    return errors::Unexpected(ossl::Error("failed to seal"));
  }
  return data;
}

Result<Bytes> aeadBase::AuthenticatedDecrypt(Bytes data, ByteView associatedData) {
  EVP_CIPHER_CTX* ctx = aead_.get();
  if (ctx == nullptr || cipher_ == nullptr) return errors::Unexpected(notSetUp());
  // Input too short to hold a tag gets the same message as a wrong tag, and the check keeps the
  // subtraction below from wrapping. Exactly 16 bytes pass, as sealed empty data.
  if (data.size() < kTagSize) {
    return errors::Unexpected(errors::New("message authentication failed"));
  }
  const size_t n = data.size() - kTagSize;
  auto f = [ctx](uint8_t* out, int* outl, const uint8_t* in, int len) {
    return EVP_DecryptUpdate(ctx, out, outl, in, len);
  };
  int outl = 0;
  if (EVP_DecryptInit_ex2(ctx, cipher_, key_.data(), nonce_.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, data.data() + n) != 1 ||
      !update(f, nullptr, associatedData.data(), associatedData.size()) ||
      !update(f, data.data(), data.data(), n)) {
    return errors::Unexpected(ossl::Error("failed to open"));
  }
  // This is the step that compares the tag. What the updates above wrote into data is still
  // unverified until it succeeds.
  if (EVP_DecryptFinal_ex(ctx, data.data() + n, &outl) != 1) {
    // The bytes were decrypted without being genuine: nobody may see them.
    sodium_memzero(data.data(), data.size());
    ossl::Clear();
    return errors::Unexpected(errors::New("message authentication failed"));
  }
  data.resize(n);
  return data;
}

Error AesGCM::Setup() { return setupWith(aesGCM); }

Error ChaCha20Poly1305::Setup() { return setupWith(chacha20Poly1305); }

// Salsa20

Salsa20::~Salsa20() { sodium_memzero(key_.data(), key_.size()); }

Error Salsa20::Setup() {
  if (Error err = Helper()->FillNewSessionKey(key_)) return err;
  auto nonce = Helper()->NewSessionNonce();
  if (!nonce) return nonce.error();
  nonce_ = std::move(*nonce);
  if (nonce_.size() != crypto_stream_salsa20_NONCEBYTES) {
    return errors::Errorf("invalid nonce size {}", nonce_.size());
  }
  return Error();
}

Error Salsa20::Reset() {
  Helper()->Burn({key_, nonce_});
  return Error();
}

Result<Bytes> Salsa20::Encrypt(Bytes data) {
  // libsodium reads a fixed 8 bytes through the nonce pointer, so a nonce of any other length is
  // refused before the call.
  if (nonce_.size() != crypto_stream_salsa20_NONCEBYTES) return errors::Unexpected(notSetUp());
  // Every call starts at the beginning of the key stream.
  crypto_stream_salsa20_xor(data.data(), data.data(), data.size(), nonce_.data(), key_.data());
  return data;
}

// Since each call restarts the key stream, one instance can decrypt what it encrypted, unlike
// AesCTR.
Result<Bytes> Salsa20::Decrypt(Bytes data) { return Encrypt(std::move(data)); }

// Poly1305

Poly1305::~Poly1305() { sodium_memzero(key_.data(), key_.size()); }

Error Poly1305::Setup() {
  if (Error err = Helper()->FillNewSessionKey(key_)) {
    // A failed Setup also cancels an earlier successful one, so MAC will not run on whatever key_
    // then holds.
    keyIsSetUp_ = false;
    return err;
  }
  keyIsSetUp_ = true;
  return Error();
}

Error Poly1305::Reset() {
  Helper()->Burn({key_});
  keyIsSetUp_ = false;
  // Setup does not touch keyUsed_, so between two tags the order is Reset, then Setup.
  keyUsed_ = false;
  return Error();
}

Result<Bytes> Poly1305::MAC(ByteView data, ByteView associatedData) {
  if (!keyIsSetUp_) return errors::Unexpected(errors::New("key not initialized"));
  if (keyUsed_) return errors::Unexpected(errors::New("key reuse detected"));
  // Marked before OpenSSL is called, so an attempt that fails later uses up the key as well.
  keyUsed_ = true;
  ossl::MacCtx ctx(EVP_MAC_CTX_new(poly1305Mac()));
  if (!ctx) throw std::bad_alloc();
  if (EVP_MAC_init(ctx.get(), key_.data(), key_.size(), nullptr) != 1) {
    return errors::Unexpected(ossl::Error("failed to set up Poly1305 MAC"));
  }
  if (EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) {
    ossl::Clear();
    return errors::Unexpected(errors::New("failed to fully write data to Poly1305 MAC"));
  }
  // The associated data simply continues the message, with no separator or length: "ab" with "c"
  // gives the tag of "abc".
  if (!associatedData.empty() &&
      EVP_MAC_update(ctx.get(), associatedData.data(), associatedData.size()) != 1) {
    ossl::Clear();
    return errors::Unexpected(errors::New("failed to fully write associated data to Poly1305 MAC"));
  }
  Bytes tag(16);
  size_t outl = 0;
  if (EVP_MAC_final(ctx.get(), tag.data(), &outl, tag.size()) != 1 || outl != tag.size()) {
    return errors::Unexpected(ossl::Error("failed to compute Poly1305 MAC"));
  }
  return tag;
}

// HMAC

HMAC::~HMAC() { Burn(key_); }

Error HMAC::Setup() {
  auto key = Helper()->NewSessionKey();
  if (!key) return key.error();
  // The key length is not checked, because HMAC accepts any: long keys are hashed and short ones
  // padded.
  key_ = std::move(*key);
  return Error();
}

Error HMAC::Reset() {
  Helper()->Burn({key_});
  return Error();
}

Result<Bytes> HMAC::MAC(ByteView data, ByteView associatedData) {
  if (HashTool() == nullptr) return errors::Unexpected(errors::New("HMAC has no hash tool"));
  // Each call builds its own HMAC state from key_, so one key can serve many messages, and the tag
  // is as long as the digest of the hash tool.
  detail::hmac mac(*HashTool(), key_);
  mac.Write(data);
  if (!associatedData.empty()) mac.Write(associatedData);
  Bytes out(mac.Size());
  mac.SumTo(out);
  return out;
}

}  // namespace crypto::tools::stdprims
