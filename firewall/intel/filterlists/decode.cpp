/*
 * Turns a list file into entries on a channel, one at a time, so that the whole list is never held
 * in memory. decodeFile has parseHeader take the two or three plain bytes, puts a gzipReader on
 * the same source if the rest is compressed, then loops: length, bytes, decode, send. The readers
 * share one convention: a read may return fewer bytes than asked for, and 0 means the end. Whether
 * that end is normal or a cut file is decided by the caller, from where it falls. Readers borrow
 * their source, which must outlive them.
 */
#include "firewall/intel/filterlists/decode.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/structs/serial.hpp"

namespace firewall::intel::filterlists {

namespace errors = foundation::errors;
namespace dsd = foundation::formats::dsd;
using foundation::concurrency::Channel;
using foundation::concurrency::Context;

// memoryReader

Result<size_t> memoryReader::read(uint8_t* buf, size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap.
  size_t take = std::min(n, data_.size() - pos_);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (take > 0) std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

// fileReader

fileReader::fileReader(std::FILE* f) : f_(f) {
  struct stat st;
  long at = std::ftell(f);
  // Only a regular file with a known position has a size to rely on. For a pipe, for instance,
  // size_ stays empty and remaining() answers nullopt.
  if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && at >= 0 &&
      st.st_size >= at) {
    size_ = static_cast<uint64_t>(st.st_size);
    pos_ = static_cast<uint64_t>(at);
  }
}

Result<size_t> fileReader::read(uint8_t* buf, size_t n) {
  size_t got = std::fread(buf, 1, n, f_);
  // A short count alone is no error: bytes read before a failure are handed out first, and the
  // failure is reported once a call yields nothing.
  if (got == 0 && std::ferror(f_)) {
    return errors::Unexpected(errors::Errorf("read: {}", std::strerror(errno)));
  }
  pos_ += got;
  return got;
}

std::optional<uint64_t> fileReader::remaining() const {
  if (!size_) return std::nullopt;
  // A file that grew after it was opened can be read past the size noted then; the answer is 0
  // instead of a wrapped, huge number.
  return *size_ > pos_ ? *size_ - pos_ : 0;
}

// gzipReader

struct gzipReader::State {
  byteReader* src = nullptr;
  // zlib's internal state points back to this struct, so it must not move once initialised; State
  // therefore stays on the heap behind a unique_ptr.
  z_stream zs{};
  bool inited = false;
  bool srcEOF = false;
  bool streamEnd = false;
  std::vector<uint8_t> in = std::vector<uint8_t>(64 * 1024);
  // Compressed bytes used so far, for the offset in error messages; it counts from the start of
  // the GZIP stream, not of the file.
  uint64_t consumed = 0;
  // Decompressed bytes over all members together, so that splitting the data into many members
  // does not get round the limit.
  uint64_t produced = 0;
  // A list is streamed, never held whole, but its size still bounds the time
  // and disk space a file can make us spend: the envelope's limit applies.
  uint64_t limit = dsd::MaxDecompressedSize();

  ~State() {
    if (inited) inflateEnd(&zs);
  }

