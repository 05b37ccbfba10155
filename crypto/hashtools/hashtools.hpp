// Hash tools: the registered hash algorithms that suites name in parentheses
// behind a tool, as in "HKDF(BLAKE2b-256)".
//
// A hash tool is looked up by its exact, case-sensitive name. New() gives an
// independent running hash; Sum() reads the digest of everything written so
// far without disturbing the running state, so a hasher can be summed again
// after more writes. BLAKE2b-256 and -384 are the BLAKE2b parameter sets with
// a 32- and 48-byte output, not a cut 64-byte digest.
//
// The registry is filled once by InitComponent() and only read afterwards;
// it takes no locks. A hasher is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace crypto::hashtools {

using foundation::Error;
using foundation::Result;

// The hash algorithms of the registered tools; kNone selects nothing.
enum class Algorithm : uint8_t {
  kNone = 0,
  kSHA224,
  kSHA256,
  kSHA384,
  kSHA512,
  kSHA512_224,
  kSHA512_256,
  kSHA3_224,
  kSHA3_256,
  kSHA3_384,
  kSHA3_512,
  kBLAKE2s_256,
  kBLAKE2b_256,
  kBLAKE2b_384,
  kBLAKE2b_512,
};

// One running hash computation.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void Write(std::span<const uint8_t> data) = 0;
  // SumTo writes the digest of everything written since the last Reset
  // into out, leaving the running state as it was.
  // REQUIRES: out.size() == Size().
  virtual void SumTo(std::span<uint8_t> out) = 0;
  std::vector<uint8_t> Sum();
  // Reset starts a fresh, empty computation.
  virtual void Reset() = 0;
  // CopyFrom makes this hasher's running state a copy of other's, so that a
  // prefix hashed once (an HMAC key block) can be reused.
  // REQUIRES: other is a hasher of the same algorithm.
  virtual void CopyFrom(const Hasher& other) = 0;
  virtual size_t Size() const = 0;
  virtual size_t BlockSize() const = 0;
};

// NewHasher returns a fresh hasher of the algorithm.
// REQUIRES: alg is not kNone.
std::unique_ptr<Hasher> NewHasher(Algorithm alg);

// OpenSSL's name of the algorithm, for primitives that take an OpenSSL
// digest (RSA padding); empty where OpenSSL has no such digest (its BLAKE2b
// always gives 64 bytes, so BLAKE2b-256 and -384 have none).
std::string_view OpenSSLName(Algorithm alg);

struct HashTool {
  std::string Name;
  Algorithm Hash = Algorithm::kNone;
  int DigestSize = 0;
  int BlockSize = 0;
  int SecurityLevel = 0;
  std::string Comment;
  std::string Author;

  // New returns a fresh hasher of the tool's algorithm.
  std::unique_ptr<Hasher> New() const;
  // With fills every empty field of changes (empty text, kNone, 0) from this
  // tool and returns changes.
  HashTool& With(HashTool& changes) const;
};

// "does not exist"; Get's errors wrap it.
const Error& ErrNotFound();

// Register enters the tool (kept for the life of the process) under its
// name, replacing an earlier one of that name, and keeps the list sorted.
// Only called during initialisation.
void Register(HashTool* tool);

// Get returns the tool of exactly that name, else "tool <name> does not
// exist" wrapping ErrNotFound().
Result<const HashTool*> Get(std::string_view name);

// AsList returns the registered tools in ascending byte order of their names.
const std::vector<const HashTool*>& AsList();

// InitComponent registers the 14 hash tools; idempotent.
void InitComponent();

}  // namespace crypto::hashtools
