/*
 * Makes, compares and prints dynamically typed values. Scalars sit in a union, texts and bytes in
 * a string, and lists and maps behind a shared pointer that has lost its type, so constructors and
 * accessors must agree on what kind_ and elem_ say about the contents. A reference also carries a
 * type pointer, which equality, TypeName and FormatV test before they look at the kind. Floats are
 * printed in two steps: ShortestDigits splits the number into digits and an exponent, and FormatE
 * or FormatF lays these out.
 */
#include "foundation/structs/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "foundation/structs/json.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::structs {

namespace {

// The accessors return a reference even when the kind does not match, so they need an empty object
// that outlives their callers. It is made on first use and never deleted, which keeps it valid
// during static destruction too.
const std::vector<std::string>& EmptyStrings() {
  static const auto* v = new std::vector<std::string>();
  return *v;
}
const ValueList& EmptyList() {
  static const auto* v = new ValueList();
  return *v;
}
const ValueMap& EmptyMap() {
  static const auto* v = new ValueMap();
  return *v;
}

}  // namespace

Value::Value(std::vector<std::string> v) : kind_(Kind::kSlice), elem_(Kind::kString) {
  // The pointer to const void still remembers how to destroy the vector, since make_shared records
  // the real type.
  shared_ = std::make_shared<const std::vector<std::string>>(std::move(v));
}

Value::Value(ValueList v) : kind_(Kind::kSlice), elem_(Kind::kInterface) {
  shared_ = std::make_shared<const ValueList>(std::move(v));
}

Value::Value(ValueMap v) : kind_(Kind::kMap), elem_(Kind::kInterface) {
  shared_ = std::make_shared<const ValueMap>(std::move(v));
}

Value Value::Int(int64_t v) {
  // The constructor tags the value kInt64 from its C++ type; changing the tag alone is enough, as
  // both kinds are read through u_.i.
  Value r(v);
  r.kind_ = Kind::kInt;
  return r;
}

Value Value::Uint(uint64_t v) {
  Value r(v);
  r.kind_ = Kind::kUint;
  return r;
}

Value Value::Uintptr(uint64_t v) {
  Value r(v);
  r.kind_ = Kind::kUintptr;
  return r;
}

// Bytes live in s_ and not in shared_, so AsString() returns them and copying the Value copies
// them. elem_ is what tells them from a text.
Value Value::Bytes(std::string_view data) {
  Value r;
  r.kind_ = Kind::kSlice;
  r.elem_ = Kind::kUint8;
  r.s_ = std::string(data);
  return r;
}

// Cuts v to the width of k by a cast, so OfKind(Kind::kInt8, 300) holds 300 - 256 = 44. A kind
// that is neither an integer nor a float gives nil.
Value Value::OfKind(Kind k, int64_t v) {
  Value r;
  r.kind_ = k;
  switch (k) {
    case Kind::kInt8:
      r.u_.i = static_cast<int8_t>(v);
      break;
    case Kind::kInt16:
      r.u_.i = static_cast<int16_t>(v);
      break;
    case Kind::kInt32:
      r.u_.i = static_cast<int32_t>(v);
      break;
    case Kind::kInt:
    case Kind::kInt64:
      r.u_.i = v;
      break;
    case Kind::kFloat32:
      r.u_.f = static_cast<float>(v);
      break;
    case Kind::kFloat64:
      r.u_.f = static_cast<double>(v);
      break;
    default:
      // The sign bits are kept in the cast to 64 bits and cut off afterwards: -1 for kUint8
      // becomes 255.
      if (IsUnsignedKind(k)) return OfKindUnsigned(k, static_cast<uint64_t>(v));
      return Value();
  }
  return r;
}

Value Value::OfKindUnsigned(Kind k, uint64_t v) {
  Value r;
  r.kind_ = k;
  switch (k) {
    case Kind::kUint8:
      r.u_.u = static_cast<uint8_t>(v);
      break;
    case Kind::kUint16:
      r.u_.u = static_cast<uint16_t>(v);
      break;
    case Kind::kUint32:
      r.u_.u = static_cast<uint32_t>(v);
      break;
    case Kind::kUint:
    case Kind::kUint64:
    case Kind::kUintptr:
      r.u_.u = v;
      break;
    default:
      if (IsSignedKind(k) || IsFloatKind(k)) return OfKind(k, static_cast<int64_t>(v));
      return Value();
  }
  return r;
}