  // Refills the input buffer when it is empty; false at the source's end.
  Result<bool> fill() {
    // Input that inflate has not used yet still lies in the buffer; refilling now would overwrite
    // it.
    if (zs.avail_in > 0) return true;
    if (srcEOF) return false;
    auto got = src->read(in.data(), in.size());
    if (!got) return errors::Unexpected(got.error());
    if (*got == 0) {
      srcEOF = true;
      return false;
    }
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(*got);
    return true;
  }
};

gzipReader::gzipReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
gzipReader::~gzipReader() = default;

Result<std::unique_ptr<gzipReader>> gzipReader::open(byteReader& src) {
  auto s = std::unique_ptr<State>(new (std::nothrow) State());
  if (!s) return errors::Unexpected(errors::New("out of memory"));
  s->src = &src;
  // The fixed part of the header: magic, method (deflate).
  size_t have = 0;
  // The source may return fewer bytes than asked for, hence the loop. No byte at all is a plain
  // EOF; one or two bytes are a cut header.
  while (have < 3) {
    auto got = src.read(s->in.data() + have, 3 - have);
    if (!got) return errors::Unexpected(got.error());
    if (*got == 0) return errors::Unexpected(have == 0 ? errors::New("EOF") : dsd::ErrUnexpectedEOF());
    have += *got;
  }
  if (s->in[0] != 0x1f || s->in[1] != 0x8b || s->in[2] != 8) {
    return errors::Unexpected(errors::New("gzip: invalid header"));
  }
  // The three bytes checked are already gone from the source, so they become inflate's first
  // input. fill() leaves them alone until they are used.
  s->zs.next_in = s->in.data();
  s->zs.avail_in = 3;
  // Adding 16 makes zlib accept only the GZIP wrapper and verify its checksum and length;
  // MAX_WBITS allows the largest window.
  if (inflateInit2(&s->zs, 16 + MAX_WBITS) != Z_OK) {
    return errors::Unexpected(errors::New("gzip: cannot initialise decompressor"));
  }
  s->inited = true;
  return std::unique_ptr<gzipReader>(new gzipReader(std::move(s)));
}

Result<size_t> gzipReader::read(uint8_t* buf, size_t n) {
  State& s = *s_;
  if (n == 0) return 0;
  for (;;) {
    if (s.streamEnd) {
      // Another member may follow; only GZIP data is allowed after one.
      auto more = s.fill();
      if (!more) return errors::Unexpected(more.error());
      // Between members the end of the source is the normal end of the stream. Further down,
      // inside a member, the same end means a cut file.
      if (!*more) return 0;
      if (inflateReset(&s.zs) != Z_OK) return errors::Unexpected(errors::New("gzip: invalid header"));
      s.streamEnd = false;
    }
    auto more = s.fill();
    if (!more) return errors::Unexpected(more.error());
    if (!*more) return errors::Unexpected(dsd::ErrUnexpectedEOF());
    s.zs.next_out = buf;
    // avail_out is only 32 bits wide, so one call produces at most 1 GiB; the caller reads again
    // for more.
    s.zs.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    const uInt before = s.zs.avail_in;
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    s.consumed += before - s.zs.avail_in;
    size_t produced = std::min<size_t>(n, 1u << 30) - s.zs.avail_out;
    // The last output of a member can arrive together with its end. The flag keeps the end for the
    // next pass, and the output is returned first.
    if (rc == Z_STREAM_END) {
      s.streamEnd = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string_view msg = s.zs.msg ? s.zs.msg : "";
      if (msg.find("header") != std::string_view::npos ||
          msg.find("unknown compression method") != std::string_view::npos) {
        return errors::Unexpected(errors::New("gzip: invalid header"));
      }
      if (msg == "incorrect data check" || msg == "incorrect length check") {
        return errors::Unexpected(errors::New("gzip: invalid checksum"));
      }
      return errors::Unexpected(errors::Errorf("flate: corrupt input before offset {}", s.consumed));
    }
    // inflate may use input without giving output, as while reading a member's header. Returning 0
    // then would look like the end, so the loop goes on.
    if (produced > 0) {
      s.produced += produced;
      if (s.produced > s.limit) {
        return errors::Unexpected(
            errors::Errorf("dsd: decompressed data exceeds the limit of {} bytes", s.limit));
      }
      return produced;
    }
  }
}

// The header and the entries.

namespace {

// Reads exactly n bytes; the unexpected-end-of-input error when the input
// ends first.
Error readFull(byteReader& r, uint8_t* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = r.read(buf + have, n - have);
    if (!got) return got.error();
    if (*got == 0) return dsd::ErrUnexpectedEOF();
    have += *got;
  }
  return {};
}

Result<uint8_t> readByte(byteReader& r) {
  uint8_t b = 0;
  auto got = r.read(&b, 1);
  if (!got) return errors::Unexpected(got.error());
  if (*got == 0) return errors::Unexpected(errors::New("EOF"));
  return b;
}

// An unsigned varint read a byte at a time: nullopt when the input ends
// before its first byte.
Result<std::optional<uint64_t>> readUvarint(byteReader& r) {
  // Seven bits per byte, lowest group first; a set high bit means that more follow. For example,
  // ac 02 is 44 + (2 << 7) = 300.
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b = 0;
    auto got = r.read(&b, 1);
    if (!got) return errors::Unexpected(got.error());
    if (*got == 0) {
      if (i == 0) return std::optional<uint64_t>();
      return errors::Unexpected(dsd::ErrUnexpectedEOF());
    }
    // Nine bytes carry 63 bits, so the tenth has room for one more: any value above 1 would
    // overflow.
    if (i == 9 && b > 1) break;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return std::optional<uint64_t>(v);
  }
  return errors::Unexpected(errors::New("varint overflows a 64-bit integer"));
}

}  // namespace

