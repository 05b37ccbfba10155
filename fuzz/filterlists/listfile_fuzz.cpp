// The list-file decoder: whatever the bytes, decoding ends with entries or
// an error, never reserves more than the small entry cap, and every entry
// it gives can be normalised and keyed.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "firewall/intel/filterlists/decode.hpp"
#include "firewall/intel/filterlists/filterlists.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"

namespace fl = firewall::intel::filterlists;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCap = 4096;
  fl::memoryReader r(std::span(data, size));
  // Every entry takes at least one byte of input: the channel never blocks.
  foundation::concurrency::Channel<fl::listEntry> entries(size + 1);
  (void)fl::decodeFile(foundation::concurrency::Context::Background(), r, entries, kCap);
  entries.Close();
  while (auto got = entries.TryReceive()) {
    if (!got.item) break;
    fl::listEntry e = std::move(*got.item);
    fl::normalizeEntry(e);
    if (fl::makeListCacheKey(fl::toLower(e.Type), e.Entity).empty()) std::abort();
  }
  return 0;
}
