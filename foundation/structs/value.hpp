// Value: a dynamically typed value.
//
// A Value is what an accessor reads from and writes to a field whose type is
// not known in advance, what a query condition compares with, and what a
// field of the interface kind holds. It keeps the exact kind it was made
// from (an int8 stays an int8) because setting a field checks widths and
// error texts name kinds. Decoded JSON gives the generic forms: nil, bool,
// float64, string, a list of Values and a map of Values.
//
// A Value is cheap to copy: lists and maps are shared and immutable. A
// reference Value (Ref) points at a typed object described by a field table
// and is valid only while that object lives.
//
//   Value v = int8_t{5};        v.kind() == Kind::kInt8, v.TypeName() == "int8"
//   Value s = "text";           Kind::kString
//   Value l = std::vector<std::string>{"a", "b"};   "[]string"
//   Value n;                    Kind::kInvalid, printed as "<nil>", JSON null
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/structs/kind.hpp"

namespace foundation::structs {

class Type;
class Value;

using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  Value() = default;  // nil
  Value(std::nullptr_t) {}
  Value(bool v) : kind_(Kind::kBool) { u_.b = v; }
  Value(signed char v) : kind_(Kind::kInt8) { u_.i = v; }
  Value(short v) : kind_(Kind::kInt16) { u_.i = v; }
  Value(int v) : kind_(Kind::kInt32) { u_.i = v; }
  Value(long v) : kind_(Kind::kInt64) { u_.i = v; }
  Value(long long v) : kind_(Kind::kInt64) { u_.i = v; }
  Value(unsigned char v) : kind_(Kind::kUint8) { u_.u = v; }
  Value(unsigned short v) : kind_(Kind::kUint16) { u_.u = v; }
  Value(unsigned int v) : kind_(Kind::kUint32) { u_.u = v; }
  Value(unsigned long v) : kind_(Kind::kUint64) { u_.u = v; }
  Value(unsigned long long v) : kind_(Kind::kUint64) { u_.u = v; }
  Value(float v) : kind_(Kind::kFloat32) { u_.f = v; }
  Value(double v) : kind_(Kind::kFloat64) { u_.f = v; }
  Value(const char* v) : kind_(Kind::kString), s_(v) {}
  Value(std::string_view v) : kind_(Kind::kString), s_(v) {}
  Value(std::string v) : kind_(Kind::kString), s_(std::move(v)) {}
  Value(std::vector<std::string> v);  // []string
  Value(ValueList v);                 // []interface {}
  Value(ValueMap v);                  // map[string]interface {}

  // Word-size signed and unsigned integers and the pointer-sized one.
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value Uintptr(uint64_t v);
  // A byte slice ([]uint8).
  static Value Bytes(std::string_view data);
  // A typed value of the same kind as a field: an integer or float of the
  // given numeric kind (the number is cut to the kind's width).
  static Value OfKind(Kind k, int64_t v);
  static Value OfKindUnsigned(Kind k, uint64_t v);
  // A reference to an object of type t (a struct, slice, map, ...).
  static Value Ref(const void* obj, const Type& t);

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kInvalid; }
  // For slices: kUint8 (bytes), kString ([]string) or kInterface
  // ([]interface {}); for references the element kind of the type.
  Kind elem_kind() const;
  // The type's name as printed for %T: "int64", "[]string",
  // "map[string]interface {}", "<nil>", or a described type's name.
  std::string TypeName() const;

  // Scalar contents; valid for the matching kinds only.
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }              // signed kinds
  uint64_t AsUint() const { return u_.u; }            // unsigned kinds
  double AsFloat() const { return u_.f; }             // float kinds (float32 widened)
  const std::string& AsString() const { return s_; }  // string, bytes
  const std::vector<std::string>& AsStrings() const;  // []string
  const ValueList& AsList() const;                    // []interface {}
  const ValueMap& AsMap() const;                      // map[string]interface {}
  bool IsRef() const { return type_ != nullptr; }
  const void* RefObject() const { return u_.p; }
  const Type* RefType() const { return type_; }

  // Deep equality of kind and contents (references: same object and type).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kInvalid;
  Kind elem_ = Kind::kInvalid;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const void* p;
  } u_{.u = 0};
  const Type* type_ = nullptr;
  std::string s_;
  std::shared_ptr<const void> shared_;  // list or map contents
};

// FormatV prints v like the %v verb: integers in decimal, floats like
// FormatFloat(f, 'g', bits), bools as true/false, texts as they are, lists
// as "[a b]", maps as "map[k:v]" (keys sorted), nil as "<nil>".
std::string FormatV(const Value& v);

// FormatFloat prints f with the fewest digits that read back to the same
// number of the given width (32 or 64 bits):
//   'e': d.ddde±dd (at least two exponent digits)
//   'f': no exponent
//   'g': 'e' when the decimal exponent is below -4 or at least 6, else 'f'
// NaN, +Inf and -Inf print as "NaN", "+Inf" and "-Inf".
std::string FormatFloat(double f, char fmt, int bits = 64);

}  // namespace foundation::structs
