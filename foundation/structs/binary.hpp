// CBOR and MessagePack through field tables.
//
// Structs are maps keyed by their JSON keys with the same omitempty and
// promotion rules as JSON; byte fields are byte strings, nil lists, maps and
// pointers are null. Decoding matches keys like JSON and reports the first
// value of a wrong type after decoding the rest; malformed input, and
// nesting deeper than 1000 levels, is an error that names the format:
// "cbor: ...", "msgpack: ...". Repeated names in a map decode as in JSON
// (foundation/json/nlohmann.hpp): the last value, where the first stood.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::structs {

Result<std::vector<uint8_t>> MarshalCBOR(const void* obj, const Type& t);
Error UnmarshalCBOR(std::span<const uint8_t> data, void* obj, const Type& t);
Result<std::vector<uint8_t>> MarshalMsgPack(const void* obj, const Type& t);
Error UnmarshalMsgPack(std::span<const uint8_t> data, void* obj, const Type& t);

template <class T>
Result<std::vector<uint8_t>> MarshalCBOR(const T& v) {
  return MarshalCBOR(&v, TypeOf<T>());
}
template <class T>
Error UnmarshalCBOR(std::span<const uint8_t> data, T& v) {
  return UnmarshalCBOR(data, &v, TypeOf<T>());
}
template <class T>
Result<std::vector<uint8_t>> MarshalMsgPack(const T& v) {
  return MarshalMsgPack(&v, TypeOf<T>());
}
template <class T>
Error UnmarshalMsgPack(std::span<const uint8_t> data, T& v) {
  return UnmarshalMsgPack(data, &v, TypeOf<T>());
}

}  // namespace foundation::structs
