#include "foundation/rng/fortuna.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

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

}  // namespace

struct Generator::Cipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx != nullptr && aesCTR() != nullptr &&
            EVP_EncryptInit_ex(ctx, aesCTR(), nullptr, nullptr, nullptr) == 1;
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
};

Generator::Generator() : cipher_(std::make_unique<Cipher>()) {}

Generator::~Generator() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(counter_, sizeof counter_);
}

Result<std::unique_ptr<Generator>> Generator::NewWithSeed(std::string_view cipher,
                                                          std::span<const uint8_t> seed) {
  // Serpent is not available in our crypto library; AES is the only cipher.
  if (cipher != "aes") {
    return errors::Unexpected(errors::Errorf("unknown or unsupported cipher: {}", cipher));
  }
  std::unique_ptr<Generator> g(new Generator());
  if (!g->cipher_->ok) {
    return errors::Unexpected(errors::New("rng: could not set up AES-256-CTR"));
  }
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
  EVP_CIPHER_CTX* ctx = cipher_->ctx;
  // CTR mode over zeros gives E_K(C), E_K(C+1), ... directly.
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_, counter_);
  size_t whole = out.size() / kBlockSize * kBlockSize;
  int outl = 0;
  if (whole > 0) {
    std::memset(out.data(), 0, whole);
    EVP_EncryptUpdate(ctx, out.data(), &outl, out.data(), static_cast<int>(whole));
  }
  // The tail block and the two key blocks: the rest of the tail block is
  // discarded, so the new key starts on a block boundary.
  size_t tail = out.size() - whole;
  uint8_t extra[kBlockSize + kKeySize] = {};
  uint8_t* keyBlocks = extra + (tail > 0 ? kBlockSize : 0);
  size_t extraLen = (tail > 0 ? kBlockSize : 0) + kKeySize;
  EVP_EncryptUpdate(ctx, extra, &outl, extra, static_cast<int>(extraLen));
  if (tail > 0) std::memcpy(out.data() + whole, extra, tail);
  std::memcpy(key_, keyBlocks, kKeySize);
  OPENSSL_cleanse(extra, sizeof extra);
  addToCounter(extraLen / kBlockSize + whole / kBlockSize);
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
