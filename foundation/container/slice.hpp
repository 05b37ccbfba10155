// Slice: a read-only view into reference-counted bytes.
//
// Copies of a slice and sub-slices share the same memory; the bytes live as
// long as any slice refers to them. A default-constructed slice is "null"
// (distinct from an empty one, which JSON tells apart as null and "").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::container {

class Slice {
 public:
  Slice() = default;
  // Take over the storage without copying. An empty vector gives an empty,
  // non-null slice.
  Slice(std::vector<uint8_t>&& v);  // NOLINT(google-explicit-constructor)
  Slice(std::string&& s);           // NOLINT(google-explicit-constructor)

  // Copy makes a slice holding a copy of the bytes (non-null, maybe empty).
  static Slice Copy(std::span<const uint8_t> b);
  static Slice Copy(std::string_view s);
  // Borrow views bytes without owning them.
  // REQUIRES: the bytes outlive every slice and container that refers to them.
  static Slice Borrow(std::span<const uint8_t> b);
  // Uninitialized makes a slice of n bytes for the caller to fill through
  // the returned pointer before sharing the slice.
  static Slice Uninitialized(size_t n, uint8_t** out);

  bool IsNull() const { return data_ == nullptr; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::vector<uint8_t> ToVector() const { return {begin(), end()}; }
  std::string ToString() const { return std::string(view()); }

  // Sub returns len bytes from pos, sharing memory.
  // REQUIRES: pos + len <= size().
  Slice Sub(size_t pos, size_t len) const;

  // Content equality (a null and an empty slice compare equal).
  friend bool operator==(const Slice& a, const Slice& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace foundation::container
