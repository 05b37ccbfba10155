/*
 * Frames are built back to front: the ID varint goes in front of the data, then the length, which
 * therefore counts the ID bytes too.
 */
#include "privnet/terminal/msg.hpp"

namespace privnet::terminal {

void AddIDType(foundation::container::Container& c, uint32_t id, MsgType msgType) {
  c.PrependNumber(static_cast<uint64_t>(id | msgType));
}

void MakeMsg(foundation::container::Container& c, uint32_t id, MsgType msgType) {
  AddIDType(c, id, msgType);
  c.PrependLength();
}

foundation::Result<IDType> ParseIDType(foundation::container::Container& c) {
  auto n = c.GetNextN32();
  if (!n) return foundation::errors::Unexpected(n.error());
  // 0x0A gives ID 8, type 2.
  return IDType{*n & ~uint32_t{3}, static_cast<MsgType>(*n & 3)};
}

}  // namespace privnet::terminal
