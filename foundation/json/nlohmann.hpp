// nlohmann::json values through the shared writer, and parsing into them.
//
// Write/Marshal lay a value out by the writer's rules (writer.hpp): object
// members in the value's own order (insertion order for ordered_json, sorted
// for json), integers as integers, floats by the float rules, binary values
// as Base64 strings. NaN or infinity is an error.
//
// Parse reads one JSON document. Like the writer it never throws and never
// refuses text for its encoding: bytes that are not valid UTF-8 and \u
// escapes of unpaired surrogates become U+FFFD. Syntax errors, nesting deeper
// than kMaxDepth and numbers out of range come back as an Error:
// "json: invalid character 'x' looking for beginning of value at offset 3".
//
// ParseOrdered and ParseOrderedBinary take time linear in the input, however
// many members an object has. A name repeated within one object keeps the
// first one's place and takes the last one's value: {"a":1,"b":2,"a":3}
// reads as {"a":3,"b":2} (Parse, whose objects are sorted, also keeps the
// last value).
// Only this header's users pay for <nlohmann/json.hpp>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/errors/errors.hpp"
#include "foundation/json/writer.hpp"

namespace foundation::json {

// Writes v as the next value of w; returns w.Err().
Error Write(Writer& w, const nlohmann::ordered_json& v);
Error Write(Writer& w, const nlohmann::json& v);

// The compact document for v.
Result<std::string> Marshal(const nlohmann::ordered_json& v);
Result<std::string> Marshal(const nlohmann::json& v);
// The document for v indented with `indent` per level.
Result<std::string> MarshalIndent(const nlohmann::ordered_json& v, std::string_view indent);
Result<std::string> MarshalIndent(const nlohmann::json& v, std::string_view indent);

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);
Result<nlohmann::json> Parse(std::string_view text);

// The binary encodings of the same trees. Their readers recurse per level, so
// nesting deeper than kMaxBinaryDepth is refused ("cbor: nesting deeper than
// 1000 levels"); malformed input is "cbor: ..." or "msgpack: ...".
inline constexpr std::size_t kMaxBinaryDepth = 1000;
enum class BinaryFormat { CBOR, MsgPack };
Result<nlohmann::ordered_json> ParseOrderedBinary(std::span<const uint8_t> data,
                                                  BinaryFormat format);

// Reads a document whose top level is an object one member at a time: each
// member's name and value (an ordered tree, as ParseOrdered builds it) go to
// onMember as soon as the member ends, in document order, a repeated name as
// often as it comes. So a large object never stands whole in memory.
// Returns true once the whole document is read. Returns false, having
// stopped where it was, when the top level is not an object, the document is
// malformed or nests too deep, or onMember returns false; ParseOrdered or
// ParseOrderedBinary then tell what is wrong with it.
using MemberFn = std::function<bool(std::string&& name, nlohmann::ordered_json&& value)>;
bool ParseObjectMembers(std::string_view text, const MemberFn& onMember);
bool ParseObjectMembersBinary(std::span<const uint8_t> data, BinaryFormat format,
                              const MemberFn& onMember);

}  // namespace foundation::json
