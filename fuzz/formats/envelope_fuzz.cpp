// Fuzz target: the serialization envelope and the byte container readers.
//
// The input is read three ways: as an envelope (dsd::Load into a plain tree
// and into a byte value), as a varint block, and as a container split into
// compartments that a script at the input's end drives through every read.
// Container invariants are checked; a violation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/container/container.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/formats/varint/varint.hpp"

namespace container = foundation::container;
namespace dsd = foundation::formats::dsd;
namespace varint = foundation::formats::varint;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A number read takes 1 to window bytes; a failed one takes none.
template <class R>
void checkNumber(const R& r, size_t before, const container::Container& c, size_t window) {
  size_t used = before - c.Length();
  check(r ? used >= 1 && used <= window : used == 0);
}

void fuzzEnvelope(std::span<const uint8_t> data) {
  dsd::Tree tree;
  dsd::TreeRef ref(tree);
  auto r = dsd::Load(data, ref);
  if (!r.err) {
    // Whatever loads must dump again in the format it came in.
    auto again = dsd::Dump(ref, r.format);
    (void)again;
  }
  std::vector<uint8_t> bytes;
  dsd::Bytes b(bytes);
  (void)dsd::Load(data, b);
}

void fuzzContainer(std::span<const uint8_t> data) {
  // Split the data into compartments at sizes taken from its first byte.
  size_t step = data.empty() ? 1 : (data[0] % 7) + 1;
  container::Container c;
  for (size_t i = 0; i < data.size(); i += step) {
    size_t n = std::min(step, data.size() - i);
    c.Append(container::Slice::Borrow(data.subspan(i, n)));
  }
  // The last bytes choose the reads.
  const size_t total = data.size();
  size_t ops = std::min<size_t>(total, 32);
  for (size_t k = 0; k < ops; ++k) {
    uint8_t op = data[total - 1 - k];
    size_t before = c.Length();
    switch (op % 12) {
      case 0:
        checkNumber(c.GetNextN8(), before, c, varint::kMaxLen8);
        break;
      case 1:
        checkNumber(c.GetNextN16(), before, c, varint::kMaxLen16);
        break;
      case 2:
        checkNumber(c.GetNextN32(), before, c, varint::kMaxLen32);
        break;
      case 3:
        checkNumber(c.GetNextN64(), before, c, varint::kMaxLen64);
        break;
      case 4: {
        auto blk = c.GetNextBlock();
        if (blk) check(before - c.Length() >= blk->size());
        break;
      }
      case 5: {
        auto sub = c.GetNextBlockAsContainer();
        if (sub) check(sub->Length() <= before);
        break;
      }
      case 6: {
        size_t n = op >> 4;
        auto g = c.Get(n);
        check(g ? g->size() == n && c.Length() == before - n : c.Length() == before && n > before);
        break;
      }
      case 7: {
        size_t n = op >> 3;
        auto peek = c.Peek(n);
        check(peek.size() == std::min(n, before) && c.Length() == before);
        auto pc = c.PeekContainer(n);
        check(pc.has_value() == (n <= before));
        break;
      }
      case 8: {
        size_t n = op >> 4;
        auto sub = c.GetAsContainer(n);
        check(sub ? sub->Length() == n && c.Length() == before - n : c.Length() == before);
        break;
      }
      case 9: {
        uint8_t buf[5];
        auto w = c.WriteToSlice(buf);
        check(w.n == std::min<size_t>(5, before) && c.Length() == before - w.n);
        break;
      }
      case 10: {
        c.PrependNumber(op);
        check(c.Length() == before + 1 + (op >= 0x80));
        break;
      }
      case 11: {
        auto all = c.CompileData();
        check(all.size() == before && c.Length() == before);
        break;
      }
    }
  }
  auto rest = c.GetAll();
  check(!c.HoldsData());
  (void)rest;
  auto blk = varint::GetNextBlock(data);
  if (blk) check(blk->n <= data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  fuzzEnvelope(in);
  fuzzContainer(in);
  return 0;
}