// Stores the two addresses and copies nothing, so the type t has to outlive the Value just as the
// object does.
Value Value::Ref(const void* obj, const Type& t) {
  Value r;
  r.kind_ = t.kind;
  r.u_.p = obj;
  r.type_ = &t;
  return r;
}

Kind Value::elem_kind() const {
  if (type_ && type_->elem) return type_->elem().kind;
  return elem_;
}

std::string Value::TypeName() const {
  if (type_) return type_->name;
  switch (kind_) {
    case Kind::kInvalid:
      return "<nil>";
    case Kind::kSlice:
      if (elem_ == Kind::kUint8) return "[]uint8";
      if (elem_ == Kind::kString) return "[]string";
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    default:
      return std::string(KindName(kind_));
  }
}

const std::vector<std::string>& Value::AsStrings() const {
  // Both tags must match before the cast, as nothing else tells the type of the contents. A
  // reference to a slice falls through to the empty list, because Ref sets neither elem_ nor
  // shared_.
  if (kind_ == Kind::kSlice && elem_ == Kind::kString && shared_)
    return *static_cast<const std::vector<std::string>*>(shared_.get());
  return EmptyStrings();
}

const ValueList& Value::AsList() const {
  if (kind_ == Kind::kSlice && elem_ == Kind::kInterface && shared_ && !type_)
    return *static_cast<const ValueList*>(shared_.get());
  return EmptyList();
}

const ValueMap& Value::AsMap() const {
  if (kind_ == Kind::kMap && shared_ && !type_) return *static_cast<const ValueMap*>(shared_.get());
  return EmptyMap();
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must be identical, with no numeric conversion: Value(1) is an int32 and differs from
  // Value(int64_t{1}).
  if (a.kind_ != b.kind_ || a.type_ != b.type_) return false;
  if (a.type_) return a.u_.p == b.u_.p;
  if (IsSignedKind(a.kind_)) return a.u_.i == b.u_.i;
  if (IsUnsignedKind(a.kind_)) return a.u_.u == b.u_.u;
  switch (a.kind_) {
    case Kind::kInvalid:
      return true;
    case Kind::kBool:
      return a.u_.b == b.u_.b;
    case Kind::kFloat32:
    case Kind::kFloat64:
      // Follows the rules for floats: 0.0 equals -0.0, and NaN does not equal itself, so a list
      // holding NaN differs from its own copy.
      return a.u_.f == b.u_.f;
    case Kind::kString:
      return a.s_ == b.s_;
    case Kind::kSlice:
      if (a.elem_ != b.elem_) return false;
      if (a.elem_ == Kind::kUint8) return a.s_ == b.s_;
      if (a.elem_ == Kind::kString) return a.AsStrings() == b.AsStrings();
      // Comparing the lists calls this operator for their elements, which makes the comparison
      // deep.
      return a.AsList() == b.AsList();
    case Kind::kMap:
      return a.AsMap() == b.AsMap();
    default:
      return false;
  }
}

