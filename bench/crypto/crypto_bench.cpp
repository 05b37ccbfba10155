// Per 64 KiB message: Setup, seal and Reset of our AEAD tools against the
// same OpenSSL calls made directly, and our BLAKE2b-256 hasher against
// libsodium; per 1 KiB and 64 KiB message: sealing and opening a letter
// through two ends of a "w1" wire session against a bare ChaCha20-Poly1305
// seal and open. Each pair is timed in turn (counter "ratio" = ours /
// direct).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>

#include "bench/in_turn.hpp"
#include "crypto/hashtools/hashtools.hpp"
#include "crypto/session.hpp"
#include "crypto/testing/testing.hpp"
#include "crypto/tools/all/all.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace tools = crypto::tools;
namespace hashtools = crypto::hashtools;
using crypto::Letter;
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

// The bare AEAD: a fresh key and nonce per message, sealed in place, then
// opened in place with the tag checked.
std::string rawSealOpen(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const uint8_t* key,
                        const uint8_t* nonce, const Bytes& ad, Bytes& buf, size_t n) {
  int outl = 0;
  if (EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1 ||
      EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(ctx, buf.data() + n, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, buf.data() + n) != 1) {
    return "raw seal failed";
  }
  if (EVP_DecryptInit_ex2(ctx, cipher, key, nonce, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, buf.data() + n) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1 ||
      EVP_DecryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(n)) != 1 ||
      EVP_DecryptFinal_ex(ctx, buf.data() + n, &outl) != 1) {
    return "raw open failed";
  }
  return "";
}

// The key stream of one later w1 letter at one end: HKDF over BLAKE2b-256
// keyed with a 4-byte nonce and a 32-byte carry-over, then 32 + 32 + 12
// bytes (carry-over, cipher key, cipher nonce), against the 16 BLAKE2b
// blocks those four HMACs hash with unprepared pad blocks, as 8 bare
// two-block libsodium hashes (with the pad blocks compressed once per key,
// the HMACs hash 12).
void BM_W1LetterKeys(benchmark::State& state) {
  tools::all::InitComponent();
  auto in = tools::testing::NewInstance("HKDF", "BLAKE2b-256");
  const Bytes nonce(4, 1), carry(32, 2);
  const std::vector<tools::ByteView> material{carry};
  Bytes next(32), key(32), iv(12);
  const Bytes block(160, 3);
  std::array<uint8_t, 32> sum{};
  bench::TimeInTurn<std::micro>(
      state, "hkdf_us",
      [&]() -> std::string {
        if (in->InitKeyDerivation(nonce, material) || in->DeriveKeyWriteTo(next) ||
            in->DeriveKeyWriteTo(key) || in->DeriveKeyWriteTo(iv)) {
          return "key derivation failed";
        }
        benchmark::DoNotOptimize(iv.data());
        return "";
      },
      "blake2b_us",
      [&] {
        for (int i = 0; i < 8; ++i) {
          crypto_generichash_blake2b(sum.data(), sum.size(), block.data(), block.size(), nullptr,
                                     0);
        }
        benchmark::DoNotOptimize(sum.data());
        return std::string();
      });
}
BENCHMARK(BM_W1LetterKeys)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Two ends of a "w1" wire session past their handshake.
struct wirePair {
  std::unique_ptr<crypto::Session> a, b;
  std::string err;
};

wirePair connect() {
  namespace testing_ = crypto::testing;
  wirePair p;
  auto key = testing_::NewKeyPair("ECDH-X25519", "srv");
  testing_::MapStore server, client;
  server.Add(key);
  client.Add(key);
  crypto::Envelope e;
  e.Version = 1;
  e.SuiteID = "w1";
  e.Recipients.push_back(testing_::Ref("srv", "ECDH-X25519"));
  auto a = e.WireCorrespondence(&client);
  if (!a) return {nullptr, nullptr, a.error().Message()};
  p.a = std::move(*a);
  const Bytes hello = {'h', 'i'};
  auto l1 = p.a->Close(hello);
  if (!l1) return {nullptr, nullptr, l1.error().Message()};
  auto b = l1->WireCorrespondence(&server);
  if (!b) return {nullptr, nullptr, b.error().Message()};
  p.b = std::move(*b);
  // The handshake: the first letter, the answer, the letter applying keys.
  if (auto got = p.b->Open(*l1); !got) return {nullptr, nullptr, got.error().Message()};
  auto l2 = p.b->Close(hello);
  if (!l2) return {nullptr, nullptr, l2.error().Message()};
  if (auto got = p.a->Open(*l2); !got) return {nullptr, nullptr, got.error().Message()};
  auto l3 = p.a->Close(hello);
  if (!l3) return {nullptr, nullptr, l3.error().Message()};
  if (auto got = p.b->Open(*l3); !got) return {nullptr, nullptr, got.error().Message()};
  return p;
}

void wireInTurn(benchmark::State& state) {
  crypto::InitComponent();
  const size_t n = static_cast<size_t>(state.range(0));
  wirePair p = connect();
  if (!p.err.empty()) {
    state.SkipWithError(p.err.c_str());
    return;
  }
  // One buffer goes round: sealed into the letter, opened in place.
  Bytes message(n, 0x42);
  Bytes keyAndNonce(32 + 12);
  for (size_t i = 0; i < keyAndNonce.size(); ++i) keyAndNonce[i] = static_cast<uint8_t>(i * 5);
  const Bytes ad(12, 0xAD);  // about what a later wire letter binds
  Bytes raw(n + kTag, 0x42);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bench::TimeInTurn<std::micro>(
      state, "w1_us",
      [&]() -> std::string {
        auto l = p.a->Close(std::move(message));
        if (!l) return l.error().Message();
        auto got = p.b->Open(std::move(*l));
        if (!got) return got.error().Message();
        benchmark::DoNotOptimize(got->data());
        message = std::move(*got);
        return message.size() == n ? "" : "wrong size";
      },
      "raw_us",
      [&] {
        std::string err =
            rawSealOpen(ctx, cipher, keyAndNonce.data(), keyAndNonce.data() + 32, ad, raw, n);
        benchmark::DoNotOptimize(raw.data());
        return err;
      });
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(wireInTurn)
    ->Name("BM_W1SealOpen")
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
