// List-file fixtures written by the tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "firewall/intel/filterlists/records.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/structs/binary.hpp"
#include "foundation/structs/json.hpp"

namespace firewall::intel::filterlists::testing {

// Builds list files in memory for tests: entries are encoded one by one, joined into a
// length-prefixed stream, optionally compressed, and put behind a short header. The one format
// character picks the encoding and is also written into that header, so both agree.
inline listEntry entry(std::string type, std::string entity, std::vector<std::string> sources,
                       bool whitelist = false) {
  listEntry e;
  e.Type = std::move(type);
  e.Entity = std::move(entity);
  e.Whitelist = whitelist;
  // Source "a" yields the pair "a" and "res-a"; order and duplicates are kept.
  for (auto& s : sources) e.Resources.push_back({s, "res-" + s});
  return e;
}

// 'J' gives JSON and 'C' CBOR; any other character falls through to MsgPack.
inline std::string encodeEntry(const listEntry& e, char format) {
  if (format == 'J') return *foundation::structs::MarshalJSON(e);
  std::vector<uint8_t> b = format == 'C' ? *foundation::structs::MarshalCBOR(e)
                                         : *foundation::structs::MarshalMsgPack(e);
  return std::string(b.begin(), b.end());
}

inline std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized to the worst case, so the single Z_FINISH call below can complete; the excess is cut off
  // afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The entry stream: each entry as a varint length and its bytes.
inline std::string entryStream(const std::vector<listEntry>& entries, char format) {
  std::string out;
  for (const auto& e : entries) {
    std::string body = encodeEntry(e, format);
    // The length counts the encoded body alone, not the prefix.
    auto len = foundation::formats::varint::Pack64(body.size());
    out.append(len.begin(), len.end());
    out += body;
  }
  return out;
}

// A whole list file in format, GZIP-compressed or not.
inline std::string listFile(const std::vector<listEntry>& entries, char format, bool compressed) {
  std::string stream = entryStream(entries, format);
  if (!compressed) return std::string("L") + format + stream;
  // The header stays outside the compressed data: JSON gives "LZJ", then the gzip bytes.
  return std::string("LZ") + format + gzip(stream);
}

}  // namespace firewall::intel::filterlists::testing
