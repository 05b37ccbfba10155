// Kinds of values described by field tables and carried by Value.
//
// The kinds mirror the dynamic kinds of the system's original typed values;
// their lower-case names appear in error texts ("int64", "slice", "ptr").
#pragma once

#include <cstdint>
#include <string_view>

namespace foundation::structs {

enum class Kind : uint8_t {
  kInvalid,  // no value at all
  kBool,
  kInt,  // word-size signed integer (64 bits here)
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint,  // word-size unsigned integer
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kUintptr,  // pointer-sized unsigned integer
  kFloat32,
  kFloat64,
  kString,
  kSlice,
  kMap,
  kStruct,
  kPtr,
  kInterface,  // a dynamically typed value (Value)
};

// KindName returns the lower-case name of k: "bool", "int8", "uintptr",
// "float64", "string", "slice", "map", "struct", "ptr", "interface",
// "invalid".
std::string_view KindName(Kind k);

inline constexpr bool IsSignedKind(Kind k) { return k >= Kind::kInt && k <= Kind::kInt64; }
inline constexpr bool IsUnsignedKind(Kind k) { return k >= Kind::kUint && k <= Kind::kUintptr; }
inline constexpr bool IsIntegerKind(Kind k) { return IsSignedKind(k) || IsUnsignedKind(k); }
inline constexpr bool IsFloatKind(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }

// BitsOf returns the width of a numeric kind in bits (64 for the word-size
// and pointer-size kinds), 0 for the others.
int BitsOf(Kind k);

}  // namespace foundation::structs
