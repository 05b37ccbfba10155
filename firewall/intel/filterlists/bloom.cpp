/*
 * Keeps five Bloom filters, one per entity type, that tell quickly whether a value can be on a
 * filter list at all; false is definite for added values' absence, while true still needs the
 * database. A value is hashed to one block and a few bits in it, and Add and Test must derive
 * those the same way. scopedBloom picks the filter by type name and guards the set with one
 * reader-writer lock. For the cache, a filter is marshalled to bytes, hex encoded and put in a
 * record, and loading reverses those steps.
 */
#include "firewall/intel/filterlists/bloom.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "firewall/intel/filterlists/records.hpp"
#include "foundation/log/log.hpp"

namespace firewall::intel::filterlists {

namespace errors = foundation::errors;
namespace log = foundation::log;

namespace {

// Four bytes without a terminating null, so they are compared by length and not as a C string.
constexpr uint8_t kMagic[4] = {'G', 'W', 'B', 'F'};
// These multipliers shape the hash, and saved filters hold bits placed by it. Changing one would
// make values in a saved filter test as absent. They are odd, which keeps a multiplication modulo
// 2^64 reversible.
constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMul2 = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t kMul3 = 0x94D049BB133111EBull;

// Reads eight bytes as little-endian on any host, so hashes and saved filters agree between
// machines. The memcpy allows an unaligned p, such as the bit count at offset 5 of the header.
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

void put64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, 8);
}

// Each step can be reversed, so two different inputs cannot give the same output; the shifts and
// multiplications spread a change in one input bit over the word.
uint64_t fmix(uint64_t h) {
  h ^= h >> 30;
  h *= kMul2;
  h ^= h >> 27;
  h *= kMul3;
  h ^= h >> 31;
  return h;
}

// Maps x onto [0, n) without a division.
uint64_t reduce(uint64_t x, uint64_t n) {
  // Takes the high half of the 128-bit product, which is below n because x is below 2^64. With n =
  // 4, x = 2^63 gives 2. The high bits of x decide the result.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}

}  // namespace

uint64_t bloomHash(std::string_view value) {
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  size_t n = value.size();
  // The length goes into the start value because the tail is padded with zeros: without it, "a"
  // and "a" followed by a null byte would hash alike.
  uint64_t h = kMul1 ^ (n * kMul3);
  while (n >= 8) {
    h = std::rotl(h ^ (load64(p) * kMul2), 29) * kMul1;
    p += 8;
    n -= 8;
  }
  // The remaining one to seven bytes are copied into a zeroed word, so nothing is read past the
  // end of value. Eleven bytes make one full word and a tail of three.
  if (n > 0) {
    uint8_t tail[8] = {};
    std::memcpy(tail, p, n);
    h = std::rotl(h ^ (load64(tail) * kMul2), 29) * kMul1;
  }
  return fmix(h);
}

Result<bloomFilter> bloomFilter::New(uint64_t capacity, double fpRate) {
  // Written as a negated range so that a NaN rate is rejected as well, since comparisons with NaN
  // are false.
  if (capacity == 0 || !(fpRate > 0 && fpRate < 1)) {
    return errors::Unexpected(errors::New("invalid bloom filter parameters"));
  }
  const double ln2 = std::log(2.0);
  // The classic size, plus what keeping each value's bits in one block
  // costs in false positives.
  double bits = std::ceil(-static_cast<double>(capacity) * std::log(fpRate) / (ln2 * ln2) *
                          kBlockOverhead);
  // Checked while still a double, because converting a value too large for uint64_t is undefined.
  if (bits > static_cast<double>(kMaxBits)) {
    return errors::Unexpected(errors::New("invalid bloom filter parameters"));
  }
  bloomFilter f;
  // Rounds up to whole blocks: 9586 bits become 19 blocks, or 9728 bits.
  f.m_ = (static_cast<uint64_t>(bits) + kBlockBits - 1) / kBlockBits * kBlockBits;
  // A rate of 0.01 gives 6.64, rounded to 7 hashes. A rate of 0.9 would round to 0, and a filter
  // without hashes would answer true to everything, hence the lower limit of 1.
  f.k_ = static_cast<uint32_t>(std::clamp(
      std::round(-std::log(fpRate) / ln2), 1.0, static_cast<double>(kMaxHashes)));
  try {
    f.words_.resize(f.m_ / 64);
  } catch (const std::bad_alloc&) {
    return errors::Unexpected(errors::New("failed to allocate bloom filter: out of memory"));
  }
  return f;
}

