/*
 * Frames the bytes a crane sends over its ship and takes them apart again on arrival. On the way
 * out AddPadding extends the load by what PaddingSize allows, and PackShipment comes last, because
 * its length covers the padding too. On the way in ReadShipment takes exactly one shipment off the
 * stream, and its opened content goes to SegmentReader::Feed. Only the SegmentReader keeps state
 * between calls, so shipments must be fed to it in the order they arrived.
 */
#include "privnet/docks/shipment.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/formats/varint/varint.hpp"
#include "foundation/rng/rng.hpp"

namespace privnet::docks {

namespace container = foundation::container;
namespace errors = foundation::errors;
namespace varint = foundation::formats::varint;

namespace {
// Bytes a sealed letter adds to its load.
constexpr int kSealingOverhead = 25;
}  // namespace

int TargetLoadSize(int shipLoadSize) {
  int l = shipLoadSize > 0 ? shipLoadSize : kDefaultLoadSize;
  int t = l;
  // Rounds up to whole ship loads. For 1380 this is (3072 + 1379) / 1380 = 3 loads, or 4140 bytes;
  // less 25 and a two-byte length, 4113 remain.
  if (t < kOptimalMinLoadSize) t = ((kOptimalMinLoadSize + l - 1) / l) * l;
  int target = t - kSealingOverhead;
  return target - static_cast<int>(varint::EncodedSize(static_cast<uint64_t>(target)));
}

namespace {

// Fills buf completely. Returns how many bytes were read before the end of
// the stream (buf.size() when full), or the read error.
foundation::Result<size_t> readFull(const ReadFunc& read, std::span<uint8_t> buf,
                                    const std::function<void(size_t)>& onRead) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = read(buf.subspan(have));
    if (!n) return errors::Unexpected(n.error());
    // A read of nothing is the end of the stream: never read again.
    if (*n == 0) return have;
    if (onRead) onRead(*n);
    // The cap keeps have within buf even if read reports more than it had room for.
    have += std::min(*n, buf.size() - have);
  }
  return have;
}

}  // namespace

CraneResult<container::Container> ReadShipment(const ReadFunc& read,
                                               const std::function<void(size_t)>& onRead) {
  // The shortest shipment is two bytes, a length of 1 and one content byte, so reading two never
  // takes bytes of the next shipment.
  uint8_t prefix[2];
  auto got = readFull(read, prefix, onRead);
  if (!got) return std::unexpected(terminal::ErrInternalError().With("failed to unload: {}", got.error()));
  // An end after a single byte still counts as a closed connection, not as a broken shipment.
  if (*got < sizeof(prefix)) return std::unexpected(terminal::ErrStopping().With("connection closed"));

  auto length = varint::Unpack16(std::span<const uint8_t>(prefix, 2));
  if (!length) {
    return std::unexpected(
        terminal::ErrMalformedData().With("failed to get container length: {}", length.error()));
  }
  if (length->value == 0) {
    return std::unexpected(terminal::ErrMalformedData().With("received empty shipment"));
  }
  size_t size = length->value;
  // Two bytes hold at most 16383: the allocation below is bounded.
  if (length->n == 1 && size == 1) {
    return container::Container::New({container::Slice::Copy(std::span<const uint8_t>(prefix + 1, 1))});
  }
  uint8_t* out = nullptr;
  container::Slice content = container::Slice::Uninitialized(size, &out);
  size_t start = 0;
  // With a one-byte length the second prefix byte is content: for 05 04 0a 61 62 63, out[0]
  // becomes 04 and four bytes remain to be read.
  if (length->n == 1) {
    out[0] = prefix[1];
    start = 1;
  }
  auto rest = readFull(read, std::span<uint8_t>(out + start, size - start), onRead);
  if (!rest) return std::unexpected(terminal::ErrInternalError().With("failed to unload: {}", rest.error()));
  if (*rest < size - start) {
    return std::unexpected(terminal::ErrInternalError().With("failed to unload: {}", "unexpected end of stream"));
  }
  return container::Container::New({std::move(content)});
}

foundation::Result<container::Slice> PackShipment(container::Container content) {
  size_t n = content.Length();
  if (n == 0) return errors::Unexpected(errors::New("refusing to send an empty shipment"));
  if (n > kMaxShipmentLength) {
    return errors::Unexpected(
        errors::Errorf("shipment of {} bytes exceeds the limit of {} bytes", n, kMaxShipmentLength));
  }
  // n was taken before this call, so the length does not count itself.
  content.PrependNumber(n);
  return content.CompileData();
}

size_t PaddingSize(size_t loadLength, uint32_t p, size_t targetLoadSize) {
  if (p == 0) return 0;
  size_t withLength = loadLength + varint::EncodedSize(loadLength);
  // The result lies between 1 and p, never 0: a load that already fits gets a full block.
  size_t need = p - (withLength % p);
  // Must come before the subtraction below, which is unsigned and would wrap for a longer load.
  if (loadLength >= targetLoadSize) return 0;
  return std::min(need, targetLoadSize - loadLength);
}

bool AddPadding(container::Container& load, size_t n) {
  if (n == 0) return true;
  // The first byte stays 0; Feed reads it as a segment length of 0 and stops there.
  std::vector<uint8_t> pad(n, 0);
  bool ok = true;
  if (n > 1) {
    auto r = foundation::rng::Read(std::span<uint8_t>(pad).subspan(1));
    // A short read counts as a failure too. The padding is still appended, so the load keeps its
    // planned size.
    if (!r || *r != n - 1) {
      std::fill(pad.begin(), pad.end(), 0);
      ok = false;
    }
  }
  load.Append(container::Slice(std::move(pad)));
  return ok;
}

terminal::Error SegmentReader::Feed(container::Container shipment, const SegmentFunc& onSegment) {
  container::Container c;
  if (unfinished_.HoldsData()) {
    unfinished_.AppendContainer(shipment);
    c = std::move(unfinished_);
    unfinished_ = container::Container();
  } else {
    c = std::move(shipment);
  }

  while (c.HoldsData()) {
    // A nonzero pending_ means an earlier shipment already gave the length, so c starts with
    // segment data.
    if (pending_ == 0) {
      auto length = c.GetNextN32();
      if (!length) {
        // The data may end inside the varint; five bytes hold any 32-bit
        // varint, so more than that is malformed, not unfinished.
        if (errors::Is(length.error(), varint::ErrBufTooSmall()) && c.Length() < varint::kMaxLen32) {
          unfinished_ = std::move(c);
          return {};
        }
        return terminal::ErrMalformedData().With("failed to get segment length: {}", length.error());
      }
      if (*length == 0) return {};  // the rest is padding
      // Checked before it is stored, so pending_ never exceeds the limit and what is held stays
      // bounded.
      if (*length > kMaxSegmentLength) {
        return terminal::ErrMalformedData().With("received oversized segment with length {}", *length);
      }
      pending_ = *length;
    }
    if (c.Length() < pending_) {
      unfinished_ = std::move(c);
      return {};
    }
    auto segment = c.GetAsContainer(pending_);
    if (!segment) return terminal::ErrMalformedData().With("failed to get segment: {}", segment.error());
    pending_ = 0;
    onSegment(std::move(*segment));
  }
  return {};
}

}  // namespace privnet::docks
