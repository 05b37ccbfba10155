/*
 * Provides running hashes on top of OpenSSL and libsodium, and a registry that finds them by name.
 * Get leads from a name to a HashTool, whose New calls NewHasher, and that picks the library:
 * libsodium for the BLAKE2b sizes, OpenSSL for the rest. InitComponent fills the registry from
 * fixed size tables, so the libraries are first touched when a hasher is made. The registry must
 * be filled before it is read from several threads, since lookups take no lock.
 */
#include "crypto/hashtools/hashtools.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>

namespace crypto::hashtools {

namespace errors = foundation::errors;

namespace {

constexpr size_t kBlake2bBlockSize = 128;
// One slot per enumerator including kNone, 14 + 1 = 15. This relies on kBLAKE2b_512 staying the
// last enumerator; one added behind it would index past the digest table.
constexpr size_t kAlgorithms = static_cast<size_t>(Algorithm::kBLAKE2b_512) + 1;

// These are OpenSSL's spellings, which differ from the registry's: "SHA2-512/256" here is the tool
// "SHA2-512-256". An empty result means that OpenSSL has no digest for the algorithm.
std::string_view evpName(Algorithm alg) {
  switch (alg) {
    case Algorithm::kSHA224:
      return "SHA2-224";
    case Algorithm::kSHA256:
      return "SHA2-256";
    case Algorithm::kSHA384:
      return "SHA2-384";
    case Algorithm::kSHA512:
      return "SHA2-512";
    case Algorithm::kSHA512_224:
      return "SHA2-512/224";
    case Algorithm::kSHA512_256:
      return "SHA2-512/256";
    case Algorithm::kSHA3_224:
      return "SHA3-224";
    case Algorithm::kSHA3_256:
      return "SHA3-256";
    case Algorithm::kSHA3_384:
      return "SHA3-384";
    case Algorithm::kSHA3_512:
      return "SHA3-512";
    case Algorithm::kBLAKE2s_256:
      return "BLAKE2S-256";
    // Named for callers of OpenSSLName; NewHasher itself takes this algorithm from libsodium.
    case Algorithm::kBLAKE2b_512:
      return "BLAKE2B-512";
    default:
      return "";
  }
}

// Output length in bytes. Zero doubles as the answer "not BLAKE2b", on which NewHasher bases its
// choice of library.
size_t blake2bSize(Algorithm alg) {
  switch (alg) {
    case Algorithm::kBLAKE2b_256:
      return 32;
    case Algorithm::kBLAKE2b_384:
      return 48;
    case Algorithm::kBLAKE2b_512:
      return 64;
    default:
      return 0;
  }
}

// Digests are fetched once; an implicit fetch on every init costs more
// than hashing a short message.
const EVP_MD* fetchedMD(Algorithm alg) {
  // Built once, on first use, under the language's lock for static locals. It is never freed, so
  // the digest pointers held by hashers stay valid.
  static const auto* table = [] {
    auto* t = new std::array<const EVP_MD*, kAlgorithms>{};
    for (size_t i = 0; i < kAlgorithms; ++i) {
      std::string name(evpName(static_cast<Algorithm>(i)));
      // A failed fetch leaves its slot null and is reported only when that algorithm is asked for,
      // so one unavailable digest does not block the others.
      if (!name.empty()) (*t)[i] = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
    }
    return t;
  }();
  const EVP_MD* md = (*table)[static_cast<size_t>(alg)];
  // A null slot stands for kNone, for an algorithm without an OpenSSL name, or for a failed fetch.
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

void sodiumReady() {
  static const bool ready = [] {
    // sodium_init returns 1 when it has already run, so only negative values are failures. If this
    // throws, the static stays uninitialised and the next call tries again.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot initialise");
    return true;
  }();
  (void)ready;
}

// Owns both contexts and borrows the digest from the shared table. ctx_ holds the running hash;
// scratch_ is overwritten by each SumTo.
class evpHasher final : public Hasher {
 public:
  explicit evpHasher(const EVP_MD* md)
      : md_(md), ctx_(EVP_MD_CTX_new()), scratch_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || scratch_ == nullptr) {
      // The destructor does not run when a constructor throws, so both are released here. Freeing
      // a null context is allowed, which covers the case where only one allocation failed.
      EVP_MD_CTX_free(ctx_);
      EVP_MD_CTX_free(scratch_);
      throw std::bad_alloc();
    }
    Reset();
  }
  ~evpHasher() override {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_CTX_free(scratch_);
  }
  // A copy would share the raw context pointers and free them twice; CopyFrom is the way to
  // duplicate a state.
  evpHasher(const evpHasher&) = delete;
  evpHasher& operator=(const evpHasher&) = delete;

