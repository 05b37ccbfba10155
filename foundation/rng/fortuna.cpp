#include "foundation/rng/fortuna.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gcrypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace foundation::rng {

namespace {

// Fetched once: the implicit fetch behind EVP_aes_256_ctr() costs more than
// the key schedule on every request.
const EVP_CIPHER* aesCTR() {
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return c;
}

// libgcrypt must be told once that the process is done setting it up.
bool gcryptReady() {
  static const bool ok = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    // Someone else in the process may have set it up already.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  return ok;
}

}  // namespace

// CTR mode of a 128-bit block cipher with a 256-bit key: Keystream turns
// buf (all zeros) into E_K(C), E_K(C+1), ... with C counted big-endian.
struct Generator::Cipher {
  virtual ~Cipher() = default;
  virtual bool Keystream(const uint8_t* key, const uint8_t* counter, uint8_t* buf, size_t len) = 0;
};

namespace {

class AESCipher final : public Generator::Cipher {
 public:
  AESCipher()
      : ctx_(EVP_CIPHER_CTX_new()),
        ok_(ctx_ != nullptr && aesCTR() != nullptr &&
            EVP_EncryptInit_ex(ctx_, aesCTR(), nullptr, nullptr, nullptr) == 1) {}
  ~AESCipher() override { EVP_CIPHER_CTX_free(ctx_); }
  bool ok() const { return ok_; }
  bool Keystream(const uint8_t* key, const uint8_t* counter, uint8_t* buf, size_t len) override {
    int outl = 0;
    return EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key, counter) == 1 &&
           EVP_EncryptUpdate(ctx_, buf, &outl, buf, static_cast<int>(len)) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  bool ok_;
};

class SerpentCipher final : public Generator::Cipher {
 public:
  SerpentCipher() {
    ok_ = gcryptReady() &&
          gcry_cipher_open(&h_, GCRY_CIPHER_SERPENT256, GCRY_CIPHER_MODE_CTR, 0) == 0;
  }
  ~SerpentCipher() override {
    if (ok_) gcry_cipher_close(h_);
  }
  bool ok() const { return ok_; }
  bool Keystream(const uint8_t* key, const uint8_t* counter, uint8_t* buf, size_t len) override {
    return gcry_cipher_setkey(h_, key, Generator::kKeySize) == 0 &&
           gcry_cipher_setctr(h_, counter, Generator::kBlockSize) == 0 &&
           gcry_cipher_encrypt(h_, buf, len, nullptr, 0) == 0;
  }

 private:
  gcry_cipher_hd_t h_ = nullptr;
  bool ok_ = false;
};

Result<std::unique_ptr<Generator::Cipher>> newCipher(std::string_view cipher) {
  if (cipher == "aes") {
    auto c = std::make_unique<AESCipher>();
    if (!c->ok()) return errors::Unexpected(errors::New("rng: could not set up AES-256-CTR"));
    return std::unique_ptr<Generator::Cipher>(std::move(c));
  }
  if (cipher == "serpent") {
    auto c = std::make_unique<SerpentCipher>();
    if (!c->ok()) return errors::Unexpected(errors::New("rng: could not set up Serpent-256-CTR"));
    return std::unique_ptr<Generator::Cipher>(std::move(c));
  }
  return errors::Unexpected(errors::Errorf("unknown or unsupported cipher: {}", cipher));
}

}  // namespace

Result<std::array<uint8_t, Generator::kBlockSize>> detail::EncryptBlock(
    std::string_view cipher, std::span<const uint8_t, Generator::kKeySize> key,
    std::span<const uint8_t, Generator::kBlockSize> block) {
  auto c = newCipher(cipher);
  if (!c) return errors::Unexpected(c.error());
  // The first keystream block is E_K(counter).
  std::array<uint8_t, Generator::kBlockSize> out{};
  if (!(*c)->Keystream(key.data(), block.data(), out.data(), out.size())) {
    return errors::Unexpected(errors::New("rng: cipher failed"));
  }
  return out;
}

Generator::Generator() = default;

Generator::~Generator() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(counter_, sizeof counter_);
}

Result<std::unique_ptr<Generator>> Generator::NewWithSeed(std::string_view cipher,
                                                          std::span<const uint8_t> seed) {
  auto c = newCipher(cipher);
  if (!c) return errors::Unexpected(c.error());
  std::unique_ptr<Generator> g(new Generator());
  g->cipher_ = std::move(*c);
  g->Reseed(seed);
  return g;
}

