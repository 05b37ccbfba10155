// Labelled-hash loading on arbitrary input. The first byte picks the form:
// even bytes, odd Base58 text. A hash that loads must hold a digest of its
// algorithm's size, and its byte and text forms must load back to it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "crypto/lhash/lhash.hpp"

using crypto::lhash::LabeledHash;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "lhash: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto h = data[0] % 2 == 0 ? LabeledHash::Load(in)
                            : LabeledHash::FromBase58(std::string_view(
                                  reinterpret_cast<const char*>(in.data()), in.size()));
  if (!h) return 0;
  if (h->DigestBytes().size() != LabeledHash::Digest(h->Alg(), "").DigestBytes().size()) {
    fail("digest of the wrong size loaded");
  }
  auto fromBytes = LabeledHash::Load(h->Bytes());
  if (!fromBytes || *fromBytes != *h) fail("byte form does not load back");
  auto fromText = LabeledHash::FromBase58(h->Base58());
  if (!fromText || *fromText != *h) fail("text form does not load back");
  (void)h->MatchesData(in);
  return 0;
}
