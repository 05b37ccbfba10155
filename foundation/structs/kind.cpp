/*
 * Translates kinds into the two facts other code asks of them: a printable name and a storage
 * width. Both functions are plain switches without state, and the scalar loads and stores pick
 * their memcpy size from the width.
 */
#include "foundation/structs/kind.hpp"

namespace foundation::structs {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kInvalid:
      return "invalid";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint:
      return "uint";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kUintptr:
      return "uintptr";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kSlice:
      return "slice";
    case Kind::kMap:
      return "map";
    case Kind::kStruct:
      return "struct";
    case Kind::kPtr:
      return "ptr";
    case Kind::kInterface:
      return "interface";
  }
  // Reached only when k holds a number outside the enumerators, since the switch names each of
  // them.
  return "invalid";
}

// Float kinds count here too. Range checks elsewhere test for a width below 64 before shifting,
// because shifting a 64-bit value by 64 is undefined.
int BitsOf(Kind k) {
  switch (k) {
    case Kind::kInt8:
    case Kind::kUint8:
      return 8;
    case Kind::kInt16:
    case Kind::kUint16:
      return 16;
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kFloat32:
      return 32;
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kUint:
    case Kind::kUint64:
    case Kind::kUintptr:
    case Kind::kFloat64:
      return 64;
    default:
      return 0;
  }
}

}  // namespace foundation::structs
