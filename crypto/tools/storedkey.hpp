// Stored keys of the tools: every stored key starts with the format version
// 1 as a varint, followed by the tool's own fields.
#pragma once

#include "crypto/tools/tools.hpp"
#include "foundation/container/container.hpp"

namespace crypto::tools {

// OpenStoredKey returns a container over stored (without copying) whose
// read position is just after the version. A missing version, one that
// does not fit 8 bits, or one other than 1 is ErrInvalidKey().
// REQUIRES: stored outlives the container.
Result<foundation::container::Container> OpenStoredKey(ByteView stored);

// AppendBlock appends the varint of data's length, then data.
void AppendBlock(Bytes& out, ByteView data);

}  // namespace crypto::tools