Result<listHeader> parseHeader(byteReader& r) {
  // Single-byte reads leave everything after the header in the source, where gzipReader::open or
  // the entry loop must find it. The format byte is not checked here; an unknown one fails when
  // the first entry is decoded.
  auto b0 = readByte(r);
  if (!b0) return errors::Unexpected(b0.error());
  if (*b0 != dsd::LIST) {
    return errors::Unexpected(errors::Errorf("unexpected file type: {} ({}), expected dsd list",
                                             *b0, static_cast<char>(*b0)));
  }
  auto b1 = readByte(r);
  if (!b1) return errors::Unexpected(b1.error());
  listHeader h;
  if (*b1 == dsd::GZIP) {
    auto b2 = readByte(r);
    if (!b2) return errors::Unexpected(b2.error());
    h.compressed = true;
    h.format = *b2;
  } else {
    h.format = *b1;
  }
  return h;
}

Error decodeFile(const Context& ctx, byteReader& r, const Channel<listEntry>& entries,
                 size_t maxEntrySize) {
  auto h = parseHeader(r);
  if (!h) return errors::Wrap(h.error(), "failed to parser header");
  byteReader* in = &r;
  // Owns the decompressor for the whole loop, as in points into it.
  std::unique_ptr<gzipReader> gz;
  if (h->compressed) {
    auto opened = gzipReader::open(r);
    if (!opened) return errors::Wrap(opened.error(), "failed to open gzip reader");
    gz = std::move(*opened);
    in = gz.get();
  }
  std::vector<uint8_t> buf;
  for (;;) {
    auto length = readUvarint(*in);
    if (!length) return errors::Wrap(length.error(), "failed to load varint entity length");
    // The input ended exactly between two entries, which is the only successful way out.
    if (!*length) return {};
    const uint64_t n = **length;
    if (n > maxEntrySize) {
      return errors::Errorf("entity length {} exceeds the limit of {} bytes", n, maxEntrySize);
    }
    // A GZIP stream does not know what is left, so there maxEntrySize alone bounds the allocation
    // below, and a cut entry is noticed by readFull.
    if (auto left = in->remaining(); left && n > *left) return dsd::ErrUnexpectedEOF();
    try {
      // The buffer is reused, so its capacity grows to the largest entry and is not allocated anew
      // for each one.
      buf.resize(n);
    } catch (const std::bad_alloc&) {
      return errors::New("failed to read entity: out of memory");
    }
    if (Error err = readFull(*in, buf.data(), n)) return err;
    // A new entry per pass, so that a field absent from the input cannot keep the previous entry's
    // value.
    listEntry e;
    auto serial = foundation::structs::Serial::Of(e);
    if (Error err = dsd::LoadAsFormat(buf, h->format, serial)) {
      return errors::Wrap(err, "failed to decoded DSD encoded entity");
    }
    // A full channel makes this wait, which holds the reading to the receiver's pace. If the
    // context has ended, its error takes precedence over the channel's.
    if (Error err = entries.Send(ctx, std::move(e))) return ctx.Err() ? ctx.Err() : err;
  }
}

}  // namespace firewall::intel::filterlists
