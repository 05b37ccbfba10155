#include "foundation/structs/binary.hpp"

#include <string>

#include "foundation/structs/node.hpp"

namespace foundation::structs {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.110] ";
// keep the readable part.
std::string trimExceptionId(const char* what) {
  std::string s(what);
  if (!s.empty() && s[0] == '[') {
    auto end = s.find("] ");
    if (end != std::string::npos) s.erase(0, end + 2);
  }
  return s;
}

template <class Parse>
Error decode(std::span<const uint8_t> data, void* obj, const Type& t, const char* format,
             Parse parse) {
  Node n;
  try {
    n = parse(data);
  } catch (const std::exception& e) {
    // The library reports malformed input only by throwing.
    return errors::Errorf("{}: {}", format, trimExceptionId(e.what()));
  }
  return DecodeNode(n, obj, t, format);
}

}  // namespace

Result<std::vector<uint8_t>> MarshalCBOR(const void* obj, const Type& t) {
  auto n = EncodeNode(obj, t, true);
  if (!n) return Unexpected(n.error());
  return Node::to_cbor(*n);
}

Error UnmarshalCBOR(std::span<const uint8_t> data, void* obj, const Type& t) {
  return decode(data, obj, t, "cbor", [](std::span<const uint8_t> d) {
    return Node::from_cbor(d.begin(), d.end(), true, true, Node::cbor_tag_handler_t::ignore);
  });
}

Result<std::vector<uint8_t>> MarshalMsgPack(const void* obj, const Type& t) {
  auto n = EncodeNode(obj, t, true);
  if (!n) return Unexpected(n.error());
  return Node::to_msgpack(*n);
}

Error UnmarshalMsgPack(std::span<const uint8_t> data, void* obj, const Type& t) {
  return decode(data, obj, t, "msgpack",
                [](std::span<const uint8_t> d) { return Node::from_msgpack(d.begin(), d.end()); });
}

}  // namespace foundation::structs
