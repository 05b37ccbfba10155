// Byte streams and unpackers of the resource registry.
//
// A stored file can be unpacked on demand through its handle (File::Unpack)
// with an Unpacker, such as UnpackGZIP for GZIP-compressed files (RFC 1952,
// several members in a row read as one stream). Zip archives are unpacked
// into a directory beside them (Resource::UnpackArchive). Both are capped:
// no more than the registry's MaxUnpackSize bytes (kMaxUnpackSize unless a
// caller set less) are written for one unpacking, and reaching it is an error
// that leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "foundation/errors/errors.hpp"

namespace foundation::updater {

// The most that one unpacking writes: 10^9 bytes.
inline constexpr uint64_t kMaxUnpackSize = 1000000000;

// A stream of bytes, read by one thread.
class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to buf.size() bytes and returns their number; 0 at the end.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Releases what the stream holds; streams without anything to release
  // give nil.
  virtual Error Close() { return Error(); }
};

// An Unpacker turns the stream of a stored file into the stream of its
// unpacked content. The returned stream may read from stored until it is
// closed or destroyed.
using Unpacker = std::function<Result<std::unique_ptr<Reader>>(Reader& stored)>;

// UnpackGZIP reads the GZIP header of in at once (its error is returned)
// and gives a stream of the decompressed data. Corrupt data, a bad checksum
// or a cut stream are read errors ("gzip: ...").
Result<std::unique_ptr<Reader>> UnpackGZIP(Reader& in);

}  // namespace foundation::updater
