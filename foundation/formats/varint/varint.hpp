// Unsigned LEB128 varints and length-prefixed blocks.
//
// A value is cut into 7-bit groups, least significant first, one group per
// byte; every byte but the last has its high bit (0x80) set. 0 is 00, 127 is
// 7F, 128 is 80 01, 300 is AC 02, 2^64-1 is nine FF bytes and 01. Writers
// produce the shortest form; readers also accept longer forms (except
// Unpack8, whose second byte must be exactly 01).
//
// A block is the varint of its length followed by that many bytes.
//
// Errors start with "varint: "; ErrBufTooSmall() is the sentinel for data
// that ends before the number (or block length) does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace foundation::formats::varint {

// Longest encodings by width.
inline constexpr size_t kMaxLen8 = 2;
inline constexpr size_t kMaxLen16 = 3;
inline constexpr size_t kMaxLen32 = 5;
inline constexpr size_t kMaxLen64 = 10;

// "varint: buf too small"
const Error& ErrBufTooSmall();

// A decoded number and the count of input bytes it took.
template <class T>
struct Unpacked {
  T value = 0;
  size_t n = 0;
};

// A block: its data (a view into the input) and the total input bytes it
// occupies (length varint plus data).
struct Block {
  std::span<const uint8_t> data;
  size_t n = 0;
};

// Pack8 returns one byte n when n < 128, otherwise n followed by 01.
std::vector<uint8_t> Pack8(uint8_t n);
// Pack32 / Pack64 return the shortest varint of n.
std::vector<uint8_t> Pack32(uint32_t n);
std::vector<uint8_t> Pack64(uint64_t n);

// PutUvarint writes the shortest varint of n to dst and returns its length.
// REQUIRES: dst has room for kMaxLen64 bytes.
size_t PutUvarint(uint8_t* dst, uint64_t n);

// EncodedSize returns the length of the varint of n (1 to 10).
size_t EncodedSize(uint64_t n);

// Unpack8 reads a value of at most 255 from the front of buf.
Result<Unpacked<uint8_t>> Unpack8(std::span<const uint8_t> buf);
// Unpack16/32/64 read a varint from the front of buf and check it fits.
Result<Unpacked<uint16_t>> Unpack16(std::span<const uint8_t> buf);
Result<Unpacked<uint32_t>> Unpack32(std::span<const uint8_t> buf);
Result<Unpacked<uint64_t>> Unpack64(std::span<const uint8_t> buf);

// GetNextBlock splits the length-prefixed block off the front of buf.
// The returned data points into buf.
Result<Block> GetNextBlock(std::span<const uint8_t> buf);

}  // namespace foundation::formats::varint