  void Write(std::span<const uint8_t> data) override {
    if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
      throw std::bad_alloc();
    }
  }
  void SumTo(std::span<uint8_t> out) override {
    unsigned int n = 0;
    // Finalising ends a context, so it is done on a copy and ctx_ can take further writes. Keeping
    // the scratch context saves an allocation per digest.
    if (EVP_MD_CTX_copy_ex(scratch_, ctx_) != 1 ||
        EVP_DigestFinal_ex(scratch_, out.data(), &n) != 1) {
      throw std::bad_alloc();
    }
  }
  void Reset() override {
    if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) throw std::bad_alloc();
  }
  void CopyFrom(const Hasher& other) override {
    // The exact type match is what permits the static_cast below.
    if (typeid(other) != typeid(*this)) throw std::invalid_argument("hasher of another algorithm");
    const auto* o = static_cast<const evpHasher*>(&other);
    // Comparing pointers is enough because the table hands out one EVP_MD per algorithm. A
    // SHA2-512 hasher passes the type check but is refused here.
    if (o->md_ != md_) throw std::invalid_argument("hasher of another algorithm");
    if (EVP_MD_CTX_copy_ex(ctx_, o->ctx_) != 1) throw std::bad_alloc();
  }
  size_t Size() const override { return static_cast<size_t>(EVP_MD_get_size(md_)); }
  size_t BlockSize() const override { return static_cast<size_t>(EVP_MD_get_block_size(md_)); }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
  EVP_MD_CTX* scratch_;
};

class blake2bHasher final : public Hasher {
 public:
  explicit blake2bHasher(size_t size) : size_(size) { Reset(); }
  // The state can depend on secret input, such as an HMAC key block, so it is wiped.
  ~blake2bHasher() override { sodium_memzero(&state_, sizeof state_); }

  void Write(std::span<const uint8_t> data) override {
    crypto_generichash_blake2b_update(&state_, data.data(), data.size());
  }
  void SumTo(std::span<uint8_t> out) override {
    // Finalising alters the state, so it works on a copy. The copy is wiped with sodium_memzero
    // because a compiler may drop a plain memset on a dying variable.
    crypto_generichash_blake2b_state copy = state_;
    crypto_generichash_blake2b_final(&copy, out.data(), size_);
    sodium_memzero(&copy, sizeof copy);
  }
  // A null key of length 0 selects unkeyed hashing. size_ enters the initial state, so hashers of
  // different sizes give unrelated digests.
  void Reset() override { crypto_generichash_blake2b_init(&state_, nullptr, 0, size_); }
  void CopyFrom(const Hasher& other) override {
    const auto* o = dynamic_cast<const blake2bHasher*>(&other);
    // The cast gives null for an OpenSSL hasher; the size check tells the three BLAKE2b variants
    // apart.
    if (o == nullptr || o->size_ != size_)
      throw std::invalid_argument("hasher of another algorithm");
    state_ = o->state_;
  }
  size_t Size() const override { return size_; }
  size_t BlockSize() const override { return kBlake2bBlockSize; }

 private:
  crypto_generichash_blake2b_state state_;
  size_t size_;
};

struct registry {
  // std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, const HashTool*, std::less<>> map;
  std::vector<const HashTool*> list;
};

registry& reg() {
  // Created on first use and never destroyed, so neither the order of static initialisation nor
  // that of shutdown matters to callers.
  static auto* r = new registry;
  return *r;
}

}  // namespace

std::vector<uint8_t> Hasher::Sum() {
  std::vector<uint8_t> out(Size());
  SumTo(out);
  return out;
}

std::unique_ptr<Hasher> NewHasher(Algorithm alg) {
  // BLAKE2b-384 gives 48 and goes to libsodium, which must be initialised first. SHA2-256 gives 0
  // and falls through to OpenSSL, as does kNone, for which fetchedMD throws.
  if (size_t n = blake2bSize(alg)) {
    sodiumReady();
    return std::make_unique<blake2bHasher>(n);
  }
  return std::make_unique<evpHasher>(fetchedMD(alg));
}

std::string_view OpenSSLName(Algorithm alg) { return evpName(alg); }

std::unique_ptr<Hasher> HashTool::New() const { return NewHasher(Hash); }

// Works in place and returns its argument, so the result can be passed straight to Register. Zero
// and empty text count as unset, so a tool cannot use them to override a template.
HashTool& HashTool::With(HashTool& changes) const {
  if (changes.Name.empty()) changes.Name = Name;
  if (changes.Hash == Algorithm::kNone) changes.Hash = Hash;
  if (changes.DigestSize == 0) changes.DigestSize = DigestSize;
  if (changes.BlockSize == 0) changes.BlockSize = BlockSize;
  if (changes.SecurityLevel == 0) changes.SecurityLevel = SecurityLevel;
  if (changes.Comment.empty()) changes.Comment = Comment;
  if (changes.Author.empty()) changes.Author = Author;
  return changes;
}

const Error& ErrNotFound() {
  static const Error e = errors::Sentinel("does not exist");
  return e;
}

void Register(HashTool* tool) {
  registry& r = reg();
  r.map[tool->Name] = tool;
  r.list.push_back(tool);
  // A name sorts before its own extensions: "SHA2-512" comes ahead of "SHA2-512-224".
  std::sort(r.list.begin(), r.list.end(),
            [](const HashTool* a, const HashTool* b) { return a->Name < b->Name; });
}

