#include "foundation/container/slice.hpp"

#include <cstring>

namespace foundation::container {
namespace {

// Non-null address for empty slices.
const uint8_t kEmpty[1] = {0};

// Small copies (varints, short headers) are carved from a per-thread chunk,
// so that building a message does not allocate for every number. A chunk
// lives while any slice in it does.
constexpr size_t kSmallCopy = 16;
constexpr size_t kChunkSize = 512;

struct SmallArena {
  std::shared_ptr<uint8_t[]> chunk;
  size_t used = kChunkSize;
};

thread_local SmallArena smallArena;

}  // namespace

Slice::Slice(std::vector<uint8_t>&& v) {
  if (v.empty()) {
    data_ = kEmpty;
    return;
  }
  auto owned = std::make_shared<std::vector<uint8_t>>(std::move(v));
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

Slice::Slice(std::string&& s) {
  if (s.empty()) {
    data_ = kEmpty;
    return;
  }
  auto owned = std::make_shared<std::string>(std::move(s));
  data_ = reinterpret_cast<const uint8_t*>(owned->data());
  size_ = owned->size();
  owner_ = std::move(owned);
}

Slice Slice::Uninitialized(size_t n, uint8_t** out) {
  Slice s;
  if (n == 0) {
    s.data_ = kEmpty;
    *out = nullptr;
    return s;
  }
  // One allocation for the count and the bytes.
  std::shared_ptr<uint8_t[]> buf = std::make_shared_for_overwrite<uint8_t[]>(n);
  *out = buf.get();
  s.data_ = buf.get();
  s.size_ = n;
  s.owner_ = std::move(buf);
  return s;
}

Slice Slice::Copy(std::span<const uint8_t> b) {
  if (!b.empty() && b.size() <= kSmallCopy) {
    SmallArena& a = smallArena;
    if (a.used + b.size() > kChunkSize) {
      a.chunk = std::make_shared_for_overwrite<uint8_t[]>(kChunkSize);
      a.used = 0;
    }
    Slice s;
    uint8_t* dst = a.chunk.get() + a.used;
    std::memcpy(dst, b.data(), b.size());
    a.used += b.size();
    s.owner_ = a.chunk;
    s.data_ = dst;
    s.size_ = b.size();
    return s;
  }
  uint8_t* dst = nullptr;
  Slice s = Uninitialized(b.size(), &dst);
  if (!b.empty()) std::memcpy(dst, b.data(), b.size());
  return s;
}

Slice Slice::Copy(std::string_view s) {
  return Copy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Slice Slice::Borrow(std::span<const uint8_t> b) {
  Slice s;
  s.data_ = b.data() ? b.data() : kEmpty;
  s.size_ = b.size();
  return s;
}

Slice Slice::Sub(size_t pos, size_t len) const {
  Slice s;
  s.owner_ = owner_;
  s.data_ = data_ ? data_ + pos : nullptr;
  s.size_ = len;
  return s;
}

}  // namespace foundation::container
