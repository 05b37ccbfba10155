/*
 * Turns objects described by a Type into CBOR or MessagePack and back. Encoding builds a whole
 * node tree first and hands it to the JSON library's serializer. Decoding goes through one shared
 * helper, to which the two formats pass a format tag and the name used in messages.
 */
#include "foundation/structs/binary.hpp"

#include "foundation/json/nlohmann.hpp"
#include "foundation/structs/node.hpp"

namespace foundation::structs {

namespace {

Error decode(std::span<const uint8_t> data, void* obj, const Type& t, json::BinaryFormat format,
             const char* name) {
  if (DecodeObjectMembers(obj, t, name, [&](const json::MemberFn& onMember) {
        return json::ParseObjectMembersBinary(data, format, onMember);
      })) {
    return {};
  }
  // Reached when the member-by-member attempt returned false; data is read again from its start,
  // so the error returned comes from this path.
  auto n = json::ParseOrderedBinary(data, format);
  if (!n) return n.error();
  return DecodeNode(*n, obj, t, name);
}

}  // namespace

Result<std::vector<uint8_t>> MarshalCBOR(const void* obj, const Type& t) {
  auto n = EncodeNode(obj, t, true);
  if (!n) return Unexpected(n.error());
  return Node::to_cbor(*n);
}

Error UnmarshalCBOR(std::span<const uint8_t> data, void* obj, const Type& t) {
  return decode(data, obj, t, json::BinaryFormat::CBOR, "cbor");
}

Result<std::vector<uint8_t>> MarshalMsgPack(const void* obj, const Type& t) {
  auto n = EncodeNode(obj, t, true);
  if (!n) return Unexpected(n.error());
  return Node::to_msgpack(*n);
}

Error UnmarshalMsgPack(std::span<const uint8_t> data, void* obj, const Type& t) {
  return decode(data, obj, t, json::BinaryFormat::MsgPack, "msgpack");
}

}  // namespace foundation::structs