Result<const HashTool*> Get(std::string_view name) {
  const registry& r = reg();
  if (auto it = r.map.find(name); it != r.map.end()) return it->second;
  // Wrapping the sentinel lets errors::Is recognise the case while the text names the tool, as in
  // "tool nope does not exist".
  return errors::Unexpected(
      errors::WithMessage(ErrNotFound(), fmt::format("tool {} {}", name, ErrNotFound().Message())));
}

const std::vector<const HashTool*>& AsList() { return reg().list; }

namespace {

// A tool of the algorithm with its sizes taken from a fresh hasher.
// Digest and block sizes, known without asking the library: registering the
// tools then starts neither OpenSSL nor libsodium.
struct sizes {
  int digest, block;
};

// The values must agree with what the hashers report through Size and BlockSize, since nothing
// here compares them at run time.
sizes sizesOf(Algorithm alg) {
  switch (alg) {
    case Algorithm::kSHA224:
      return {28, 64};
    case Algorithm::kSHA256:
      return {32, 64};
    case Algorithm::kSHA384:
      return {48, 128};
    case Algorithm::kSHA512:
      return {64, 128};
    case Algorithm::kSHA512_224:
      return {28, 128};
    case Algorithm::kSHA512_256:
      return {32, 128};
    case Algorithm::kSHA3_224:
      // For SHA3 the block is the sponge rate, 200 bytes less twice the digest: 200 - 2 * 28 = 144
      // here, and 200 - 2 * 64 = 72 for SHA3-512.
      return {28, 144};
    case Algorithm::kSHA3_256:
      return {32, 136};
    case Algorithm::kSHA3_384:
      return {48, 104};
    case Algorithm::kSHA3_512:
      return {64, 72};
    case Algorithm::kBLAKE2s_256:
      return {32, 64};
    default:
      // Serves the three BLAKE2b variants, which differ in digest size but share the block size.
      return {static_cast<int>(blake2bSize(alg)), static_cast<int>(kBlake2bBlockSize)};
  }
}

HashTool* newTool(std::string name, Algorithm alg, int level, std::string comment = "",
                  std::string author = "") {
  const sizes sz = sizesOf(alg);
  // Positional initialisation follows the field order of HashTool, where digest, block and level
  // are adjacent ints that could be swapped unnoticed. The object is not deleted, as the registry
  // keeps the pointer.
  return new HashTool{std::move(name),
                      alg,
                      sz.digest,
                      sz.block,
                      level,
                      std::move(comment),
                      std::move(author)};
}

// A template holding only a comment and an author.
HashTool templateTool(std::string comment, std::string author) {
  HashTool t;
  t.Comment = std::move(comment);
  t.Author = std::move(author);
  return t;
}

void registerAll() {
  const HashTool blake2 = templateTool(
      "RFC 7693, successor of SHA3 finalist, optimized for 64 bit software",
      "Jean-Philippe Aumasson, Samuel Neves, Zooko Wilcox-O'Hearn, Christian Winnerlein, 2012");
  for (HashTool* t : {
           // This tool brings its own comment, so With adds only the author. The BLAKE2b tools
           // take both from the template.
           newTool("BLAKE2s-256", Algorithm::kBLAKE2s_256, 128,
                   "RFC 7693, successor of SHA3 finalist, optimized for 8-32 bit software"),
           newTool("BLAKE2b-256", Algorithm::kBLAKE2b_256, 128),
           newTool("BLAKE2b-384", Algorithm::kBLAKE2b_384, 192),
           newTool("BLAKE2b-512", Algorithm::kBLAKE2b_512, 256),
       }) {
    // The address is that of the heap object behind t, not of the local template, which ends with
    // this function.
    Register(&blake2.With(*t));
  }

  const HashTool sha2 = templateTool("FIPS 180-4", "NSA, 2001");
  for (HashTool* t : {
           newTool("SHA2-224", Algorithm::kSHA224, 112),
           newTool("SHA2-256", Algorithm::kSHA256, 128),
           newTool("SHA2-384", Algorithm::kSHA384, 192),
           newTool("SHA2-512", Algorithm::kSHA512, 256),
           newTool("SHA2-512-224", Algorithm::kSHA512_224, 112),
           newTool("SHA2-512-256", Algorithm::kSHA512_256, 128),
       }) {
    Register(&sha2.With(*t));
  }
  const HashTool sha3 =
      templateTool("aka Keccak, FIPS-202, optimized for hardware",
                   "Guido Bertoni, Joan Daemen, Michaël Peeters, Gilles Van Assche, 2015");
  for (HashTool* t : {
           newTool("SHA3-224", Algorithm::kSHA3_224, 112),
           newTool("SHA3-256", Algorithm::kSHA3_256, 128),
           newTool("SHA3-384", Algorithm::kSHA3_384, 192),
           newTool("SHA3-512", Algorithm::kSHA3_512, 256),
       }) {
    Register(&sha3.With(*t));
  }
}

}  // namespace

void InitComponent() {
  static std::once_flag once;
  // Concurrent first callers wait here until the registry is complete.
  std::call_once(once, registerAll);
}

}  // namespace crypto::hashtools
