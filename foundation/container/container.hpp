// Container: a list of byte slices with a read position.
//
// Messages are built by appending and prepending pieces (no payload is
// copied) and parsed by consuming numbers and blocks from the front.
// Numbers are unsigned LEB128 varints (foundation/formats/varint); a block
// is the varint of its length followed by that many bytes.
//
// The content is the concatenation of the compartments from `offset_` on.
// Compartments before the offset are empty (consumed ones are released at
// once); empty slots in front of the content make prepends cheap.
//
// A container belongs to one thread at a time. Read errors leave the
// container unchanged, except that a failed block read keeps its length
// consumed. Error texts: "container: not enough data to return" and the
// varint errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/container/slice.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::container {

// "container: not enough data to return"
const Error& ErrNotEnoughData();

// A destination for WriteAllTo: takes some bytes, returns how many it took.
using WriteFunc = std::function<Result<size_t>(std::span<const uint8_t>)>;

class Container {
 public:
  // The zero container is empty and fully usable.
  Container() = default;

  // New makes a container whose compartments are exactly the given slices.
  static Container New(std::vector<Slice> slices);
  static Container New(std::initializer_list<Slice> slices);

  // Append adds the slice as the last compartment.
  void Append(Slice data);
  // Prepend puts the slice in front of the unread content.
  void Prepend(Slice data);
  // The varint of n as a compartment of its own.
  void AppendNumber(uint64_t n);
  void PrependNumber(uint64_t n);
  // As above with the 64-bit two's-complement pattern of n (-1 takes 10 bytes).
  void AppendInt(int64_t n);
  void PrependInt(int64_t n);
  // AppendAsBlock appends the varint of data's length, then data.
  void AppendAsBlock(Slice data);
  // PrependAsBlock puts the block (length, then data) in front.
  void PrependAsBlock(Slice data);
  // AppendContainer appends other's unread compartments, sharing memory;
  // other is not changed.
  void AppendContainer(const Container& other);
  // AppendContainerAsBlock appends the varint of other's Length(), then it.
  void AppendContainerAsBlock(const Container& other);
  // PrependLength puts the varint of the current Length() in front.
  void PrependLength();
  // Replace makes data the whole content, with the read position at its start.
  void Replace(Slice data);

  // Length is the number of unread bytes.
  size_t Length() const;
  // HoldsData reports whether at least one unread byte exists.
  bool HoldsData() const;

  // CompileData returns all unread bytes as one slice without consuming
  // them; with more than one compartment they are joined into one.
  Slice CompileData();

  // Peek returns up to n next bytes without consuming them (a view when
  // they lie in one compartment, else a copy of at most Length() bytes).
  Slice Peek(size_t n) const;
  // Get consumes and returns exactly n bytes, or fails consuming nothing.
  Result<Slice> Get(size_t n);
  // GetMax consumes and returns up to n bytes.
  Slice GetMax(size_t n);
  // GetAll consumes and returns all unread bytes.
  Slice GetAll();
  // GetAsContainer consumes the next n bytes and returns them as a
  // container sharing their memory, or fails consuming nothing.
  Result<Container> GetAsContainer(size_t n);
  // PeekContainer is GetAsContainer without consuming; none when fewer than
  // n bytes are unread.
  std::optional<Container> PeekContainer(size_t n) const;

  // GetNextN8..64 consume one varint of that width (reading at most 2, 3,
  // 5 or 10 bytes); on error nothing is consumed.
  Result<uint8_t> GetNextN8();
  Result<uint16_t> GetNextN16();
  Result<uint32_t> GetNextN32();
  Result<uint64_t> GetNextN64();

  // GetNextBlock reads a 64-bit varint length, then Get of that many
  // bytes. The length stays consumed when the block itself fails.
  Result<Slice> GetNextBlock();
  Result<Container> GetNextBlockAsContainer();

  struct WriteResult {
    size_t n = 0;       // bytes copied
    bool empty = true;  // every unread byte was copied
  };
  // WriteToSlice copies as many unread bytes as fit into dst and consumes
  // them.
  WriteResult WriteToSlice(std::span<uint8_t> dst);
  // WriteAllTo hands all unread bytes to w, repeating after short writes,
  // without consuming them. Returns the first error of w.
  Error WriteAllTo(const WriteFunc& w) const;

  // MarshalJSON gives CompileData() as a JSON string of standard Base64
  // with padding (null for a null slice).
  Result<std::string> MarshalJSON();
  // UnmarshalJSON reads that form and Replaces the content with the bytes.
  Error UnmarshalJSON(std::string_view json);

 private:
  void skip(size_t n);
  void checkOffset();
  void renewCompartments();
  Slice copyOut(size_t n) const;
  template <class T, class Unpack>
  Result<T> readNumber(size_t window, Unpack unpack);

  std::vector<Slice> compartments_;
  size_t offset_ = 0;
};

}  // namespace foundation::container
