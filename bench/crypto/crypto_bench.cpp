// Per 64 KiB message: Setup, seal and Reset of our AEAD tools against the
// same OpenSSL calls made directly, and our BLAKE2b-256 hasher against
// libsodium, each pair timed in turn (counter "ratio" = ours / direct).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>

#include "bench/in_turn.hpp"
#include "crypto/hashtools/hashtools.hpp"
#include "crypto/tools/all/all.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace tools = crypto::tools;
namespace hashtools = crypto::hashtools;
using tools::Bytes;

namespace {

constexpr size_t kMessage = 64 << 10;
constexpr size_t kTag = 16;

// The direct calls: key, then nonce, associated data, data in place, tag,
// and a reset that wipes the key schedule, as the tool does per letter.
class directAEAD {
 public:
  explicit directAEAD(const char* cipher)
      : cipher_(EVP_CIPHER_fetch(nullptr, cipher, nullptr)), ctx_(EVP_CIPHER_CTX_new()) {}
  ~directAEAD() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  std::string Seal(const uint8_t* key, const uint8_t* nonce, Bytes& buf, size_t n,
                   const Bytes& ad) {
    int outl = 0;
    if (EVP_EncryptInit_ex2(ctx_, cipher_, key, nullptr, nullptr) != 1 ||
        EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx_, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1 ||
        EVP_EncryptUpdate(ctx_, buf.data(), &outl, buf.data(), static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx_, buf.data() + n, &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, buf.data() + n) != 1) {
      return "direct seal failed";
    }
    EVP_CIPHER_CTX_reset(ctx_);
    return "";
  }

 private:
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
};

void sealInTurn(benchmark::State& state, const char* tool, const char* cipher, size_t keySize,
                size_t nonceSize) {
  tools::all::InitComponent();
  Bytes keyAndNonce(keySize + nonceSize);
  for (size_t i = 0; i < keyAndNonce.size(); ++i) keyAndNonce[i] = static_cast<uint8_t>(i * 7);
  const Bytes ad(20, 0xAD);

  // Ours, through a helper whose key stream hands out the same key and
  // nonce for every letter.
  auto in = tools::testing::NewInstance(tool);
  size_t pos = 0;
  in.helper->keyStream = [&](std::span<uint8_t> out) {
    std::copy_n(keyAndNonce.begin() + static_cast<long>(pos), out.size(), out.begin());
    pos = (pos + out.size()) % keyAndNonce.size();
    return foundation::Error();
  };
  Bytes ours(kMessage, 0x11);
  ours.reserve(kMessage + kTag);

  directAEAD direct(cipher);
  Bytes theirs(kMessage + kTag, 0x11);

  bench::TimeInTurn<std::micro>(
      state, "ours_us",
      [&]() -> std::string {
        if (in->Setup()) return "setup failed";
        auto sealed = in->AuthenticatedEncrypt(std::move(ours), ad);
        if (!sealed) return sealed.error().Message();
        ours = std::move(*sealed);
        benchmark::DoNotOptimize(ours.data());
        ours.resize(kMessage);
        if (in->Reset()) return "reset failed";
        return "";
      },
      "openssl_us",
      [&]() {
        std::string err =
            direct.Seal(keyAndNonce.data(), keyAndNonce.data() + keySize, theirs, kMessage, ad);
        benchmark::DoNotOptimize(theirs.data());
        return err;
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void BM_ChaCha20Poly1305Seal64K(benchmark::State& state) {
  sealInTurn(state, "CHACHA20-POLY1305", "ChaCha20-Poly1305", 32, 12);
}
BENCHMARK(BM_ChaCha20Poly1305Seal64K)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AES256GCMSeal64K(benchmark::State& state) {
  sealInTurn(state, "AES256-GCM", "AES-256-GCM", 32, 12);
}
BENCHMARK(BM_AES256GCMSeal64K)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BLAKE2b256Hash64K(benchmark::State& state) {
  hashtools::InitComponent();
  const Bytes data(kMessage, 0x5C);
  auto ours = (*hashtools::Get("BLAKE2b-256"))->New();
  std::array<uint8_t, 32> oursSum{}, theirsSum{};
  bench::TimeInTurn<std::micro>(
      state, "ours_us",
      [&] {
        ours->Reset();
        ours->Write(data);
        ours->SumTo(oursSum);
        benchmark::DoNotOptimize(oursSum.data());
        return std::string();
      },
      "sodium_us",
      [&] {
        crypto_generichash_blake2b_state st;
        crypto_generichash_blake2b_init(&st, nullptr, 0, theirsSum.size());
        crypto_generichash_blake2b_update(&st, data.data(), data.size());
        crypto_generichash_blake2b_final(&st, theirsSum.data(), theirsSum.size());
        benchmark::DoNotOptimize(theirsSum.data());
        return oursSum == theirsSum ? std::string() : "digests differ";
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}
BENCHMARK(BM_BLAKE2b256Hash64K)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
