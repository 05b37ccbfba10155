/*
 * Encodes and decodes unsigned LEB128 numbers and splits off length-prefixed blocks. Pack32 and
 * Pack64 write through PutUvarint, while Unpack16, Unpack32 and GetNextBlock decode with Unpack64
 * and then apply their own limit. Pack8 and Unpack8 handle their one or two bytes directly.
 * Failures come back as shared error objects, each created on first use.
 */
#include "foundation/formats/varint/varint.hpp"

namespace foundation::formats::varint {
namespace {

const Error& errTooLarge8() {
  static const Error e = errors::Sentinel("varint: encoded integer greater than 255 (uint8)");
  return e;
}
const Error& errTooLarge16() {
  static const Error e = errors::Sentinel("varint: encoded integer greater than 65535 (uint16)");
  return e;
}
const Error& errTooLarge32() {
  static const Error e =
      errors::Sentinel("varint: encoded integer greater than 4294967295 (uint32)");
  return e;
}
const Error& errTooLarge64() {
  static const Error e =
      errors::Sentinel("varint: encoded integer greater than 18446744073709551615 (uint64)");
  return e;
}
const Error& errBlockTooShort() {
  static const Error e = errors::Sentinel("varint: not enough data for given block length");
  return e;
}

}  // namespace

const Error& ErrBufTooSmall() {
  static const Error e = errors::Sentinel("varint: buf too small");
  return e;
}

size_t PutUvarint(uint8_t* dst, uint64_t n) {
  size_t i = 0;
  while (n >= 0x80) {
    // The cast keeps the low eight bits, and the OR forces the top one on as the continuation
    // flag. For 300 this writes 0xac; the shift leaves 2, which ends the loop as the last byte.
    dst[i++] = static_cast<uint8_t>(n) | 0x80;
    n >>= 7;
  }
  dst[i++] = static_cast<uint8_t>(n);
  return i;
}

std::vector<uint8_t> Pack8(uint8_t n) {
  if (n < 0x80) return {n};
  // From 128 up, bit 7 of n is already set and doubles as the continuation flag; the 01 then
  // stands for that bit's value. 200 becomes c8 01.
  return {n, 0x01};
}

std::vector<uint8_t> Pack32(uint32_t n) { return Pack64(n); }

std::vector<uint8_t> Pack64(uint64_t n) {
  uint8_t buf[kMaxLen64];
  size_t len = PutUvarint(buf, n);
  return std::vector<uint8_t>(buf, buf + len);
}

size_t EncodedSize(uint64_t n) {
  size_t len = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++len;
  }
  return len;
}

Result<Unpacked<uint8_t>> Unpack8(std::span<const uint8_t> buf) {
  if (buf.empty()) return errors::Unexpected(ErrBufTooSmall());
  if (buf[0] < 0x80) return Unpacked<uint8_t>{buf[0], 1};
  if (buf.size() < 2) return errors::Unexpected(ErrBufTooSmall());
  if (buf[1] != 0x01) return errors::Unexpected(errTooLarge8());
  // buf[0] is the value as it stands: in 85 01, the low bits give 5 and the second byte adds 128,
  // making 133, which is 0x85.
  return Unpacked<uint8_t>{buf[0], 2};
}

Result<Unpacked<uint64_t>> Unpack64(std::span<const uint8_t> buf) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    // Reached only when an eleventh byte exists. Ten continuation bytes at the end of the data
    // fall out of the loop as too small instead.
    if (i == kMaxLen64) {
      // Ten bytes with the continuation bit: longer than any 64-bit value.
      return errors::Unexpected(errTooLarge64());
    }
    uint8_t b = buf[i];
    if (b < 0x80) {
      // Nine bytes fill 63 bits, so the tenth has room for a single bit.
      if (i == kMaxLen64 - 1 && b > 1) return errors::Unexpected(errTooLarge64());
      return Unpacked<uint64_t>{x | (static_cast<uint64_t>(b) << shift), i + 1};
    }
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return errors::Unexpected(ErrBufTooSmall());
}

Result<Unpacked<uint16_t>> Unpack16(std::span<const uint8_t> buf) {
  auto r = Unpack64(buf);
  if (!r) return errors::Unexpected(r.error());
  // 80 80 04 decodes to 4 << 14 = 65536, one too many. A number beyond 64 bits has already failed
  // above, with the uint64 text.
  if (r->value > 0xffff) return errors::Unexpected(errTooLarge16());
  return Unpacked<uint16_t>{static_cast<uint16_t>(r->value), r->n};
}

Result<Unpacked<uint32_t>> Unpack32(std::span<const uint8_t> buf) {
  auto r = Unpack64(buf);
  if (!r) return errors::Unexpected(r.error());
  if (r->value > 0xffffffffu) return errors::Unexpected(errTooLarge32());
  return Unpacked<uint32_t>{static_cast<uint32_t>(r->value), r->n};
}

Result<Block> GetNextBlock(std::span<const uint8_t> buf) {
  auto r = Unpack64(buf);
  if (!r) return errors::Unexpected(r.error());
  // Compare without adding, so that a huge length cannot overflow.
  if (r->value > buf.size() - r->n) return errors::Unexpected(errBlockTooShort());
  // The check above bounds the length by the input size, so the cast loses nothing.
  size_t len = static_cast<size_t>(r->value);
  return Block{buf.subspan(r->n, len), r->n + len};
}

}  // namespace foundation::formats::varint
