// Bloom filters of the filter lists: one per entity type, so that a lookup
// of an entity on no list is answered without the database.
//
// bloomFilter is a blocked filter over byte strings with a fixed 64-bit hash:
// the bits of one value lie in one block of 512 bits, so a test touches one
// cache line. Its serialized form (little-endian):
//
//   "GWBF"        magic
//   01            version
//   u64           number of bits m (a multiple of 512)
//   u32           number of bits set per value k
//   m/64 u64      words of the bit array
//
// A stored form is only taken when its length matches m exactly, so a
// corrupt record can never make us reserve more than it holds.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/database/interface.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::intel::filterlists {

using foundation::Error;
using foundation::Result;

inline constexpr uint64_t domainBfSize = 1000000;
inline constexpr uint64_t asnBfSize = 1000;
inline constexpr uint64_t countryBfSize = 100;
inline constexpr uint64_t ipv4BfSize = 100;
inline constexpr uint64_t ipv6BfSize = 100;
inline constexpr double bfFalsePositiveRate = 0.001;

// Hands out zeroed memory from calloc, whose large blocks are fresh pages
// that are zero already: a filter's pages are touched only once used, which
// keeps the module's start cheap. Value-initialising an element therefore
// leaves it as it is; elements are only ever value-initialised in fresh
// storage here (never after shrinking).
template <class T>
struct zeroedAllocator {
  using value_type = T;
  zeroedAllocator() = default;
  template <class U>
  zeroedAllocator(const zeroedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const zeroedAllocator<U>&) const noexcept {
    return true;
  }
};

class bloomFilter {
 public:
  static constexpr uint8_t kVersion = 1;
  static constexpr size_t kHeaderSize = 4 + 1 + 8 + 4;
  // Upper bound of a stored filter's bits (512 MiB of bits).
  static constexpr uint64_t kMaxBits = uint64_t{1} << 32;
  static constexpr uint32_t kBlockBits = 512;
  static constexpr uint32_t kMaxHashes = 32;
  // Extra room that brings a blocked filter's false-positive rate back to
  // the rate asked for.
  static constexpr double kBlockOverhead = 1.45;

  // An unsized filter: adds nothing and answers "possibly" to every test.
  bloomFilter() = default;
  bloomFilter(const bloomFilter&) = default;
  bloomFilter& operator=(const bloomFilter&) = default;
  // A moved-from filter is unsized.
  bloomFilter(bloomFilter&& o) noexcept { *this = std::move(o); }
  bloomFilter& operator=(bloomFilter&& o) noexcept {
    if (this != &o) {
      m_ = std::exchange(o.m_, 0);
      k_ = std::exchange(o.k_, 0);
      words_ = std::move(o.words_);
      o.words_.clear();
    }
    return *this;
  }
  // A filter for capacity values at fpRate; an error for capacity 0, a rate
  // outside (0, 1) or a failed allocation.
  static Result<bloomFilter> New(uint64_t capacity, double fpRate);

  void Add(std::string_view value);
  bool Test(std::string_view value) const;
  Result<std::vector<uint8_t>> Marshal() const;
  // Replaces the filter with a serialized one; unchanged on error.
  Error Unmarshal(std::span<const uint8_t> data);

  uint64_t Bits() const { return m_; }
  uint32_t Hashes() const { return k_; }

 private:
  uint64_t m_ = 0;
  uint32_t k_ = 0;
  std::vector<uint64_t, zeroedAllocator<uint64_t>> words_;
};

// The fixed hash of the filters (two independent 64-bit halves are derived
// from it for double hashing).
uint64_t bloomHash(std::string_view value);

// The five filters of the entity types, under one lock.
class scopedBloom {
 public:
  scopedBloom() = default;
  scopedBloom(const scopedBloom&) = delete;
  scopedBloom& operator=(const scopedBloom&) = delete;

  // Five new, empty filters of the fixed capacities.
  static Result<std::unique_ptr<scopedBloom>> create();

  // The filter of a type (any letter case). REQUIRES: rw held.
  Result<bloomFilter*> getBloomForType(std::string_view entityType);
  void add(std::string_view entityType, std::string_view value);
  bool test(std::string_view entityType, std::string_view value);
  // Through db, into/from the five "bloom/" records of the cache.
  Error loadFromCache(foundation::database::Interface& db);
  Error saveToCache(foundation::database::Interface& db);
  // Takes over the other set's filters; the other set is left unsized.
  void replaceWith(scopedBloom& other);

  mutable std::shared_mutex rw;
  bloomFilter domain, asn, country, ipv4, ipv6;
};

// newScopedBloom: create(); invalid parameters end the program.
Result<std::unique_ptr<scopedBloom>> newScopedBloom();

}  // namespace firewall::intel::filterlists