// Every value sets and tests its k bits inside one block of 512 bits (one
// cache line), chosen by the hash's first half; the second half places the
// bits in the block by double hashing.
void bloomFilter::Add(std::string_view value) {
  // A filter without bits has no block to write to. Test answers true for such a filter, so the
  // skipped value is not reported as absent.
  if (m_ == 0) return;
  const uint64_t h = bloomHash(value);
  uint64_t* block = words_.data() + reduce(h, m_ / kBlockBits) * (kBlockBits / 64);
  const uint64_t h2 = fmix(h ^ kMul1);
  // The step b is made odd, so it shares no factor with 512 and the positions do not repeat within
  // 512 steps. With a = 510 and b = 3 the bits are 510, 1 and 4; bit 510 is bit 62 of word 7.
  uint32_t a = static_cast<uint32_t>(h2), b = static_cast<uint32_t>(h2 >> 32) | 1;
  for (uint32_t i = 0; i < k_; ++i, a += b) {
    const uint32_t bit = a & (kBlockBits - 1);
    block[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

bool bloomFilter::Test(std::string_view value) const {
  if (m_ == 0) return true;
  const uint64_t h = bloomHash(value);
  const uint64_t* block = words_.data() + reduce(h, m_ / kBlockBits) * (kBlockBits / 64);
  const uint64_t h2 = fmix(h ^ kMul1);
  uint32_t a = static_cast<uint32_t>(h2), b = static_cast<uint32_t>(h2 >> 32) | 1;
  for (uint32_t i = 0; i < k_; ++i, a += b) {
    const uint32_t bit = a & (kBlockBits - 1);
    // One clear bit proves that the value was not added, since Add would have set it.
    if ((block[bit >> 6] & (uint64_t{1} << (bit & 63))) == 0) return false;
  }
  return true;
}

// The layout is magic, one version byte, the bit count in 8 bytes from offset 5, the hash count in
// 4 bytes from offset 13, then the words, with numbers in little-endian order. Unmarshal reads the
// same offsets, so both must change together.
Result<std::vector<uint8_t>> bloomFilter::Marshal() const {
  std::vector<uint8_t> out;
  try {
    out.resize(kHeaderSize + words_.size() * 8);
  } catch (const std::bad_alloc&) {
    return errors::Unexpected(errors::New("failed to serialize bloom filter: out of memory"));
  }
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kVersion;
  put64(out.data() + 5, m_);
  uint32_t k = k_;
  for (int i = 0; i < 4; ++i) out[13 + i] = static_cast<uint8_t>(k >> (8 * i));
  for (size_t i = 0; i < words_.size(); ++i) put64(out.data() + kHeaderSize + i * 8, words_[i]);
  return out;
}

// The words are read into a separate vector and the members assigned last, so on an error the
// filter keeps its earlier contents.
Error bloomFilter::Unmarshal(std::span<const uint8_t> data) {
  if (data.size() < kHeaderSize || std::memcmp(data.data(), kMagic, 4) != 0) {
    return errors::New("invalid bloom filter: bad magic");
  }
  if (data[4] != kVersion) return errors::Errorf("invalid bloom filter: version {}", data[4]);
  const uint64_t m = load64(data.data() + 5);
  uint32_t k = 0;
  for (int i = 0; i < 4; ++i) k |= static_cast<uint32_t>(data[13 + i]) << (8 * i);
  // A whole number of blocks guarantees that any block index from reduce lies fully inside the
  // words.
  if (m == 0 || m > kMaxBits || m % kBlockBits != 0 || k == 0 || k > kMaxHashes) {
    return errors::New("invalid bloom filter: bad parameters");
  }
  const uint64_t words = m / 64;
  // Requires the exact length before allocating, so a header cannot ask for more memory than the
  // data backs up. The subtraction cannot wrap, as the size was compared with the header above.
  if (data.size() - kHeaderSize != words * 8) {
    return errors::Errorf("invalid bloom filter: {} bytes of bits for {} bits",
                          data.size() - kHeaderSize, m);
  }
  std::vector<uint64_t, zeroedAllocator<uint64_t>> w;
  try {
    w.resize(words);
  } catch (const std::bad_alloc&) {
    return errors::New("invalid bloom filter: out of memory");
  }
  for (uint64_t i = 0; i < words; ++i) w[i] = load64(data.data() + kHeaderSize + i * 8);
  m_ = m;
  k_ = k;
  words_ = std::move(w);
  return {};
}

// scopedBloom

Result<std::unique_ptr<scopedBloom>> scopedBloom::create() {
  std::unique_ptr<scopedBloom> s(new (std::nothrow) scopedBloom());
  if (!s) return errors::Unexpected(errors::New("failed to allocate bloom filters: out of memory"));
  struct Def {
    bloomFilter* f;
    uint64_t capacity;
  };
  for (Def d : {Def{&s->domain, domainBfSize}, Def{&s->asn, asnBfSize},
                Def{&s->country, countryBfSize}, Def{&s->ipv4, ipv4BfSize},
                Def{&s->ipv6, ipv6BfSize}}) {
    // The first failure ends the loop, and the unique_ptr frees the filters built so far.
    auto f = bloomFilter::New(d.capacity, bfFalsePositiveRate);
    if (!f) return errors::Unexpected(f.error());
    *d.f = std::move(*f);
  }
  return s;
}

Result<std::unique_ptr<scopedBloom>> newScopedBloom() {
  auto s = scopedBloom::create();
  // Sizes and rate are fixed in the code, so bad parameters are a programming error and abort,
  // while lack of memory goes back to the caller. The case is told by its message, which must stay
  // equal to the one in bloomFilter::New.
  if (!s && s.error().Message() == "invalid bloom filter parameters") {
    log::Critical("Invalid bloom filter parameters!");
    std::abort();
  }
  return s;
}

// Takes no lock itself: the callers here hold rw while they use the pointer, which leads into this
// object. Case is ignored, so "IPv4" finds the ipv4 filter.
Result<bloomFilter*> scopedBloom::getBloomForType(std::string_view entityType) {
  const std::string t = toLower(entityType);
  if (t == "domain") return &domain;
  if (t == "asn") return &asn;
  if (t == "country") return &country;
  if (t == "ipv4") return &ipv4;
  if (t == "ipv6") return &ipv6;
  return errors::Unexpected(
      errors::Errorf("unsupported filterlists entity type {:?}", std::string(entityType)));
}

void scopedBloom::add(std::string_view entityType, std::string_view value) {
  std::unique_lock lock(rw);
  auto f = getBloomForType(entityType);
  if (!f) {
    log::Warningf("failed to add unknown entity type {:?} with value {:?}",
                  std::string(entityType), std::string(value));
    return;
  }
  (*f)->Add(value);
}

bool scopedBloom::test(std::string_view entityType, std::string_view value) {
  // Shared, because Test changes nothing; lookups can run side by side and wait only for add, a
  // load or a replacement.
  std::shared_lock lock(rw);
  auto f = getBloomForType(entityType);
  if (!f) {
    log::Warningf("testing for unknown entity type {:?}", std::string(entityType));
    return true;  // let the database answer
  }
  return (*f)->Test(value);
}

namespace {

// Each name must be known to getBloomForType, as saving and loading use its result without a
// check.
constexpr const char* kTypes[] = {"domain", "asn", "country", "ipv4", "ipv6"};

std::string hexEncode(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  return out;
}

// Accepts both cases although hexEncode writes lower case; -1 marks any other character. "a7"
// decodes to 10 * 16 + 7 = 167.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::vector<uint8_t>> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return errors::Unexpected(errors::New("encoding/hex: odd length hex string"));
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return errors::Unexpected(errors::Errorf("encoding/hex: invalid byte: {:?}",
                                               std::string(1, hi < 0 ? s[2 * i] : s[2 * i + 1])));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Error saveBloomToCache(foundation::database::Interface& db, const bloomFilter& f,
                       std::string_view entityType) {
  auto bytes = f.Marshal();
  if (!bytes) return bytes.error();
  auto r = std::make_shared<bloomFilterRecord>();
  r->Filter = hexEncode(*bytes);
  if (Error err = r->SetKey(makeBloomCacheKey(entityType))) return err;
  return db.Put(r);
}

Error loadBloomFromCache(foundation::database::Interface& db, bloomFilter& f,
                         std::string_view entityType) {
  auto r = getBloomFilterRecord(db, makeBloomCacheKey(entityType));
  if (!r) return r.error();
  (*r)->Lock();
  // Copied under the record's lock, so the long decoding runs without holding it.
  std::string text = (*r)->Filter;
  (*r)->Unlock();
  Result<std::vector<uint8_t>> bytes;
  try {
    bytes = hexDecode(text);
  } catch (const std::bad_alloc&) {
    return errors::New("failed to decode bloom filter: out of memory");
  }
  if (!bytes) return bytes.error();
  return f.Unmarshal(*bytes);
}

}  // namespace

Error scopedBloom::saveToCache(foundation::database::Interface& db) {
  std::shared_lock lock(rw);
  for (const char* t : kTypes) {
    auto f = getBloomForType(t);
    if (Error err = saveBloomToCache(db, **f, t)) return err;
  }
  return {};
}

Error scopedBloom::loadFromCache(foundation::database::Interface& db) {
  // Exclusive for the whole loop, so no test sees a half-loaded set. The first error stops it:
  // types before it have the cached bits, and those from it on keep their own.
  std::unique_lock lock(rw);
  for (const char* t : kTypes) {
    auto f = getBloomForType(t);
    if (Error err = loadBloomFromCache(db, **f, t)) return err;
  }
  return {};
}

void scopedBloom::replaceWith(scopedBloom& other) {
  // Locking the same mutex through two locks would deadlock.
  if (&other == this) return;
  // The other set is given up: its filters move, nothing is copied (and so
  // nothing can fail for lack of memory here).
  std::unique_lock mine(rw, std::defer_lock);
  std::unique_lock theirs(other.rw, std::defer_lock);
  // Takes both locks without a fixed order, so two sets replacing each other at once cannot
  // deadlock.
  std::lock(mine, theirs);
  domain = std::move(other.domain);
  asn = std::move(other.asn);
  country = std::move(other.country);
  ipv4 = std::move(other.ipv4);
  ipv6 = std::move(other.ipv6);
}

}  // namespace firewall::intel::filterlists
