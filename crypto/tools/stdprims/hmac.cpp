#include "crypto/tools/stdprims/hmac.hpp"

#include <algorithm>
#include <cstring>

namespace crypto::tools::stdprims::detail {

namespace errors = foundation::errors;

hmac::hmac(const hashtools::HashTool& hash, ByteView key) : inner_(hash.New()), outer_(hash.New()) {
  const size_t block = inner_->BlockSize();
  Bytes k(block, 0);
  if (key.size() > block) {
    inner_->Write(key);
    inner_->SumTo(std::span<uint8_t>(k.data(), inner_->Size()));
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  ipad_.resize(block);
  opad_.resize(block);
  for (size_t i = 0; i < block; ++i) {
    ipad_[i] = k[i] ^ 0x36;
    opad_[i] = k[i] ^ 0x5c;
  }
  Burn(k);
  innerSum_.resize(inner_->Size());
  Reset();
}

hmac::~hmac() {
  Burn(ipad_);
  Burn(opad_);
  Burn(innerSum_);
}

void hmac::Reset() {
  inner_->Reset();
  inner_->Write(ipad_);
}

void hmac::SumTo(std::span<uint8_t> out) {
  inner_->SumTo(innerSum_);
  outer_->Reset();
  outer_->Write(opad_);
  outer_->Write(innerSum_);
  outer_->SumTo(out);
}

hkdfStream::hkdfStream(const hashtools::HashTool& hash, ByteView salt, ByteView secret,
                       ByteView info)
    : info_(info.begin(), info.end()) {
  hmac extract(hash, salt);
  extract.Write(secret);
  Bytes prk(extract.Size());
  extract.SumTo(prk);
  expand_ = std::make_unique<hmac>(hash, prk);
  Burn(prk);
  block_.resize(expand_->Size());
  used_ = block_.size();
}

hkdfStream::~hkdfStream() { Burn(block_); }

Error hkdfStream::Read(std::span<uint8_t> out) {
  const size_t size = block_.size();
  const size_t left = (block_.size() - used_) + (255 - counter_) * size;
  if (out.size() > left) return errors::New("hkdf: entropy limit reached");
  while (!out.empty()) {
    if (used_ == size) {
      // T(i) = HMAC(PRK, T(i-1) | info | i), with T(0) empty.
      expand_->Reset();
      if (counter_ > 0) expand_->Write(block_);
      expand_->Write(info_);
      const uint8_t i = static_cast<uint8_t>(++counter_);
      expand_->Write(ByteView(&i, 1));
      expand_->SumTo(block_);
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
