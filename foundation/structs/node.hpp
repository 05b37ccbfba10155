// Field tables over nlohmann::ordered_json trees (internal to the coders and
// the JSON accessor; include only from .cpp files, the header is heavy).
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/errors/errors.hpp"
#include "foundation/json/nlohmann.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::structs {

using Node = nlohmann::ordered_json;

// DecodeNode fills the object at obj from n. `format` prefixes type errors
// ("json", "cbor", "msgpack"; empty for none).
Error DecodeNode(const Node& n, void* obj, const Type& t, std::string_view format);

// DecodeObjectMembers fills a map at obj (t a map type) from a document
// whose top level is an object, one member at a time as parse hands them to
// its argument (json::ParseObjectMembers and its binary form), so that the
// document never stands whole as a tree. The members go into a map of their
// own first, which obj takes over only once all are read and decoded: on
// false (t no map, the document no object or not read to its end, a member
// not decoded) obj is as it was, and the caller decodes the document the
// usual way, which tells the error. A repeated name's last value counts, as
// with DecodeNode.
bool DecodeObjectMembers(void* obj, const Type& t, std::string_view format,
                         const std::function<bool(const json::MemberFn&)>& parse);

// EncodeNode builds the tree of the object; binary = byte fields as binary
// values (CBOR, MessagePack) rather than Base64 strings.
Result<Node> EncodeNode(const void* obj, const Type& t, bool binary);
Result<Node> ValueToNode(const Value& v, bool binary);

// NodeToValue gives the generic forms; with json_numbers every number is a
// float64, otherwise integers stay int64 (negative) or uint64.
Value NodeToValue(const Node& n, bool json_numbers);

}  // namespace foundation::structs
