// Reading list files: 'L', an optional 'Z' (the rest is one GZIP stream),
// the entries' format identifier ('J', 'C' or 'M'), then entries, each an
// unsigned varint length followed by that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "firewall/intel/filterlists/records.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/formats/dsd/dsd.hpp"

namespace firewall::intel::filterlists {

// The largest entry accepted; real entries are a few hundred bytes.
inline constexpr size_t kMaxEntrySize = 1 << 20;

// A source of bytes.
class byteReader {
 public:
  virtual ~byteReader() = default;
  // Reads up to n bytes; 0 at the end of the input.
  virtual Result<size_t> read(uint8_t* buf, size_t n) = 0;
  // How many bytes are left, when that is known.
  virtual std::optional<uint64_t> remaining() const { return std::nullopt; }
};

class memoryReader final : public byteReader {
 public:
  explicit memoryReader(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> read(uint8_t* buf, size_t n) override;
  std::optional<uint64_t> remaining() const override { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Reads an open file from its current position; does not close it.
class fileReader final : public byteReader {
 public:
  explicit fileReader(std::FILE* f);
  Result<size_t> read(uint8_t* buf, size_t n) override;
  std::optional<uint64_t> remaining() const override;

 private:
  std::FILE* f_;
  std::optional<uint64_t> size_;
  uint64_t pos_ = 0;
};

// Decompresses a GZIP stream (members in a row are read as one).
class gzipReader final : public byteReader {
 public:
  ~gzipReader() override;
  // Checks the GZIP header; "gzip: invalid header" when it is none.
  static Result<std::unique_ptr<gzipReader>> open(byteReader& src);
  Result<size_t> read(uint8_t* buf, size_t n) override;

 private:
  struct State;
  explicit gzipReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct listHeader {
  bool compressed = false;
  foundation::formats::dsd::Format format = 0;
};

// Reads the header bytes.
Result<listHeader> parseHeader(byteReader& r);

// Decodes the entries of a list file into entries, until the input ends
// (nil), a read or decode error, or ctx ends (its error). Entries longer
// than maxEntrySize, or than what is left of the input, are refused before
// anything is reserved for them.
Error decodeFile(const foundation::concurrency::Context& ctx, byteReader& r,
                 const foundation::concurrency::Channel<listEntry>& entries,
                 size_t maxEntrySize = kMaxEntrySize);

}  // namespace firewall::intel::filterlists