namespace {

// Shortest round-trip digits of f: "d[.ddd]" without the point, the decimal
// exponent of the first digit and the sign.
struct Digits {
  std::string d;  // at least one digit
  int exp = 0;    // value = 0.d * 10^(exp+1), i.e. d[0] is at 10^exp
  bool neg = false;
};

// Lets to_chars find the digits and takes its text apart: 12.5 gives "1.25e+01", hence d = "125"
// and exp = 1. f must be finite, because the texts for NaN and infinity have no exponent to read.
Digits ShortestDigits(double f, int bits) {
  // The longest shortest form of a double has 24 characters (sign, 17 digits, point, "e-308"), so
  // to_chars does not run out of room.
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    // Going back to float matters: the digits needed to identify a float are fewer than those for
    // the same number as a double.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  }
  std::string_view s(buf, r.ptr - buf);
  Digits out;
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  for (char c : mant) {
    if (c != '.') out.d.push_back(c);
  }
  out.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // Drop trailing zeros of the mantissa (to_chars gives none, but be safe).
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  return out;
}

std::string FormatE(const Digits& g) {
  std::string out;
  if (g.neg) out.push_back('-');
  out.push_back(g.d[0]);
  if (g.d.size() > 1) {
    out.push_back('.');
    out.append(g.d, 1);
  }
  out.push_back('e');
  int exp = g.exp;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // Pads the exponent to two digits: 6 becomes "06", while 100 stays as it is.
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

std::string FormatF(const Digits& g) {
  std::string out;
  if (g.neg) out.push_back('-');
  int n = static_cast<int>(g.d.size());
  if (g.d == "0") {
    out.push_back('0');
    return out;
  }
  // The first digit stands at 10^exp, so -exp - 1 zeros come before it. For 1.5e-7, exp is -7, and
  // six zeros followed by "15" give 0.00000015.
  if (g.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-g.exp - 1), '0');
    out += g.d;
    return out;
  }
  // Integer part: digits 0..exp.
  for (int i = 0; i <= g.exp; ++i) out.push_back(i < n ? g.d[i] : '0');
  // Digits left over after the integer part form the fraction. For 12.5, d has 3 digits and exp +
  // 1 is 2, so "12" is followed by ".5"; for 1e21 the loop has padded with zeros and nothing is
  // left.
  if (n > g.exp + 1) {
    out.push_back('.');
    out.append(g.d, g.exp + 1);
  }
  return out;
}

}  // namespace

// Any fmt other than 'e' and 'f' is handled as 'g'.
std::string FormatFloat(double f, char fmt, int bits) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  Digits g = ShortestDigits(f, bits);
  if (g.d == "0") g.exp = 0;
  switch (fmt) {
    case 'e':
      return FormatE(g);
    case 'f':
      return FormatF(g);
    default:
      if (g.exp < -4 || g.exp >= 6) return FormatE(g);
      return FormatF(g);
  }
}

std::string FormatV(const Value& v) {
  // Must come before the tests on the kind: a reference has the kind of its type, but its union
  // holds a pointer, not a number. The object prints as JSON, or as "<?>" if marshalling fails.
  if (v.IsRef()) {
    auto j = MarshalJSON(v.RefObject(), *v.RefType());
    return j ? *j : std::string("<?>");
  }
  Kind k = v.kind();
  if (IsSignedKind(k)) return fmt::format("{}", v.AsInt());
  if (IsUnsignedKind(k)) return fmt::format("{}", v.AsUint());
  switch (k) {
    case Kind::kInvalid:
      return "<nil>";
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kFloat32:
      return FormatFloat(v.AsFloat(), 'g', 32);
    case Kind::kFloat64:
      return FormatFloat(v.AsFloat(), 'g', 64);
    case Kind::kString:
      return v.AsString();
    case Kind::kSlice: {
      std::string out = "[";
      bool first = true;
      auto sep = [&] {
        if (!first) out.push_back(' ');
        first = false;
      };
      if (v.elem_kind() == Kind::kUint8) {
        // Read as unsigned char so that the byte 0xC8 prints as 200 and not as a negative number.
        for (unsigned char c : v.AsString()) {
          sep();
          out += std::to_string(c);
        }
      } else if (v.elem_kind() == Kind::kString) {
        for (const auto& s : v.AsStrings()) {
          sep();
          out += s;
        }
      } else {
        for (const auto& e : v.AsList()) {
          sep();
          out += FormatV(e);
        }
      }
      out.push_back(']');
      return out;
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, val] : v.AsMap()) {
        if (!first) out.push_back(' ');
        first = false;
        out += key;
        out.push_back(':');
        out += FormatV(val);
      }
      out.push_back(']');
      return out;
    }
    default:
      return "<?>";
  }
}

}  // namespace foundation::structs
