/*
 * Inflates gzip input in steps of up to 64 KiB and appends each step's output to one vector, so
 * the size limit is enforced while decoding. The loop walks the input with next and left, while zs
 * carries the decoder state from pass to pass. At the end of a member it either returns or resets
 * the decoder for the bytes that follow. zlib's data errors go through inflateError, which picks
 * the error text.
 */
#include "foundation/formats/dsd/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "foundation/formats/dsd/dsd.hpp"

namespace foundation::formats::dsd {
namespace {

Error inflateError(const z_stream& zs, size_t consumed) {
  std::string_view msg = zs.msg ? zs.msg : "";
  // zlib uses one code, Z_DATA_ERROR, for bad headers, checksums and bodies, so only the message
  // text tells them apart.
  if (msg.find("header") != std::string_view::npos ||
      msg.find("unknown compression method") != std::string_view::npos) {
    return errors::New("gzip: invalid header");
  }
  if (msg == "incorrect data check" || msg == "incorrect length check") {
    return errors::New("gzip: invalid checksum");
  }
  return errors::Errorf("flate: corrupt input before offset {}", consumed);
}

}  // namespace

Result<std::vector<uint8_t>> GunzipCapped(std::span<const uint8_t> data, size_t max) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  // 16 + MAX_WBITS: GZIP wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return errors::Unexpected(errors::New("gzip: cannot initialise decompressor"));
  }
  // Declared only after a successful init, so each return below releases the zlib state.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::vector<uint8_t> out;
  const uint8_t* next = data.data();
  size_t left = data.size();
  uint8_t chunk[64 * 1024];

  for (;;) {
    // zlib takes 32-bit lengths.
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    size_t offered = zs.avail_in;
    zs.next_out = chunk;
    zs.avail_out = sizeof(chunk);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t used = offered - zs.avail_in;
    next += used;
    left -= used;
    size_t produced = sizeof(chunk) - zs.avail_out;
    // out.size() never exceeds max, so the subtraction cannot wrap. With max 100000 and 65536
    // bytes held, a step may add at most 34464.
    if (produced > max - out.size()) {
      return errors::Unexpected(
          errors::Errorf("dsd: decompressed data exceeds the limit of {} bytes", max));
    }
    out.insert(out.end(), chunk, chunk + produced);

    switch (rc) {
      case Z_STREAM_END:
        if (left == 0) return out;
        // Another member follows; it must start with a valid header.
        inflateReset(&zs);
        continue;
      case Z_DATA_ERROR:
        return errors::Unexpected(inflateError(zs, data.size() - left));
      case Z_MEM_ERROR:
        return errors::Unexpected(errors::New("gzip: out of memory"));
      case Z_OK:
      // Z_BUF_ERROR is not fatal in zlib; decoding can go on with more input or a fresh chunk.
      case Z_BUF_ERROR:
        if (used == 0 && produced == 0) {
          // No progress: the stream ends before its end marker.
          if (left == 0) return errors::Unexpected(ErrUnexpectedEOF());
          return errors::Unexpected(errors::New("gzip: decompression made no progress"));
        }
        continue;
      default:
        return errors::Unexpected(
            errors::Errorf("gzip: {}", zs.msg ? zs.msg : "decompression failed"));
    }
  }
}

}  // namespace foundation::formats::dsd
