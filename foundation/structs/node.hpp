// Field tables over nlohmann::ordered_json trees (internal to the coders and
// the JSON accessor; include only from .cpp files, the header is heavy).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::structs {

using Node = nlohmann::ordered_json;

// DecodeNode fills the object at obj from n. `format` prefixes type errors
// ("json", "cbor", "msgpack"; empty for none).
Error DecodeNode(const Node& n, void* obj, const Type& t, std::string_view format);

// EncodeNode builds the tree of the object; binary = byte fields as binary
// values (CBOR, MessagePack) rather than Base64 strings.
Result<Node> EncodeNode(const void* obj, const Type& t, bool binary);
Result<Node> ValueToNode(const Value& v, bool binary);

// NodeToValue gives the generic forms; with json_numbers every number is a
// float64, otherwise integers stay int64 (negative) or uint64.
Value NodeToValue(const Node& n, bool json_numbers);

}  // namespace foundation::structs
