// Terminal message frames.
//
// Every message a terminal or crane sends is one frame of unsigned LEB128
// varints (foundation/formats/varint):
//
//   length   varint: bytes that follow (ID/type varint plus data)
//   id|type  varint of a 32-bit value: the ID with the message type in its
//            two low bits (IDs are multiples of 4, so the bits are free)
//   data     the rest
//
// Example: data for operation 8 with the bytes 61 62 63 is 04 0A 61 62 63
// (8|2 = 0x0A; length 1 + 3 = 4). A stop for ID 0 with no data is 01 03.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/container/container.hpp"
#include "foundation/errors/errors.hpp"

namespace privnet::terminal {

// The two low bits of every message ID.
enum MsgType : uint8_t {
  // Data for an existing operation (or terminal), handled ahead of normal data.
  MsgTypePriorityData = 0,
  // Starts an operation (at crane level: a terminal); the data is the init data.
  MsgTypeInit = 1,
  // Data for an existing operation (or terminal).
  MsgTypeData = 2,
  // Ends an operation (or terminal); the data is a packed Error, empty for a plain stop.
  MsgTypeStop = 3,
};

// AddIDType prepends the varint of id|msgType to c.
// REQUIRES: the two low bits of id are zero.
void AddIDType(foundation::container::Container& c, uint32_t id, MsgType msgType);

// Longest frame a crane carries, its length varint included; longer ones
// cannot be read by the peer.
inline constexpr size_t kMaxSegmentLength = 16384;
// What framing adds at most: the length varint (3 bytes up to the limit)
// and the varint of id|msgType (5 bytes).
inline constexpr size_t kMaxFramingLength = 3 + 5;
// What the duplex flow queue's space field adds at most: a varint of a
// 32-bit value.
inline constexpr size_t kMaxSpaceFieldLength = 5;
// What sealing adds to a batch at most, the key exchange of a first letter
// included (about 70 bytes with short key IDs).
inline constexpr size_t kMaxSealingOverhead = 512;

// MakeMsg makes c one complete frame: AddIDType, then the varint of the
// number of bytes now in c in front.
void MakeMsg(foundation::container::Container& c, uint32_t id, MsgType msgType);

struct IDType {
  uint32_t id = 0;  // low two bits cleared
  MsgType type = MsgTypePriorityData;
};

// ParseIDType consumes one 32-bit varint from the front of c and splits it
// into ID and type. A varint error (too few bytes, value too large) is
// returned unchanged and consumes nothing.
foundation::Result<IDType> ParseIDType(foundation::container::Container& c);

}  // namespace privnet::terminal
