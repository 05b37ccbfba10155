#include "crypto/tools/stdprims/hmac.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "crypto/tools/stdprims/blake2b.hpp"

namespace crypto::tools::stdprims::detail {

namespace errors = foundation::errors;

namespace {

// BLAKE2b through our own implementation, whose key-block states can be
// settled (see blake2b.hpp): with libsodium's, a prepared pad state saves
// no compression, and the four HMACs of a letter's key stream hash 16
// blocks instead of 12.
class settlingBlake2b final : public hashtools::Hasher {
 public:
  explicit settlingBlake2b(size_t size) : state_(size) {}
  void Write(std::span<const uint8_t> data) override { state_.Update(data); }
  void SumTo(std::span<uint8_t> out) override { state_.Final(out); }
  void Reset() override { state_.Reset(); }
  void CopyFrom(const Hasher& other) override {
    if (typeid(other) != typeid(*this) || other.Size() != Size()) {
      throw std::invalid_argument("hasher of another algorithm");
    }
    state_ = static_cast<const settlingBlake2b&>(other).state_;
  }
  size_t Size() const override { return state_.Size(); }
  size_t BlockSize() const override { return blake2b::kBlockSize; }
  void Settle() { state_.Settle(); }

 private:
  blake2b state_;
};

std::unique_ptr<hashtools::Hasher> newHasher(const hashtools::HashTool& hash) {
  switch (hash.Hash) {
    case hashtools::Algorithm::kBLAKE2b_256:
      return std::make_unique<settlingBlake2b>(32);
    case hashtools::Algorithm::kBLAKE2b_384:
      return std::make_unique<settlingBlake2b>(48);
    case hashtools::Algorithm::kBLAKE2b_512:
      return std::make_unique<settlingBlake2b>(64);
    default:
      return hash.New();
  }
}

// xorAll flips every byte of b with v, eight bytes at a time (a byte loop
// through a vector's elements is not vectorised and costs nearly as much as
// compressing the pad block).
void xorAll(std::span<uint8_t> b, uint8_t v) {
  const uint64_t w = 0x0101010101010101ULL * v;
  uint8_t* p = b.data();
  size_t n = b.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    x ^= w;
    std::memcpy(p, &x, 8);
  }
  for (; n > 0; ++p, --n) *p ^= v;
}

void settle(hashtools::Hasher& h) {
  if (typeid(h) == typeid(settlingBlake2b)) static_cast<settlingBlake2b&>(h).Settle();
}

}  // namespace

hmac::hmac(const hashtools::HashTool& hash, ByteView key)
    : inner_(newHasher(hash)),
      outer_(newHasher(hash)),
      keyedInner_(newHasher(hash)),
      keyedOuter_(newHasher(hash)) {
  pad_.resize(inner_->BlockSize());
  innerSum_.resize(inner_->Size());
  Rekey(key);
}

hmac::~hmac() {
  Burn(pad_);
  Burn(innerSum_);
}

void hmac::Rekey(ByteView key) {
  const size_t block = pad_.size();
  std::fill(pad_.begin(), pad_.end(), 0);
  if (key.size() > block) {
    inner_->Reset();
    inner_->Write(key);
    inner_->SumTo(std::span<uint8_t>(pad_.data(), inner_->Size()));
  } else {
    std::copy(key.begin(), key.end(), pad_.begin());
  }
  xorAll(pad_, 0x36);
  keyedInner_->Reset();
  keyedInner_->Write(pad_);
  settle(*keyedInner_);
  // 0x36 ^ 0x5c turns the inner pad into the outer one.
  xorAll(pad_, 0x36 ^ 0x5c);
  keyedOuter_->Reset();
  keyedOuter_->Write(pad_);
  settle(*keyedOuter_);
  Burn(pad_);
  Reset();
}

void hmac::SumTo(std::span<uint8_t> out) {
  inner_->SumTo(innerSum_);
  outer_->CopyFrom(*keyedOuter_);
  outer_->Write(innerSum_);
  outer_->SumTo(out);
}

void hmac::Clear() {
  Reset();
  outer_->CopyFrom(*keyedOuter_);
  Burn(innerSum_);
}

hkdfStream::hkdfStream(const hashtools::HashTool& hash)
    : extract_(hash, {}), expand_(hash, {}), used_(0) {
  block_.resize(expand_.Size());
  used_ = block_.size();
}

hkdfStream::hkdfStream(const hashtools::HashTool& hash, ByteView salt, ByteView secret,
                       ByteView info)
    : hkdfStream(hash) {
  const ByteView parts[] = {secret};
  Init(salt, parts, info);
}

hkdfStream::~hkdfStream() { Burn(block_); }

void hkdfStream::Init(ByteView salt, std::span<const ByteView> secret, ByteView info) {
  info_.assign(info.begin(), info.end());
  // PRK = HMAC(salt, secret), kept in block_ until the expand key is set.
  extract_.Rekey(salt);
  for (ByteView part : secret) extract_.Write(part);
  extract_.SumTo(block_);
  extract_.Clear();  // no copy of the secret stays behind
  expand_.Rekey(block_);
  Burn(block_);
  used_ = block_.size();
  counter_ = 0;
}

Error hkdfStream::Read(std::span<uint8_t> out) {
  const size_t size = block_.size();
  const size_t left = (block_.size() - used_) + (255 - counter_) * size;
  if (out.size() > left) return errors::New("hkdf: entropy limit reached");
  while (!out.empty()) {
    if (used_ == size) {
      // T(i) = HMAC(PRK, T(i-1) | info | i), with T(0) empty.
      expand_.Reset();
      if (counter_ > 0) expand_.Write(block_);
      expand_.Write(info_);
      const uint8_t i = static_cast<uint8_t>(++counter_);
      expand_.Write(ByteView(&i, 1));
      expand_.SumTo(block_);
      used_ = 0;
    }
    const size_t n = std::min(out.size(), size - used_);
    std::memcpy(out.data(), block_.data() + used_, n);
    used_ += n;
    out = out.subspan(n);
  }
  return Error();
}

}  // namespace crypto::tools::stdprims::detail