Result<std::unique_ptr<Generator>> Generator::New(std::string_view cipher) {
  uint8_t seed[64] = {};
  auto got = ReadOSEntropy(std::span(seed, 32));
  if (!got) return errors::Unexpected(errors::Wrap(got.error(), "could not read entropy from os"));
  if (*got != 32) {
    return errors::Unexpected(errors::Errorf(
        "could not read enough entropy from os: got only {} bytes instead of {}", *got, 32));
  }
  // System data adds nothing secret but separates processes started with
  // the same operating system state (clones, snapshots).
  int64_t wall = std::chrono::system_clock::now().time_since_epoch().count();
  int64_t mono = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t pid = ::getpid();
  std::memcpy(seed + 32, &wall, 8);
  std::memcpy(seed + 40, &mono, 8);
  std::memcpy(seed + 48, &pid, 8);
  char host[8] = {};
  (void)::gethostname(host, sizeof host);
  std::memcpy(seed + 56, host, 8);
  auto g = NewWithSeed(cipher, seed);
  OPENSSL_cleanse(seed, sizeof seed);
  return g;
}

void Generator::Reseed(std::span<const uint8_t> seed) {
  // SHAd-256: SHA-256 over a zero block and the message, hashed again.
  static const uint8_t zeros[64] = {};
  uint8_t inner[32];
  unsigned int len = 0;
  EVP_MD_CTX* h = EVP_MD_CTX_new();
  EVP_DigestInit_ex(h, EVP_sha256(), nullptr);
  EVP_DigestUpdate(h, zeros, sizeof zeros);
  EVP_DigestUpdate(h, key_, sizeof key_);
  EVP_DigestUpdate(h, seed.data(), seed.size());
  EVP_DigestFinal_ex(h, inner, &len);
  EVP_DigestInit_ex(h, EVP_sha256(), nullptr);
  EVP_DigestUpdate(h, inner, sizeof inner);
  EVP_DigestFinal_ex(h, key_, &len);
  EVP_MD_CTX_free(h);
  OPENSSL_cleanse(inner, sizeof inner);
  addToCounter(1);
}

void Generator::addToCounter(uint64_t n) {
  for (int i = kBlockSize - 1; i >= 0 && n != 0; --i) {
    uint64_t sum = uint64_t{counter_[i]} + (n & 0xff);
    counter_[i] = static_cast<uint8_t>(sum);
    n = (n >> 8) + (sum >> 8);
  }
}

void Generator::Read(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min(out.size(), kMaxRequest);
    readChunk(out.first(n));
    out = out.subspan(n);
  }
}

void Generator::readChunk(std::span<uint8_t> out) {
  // CTR mode over zeros gives E_K(C), E_K(C+1), ... directly. The tail
  // block and the two key blocks follow: the rest of the tail block is
  // discarded, so the new key starts on a block boundary.
  size_t whole = out.size() / kBlockSize * kBlockSize;
  size_t tail = out.size() - whole;
  size_t extraLen = (tail > 0 ? kBlockSize : 0) + kKeySize;
  uint8_t extra[kBlockSize + kKeySize] = {};
  uint8_t* keyBlocks = extra + (tail > 0 ? kBlockSize : 0);
  uint8_t counter[kBlockSize];
  std::memcpy(counter, counter_, sizeof counter);
  std::memset(out.data(), 0, whole);
  bool ok = whole == 0 || cipher_->Keystream(key_, counter, out.data(), whole);
  if (ok) {
    // Continue the count past the whole blocks.
    std::memcpy(counter_, counter, sizeof counter);
    addToCounter(whole / kBlockSize);
    ok = cipher_->Keystream(key_, counter_, extra, extraLen);
  }
  // The ciphers fail only on misuse; never hand out predictable bytes.
  if (!ok) std::abort();
  if (tail > 0) std::memcpy(out.data() + whole, extra, tail);
  std::memcpy(key_, keyBlocks, kKeySize);
  OPENSSL_cleanse(extra, sizeof extra);
  addToCounter(extraLen / kBlockSize);
}

Result<size_t> ReadOSEntropy(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Unexpected(errors::New(std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace foundation::rng
