// Crane shipments: the framing of the bytes a crane writes to its ship.
//
//   shipment  varint length (one or two bytes, 1..16383), then the content
//   content   the load, or the sealed letter holding the load
//   load      segments; a segment is one terminal message frame (varint
//             length, then ID/type varint and data); a segment length of 0
//             ends the load and the rest is padding (a zero byte, then
//             random bytes)
//
// Shipments are cut at a fixed size, not at segment boundaries, so a
// segment (even its length varint) may continue in the next shipment.
//
// Example: data 61 62 63 for terminal 8 is the segment 04 0A 61 62 63; sent
// alone the shipment is 05 04 0A 61 62 63.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "foundation/container/container.hpp"
#include "foundation/errors/errors.hpp"
#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/msg.hpp"

namespace privnet::docks {

// Longest segment: one terminal message frame.
inline constexpr size_t kMaxSegmentLength = terminal::kMaxSegmentLength;
// Longest shipment content: the reader decodes the length from two bytes.
inline constexpr size_t kMaxShipmentLength = 16383;
// Shipments gather at least this many bytes of whole ship loads.
inline constexpr int kOptimalMinLoadSize = 3072;
// Ship load size assumed when a ship reports none.
inline constexpr int kDefaultLoadSize = 1460;

// TargetLoadSize is the number of plain load bytes gathered into one
// shipment for a ship with the given load size: the smallest multiple of
// it reaching kOptimalMinLoadSize, less the sealing overhead and the size of
// the length varint.
int TargetLoadSize(int shipLoadSize);

template <class T>
using CraneResult = std::expected<T, terminal::Error>;

// Reads up to buf.size() bytes into buf and returns how many it read; 0
// means end of stream.
using ReadFunc = std::function<foundation::Result<size_t>(std::span<uint8_t>)>;

// ReadShipment reads one shipment and returns its content. onRead is told
// the size of every completed read (traffic accounting); it may be empty.
// Errors, as the crane stops with them:
//   end of stream before a shipment       ErrStopping "connection closed"
//   a read error                          ErrInternalError "failed to unload: ..."
//   end of stream inside a shipment       ErrInternalError "failed to unload: ..."
//   a length needing three bytes, or 0    ErrMalformedData
// The content is never longer than kMaxShipmentLength.
CraneResult<foundation::container::Container> ReadShipment(
    const ReadFunc& read, const std::function<void(size_t)>& onRead = {});

// PackShipment prepends the length varint to the content and compiles the
// shipment into one slice. Content that is empty or longer than
// kMaxShipmentLength is refused: a reader could not read it.
foundation::Result<foundation::container::Slice> PackShipment(
    foundation::container::Container content);

// PaddingSize returns how many padding bytes a load of loadLength bytes
// gets with the padding option p (0 for none), capped so that the load does
// not exceed targetLoadSize.
size_t PaddingSize(size_t loadLength, uint32_t p, size_t targetLoadSize);

// AddPadding appends n padding bytes: a zero byte, then random bytes (zeros
// when the random source fails). Returns false when the random source
// failed.
bool AddPadding(foundation::container::Container& load, size_t n);

// SegmentReader splits opened shipments into segments, keeping an
// unfinished segment until the next shipment completes it. What it keeps
// is bounded by one segment plus one shipment.
class SegmentReader {
 public:
  using SegmentFunc = std::function<void(foundation::container::Container)>;

  // Feed reads the segments of one opened shipment and hands every
  // complete one to onSegment. Errors (ErrMalformedData) leave the reader
  // unusable: the crane stops.
  terminal::Error Feed(foundation::container::Container shipment, const SegmentFunc& onSegment);

  // Number of bytes held of an unfinished segment.
  size_t Held() const { return unfinished_.Length(); }

 private:
  foundation::container::Container unfinished_;
  size_t pending_ = 0;  // length of the segment being read; 0 when none
};

}  // namespace privnet::docks
