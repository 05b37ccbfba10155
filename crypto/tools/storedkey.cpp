/*
 * Handles the framing of stored keys: opening one consumes and checks the version, leaving the
 * tool's own fields to be read, and variable-length fields are written with a length in front.
 */
#include "crypto/tools/storedkey.hpp"

#include "foundation/formats/varint/varint.hpp"

namespace crypto::tools {

namespace container = foundation::container;
namespace varint = foundation::formats::varint;

Result<container::Container> OpenStoredKey(ByteView stored) {
  auto c = container::Container::New({container::Slice::Borrow(stored)});
  auto version = c.GetNextN8();
  if (!version || *version != 1) return foundation::errors::Unexpected(ErrInvalidKey());
  return c;
}

void AppendBlock(Bytes& out, ByteView data) {
  uint8_t len[varint::kMaxLen64];
  // Only the bytes PutUvarint reports as written are copied.
  out.insert(out.end(), len, len + varint::PutUvarint(len, data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace crypto::tools
