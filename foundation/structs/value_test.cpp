/*
 * Checks the kinds and type names of Values made in different ways, the text FormatV prints for
 * them, and the digits and layout FormatFloat chooses. Two of the tests are tables run by a loop,
 * which adds the row's name or number to a failure.
 */
#include "foundation/structs/value.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace foundation::structs {
namespace {

TEST(Value, KindsAndTypeNames) {
  struct Case {
    Value v;
    Kind k;
    const char* name;
  };
  // The literal 1 is an int and so becomes int32; the word-size kind has to be asked for with
  // Value::Int.
  const Case cases[] = {
      {Value(), Kind::kInvalid, "<nil>"},
      {Value(int8_t{1}), Kind::kInt8, "int8"},
      {Value(1), Kind::kInt32, "int32"},
      {Value(int64_t{1}), Kind::kInt64, "int64"},
      {Value::Int(1), Kind::kInt, "int"},
      {Value(uint16_t{1}), Kind::kUint16, "uint16"},
      {Value(uint64_t{1}), Kind::kUint64, "uint64"},
      {Value::Uintptr(1), Kind::kUintptr, "uintptr"},
      {Value(1.0f), Kind::kFloat32, "float32"},
      {Value(1.0), Kind::kFloat64, "float64"},
      {Value("s"), Kind::kString, "string"},
      {Value(std::vector<std::string>{}), Kind::kSlice, "[]string"},
      {Value::Bytes(""), Kind::kSlice, "[]uint8"},
      {Value(ValueList{}), Kind::kSlice, "[]interface {}"},
      {Value(ValueMap{}), Kind::kMap, "map[string]interface {}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.k) << c.name;
    EXPECT_EQ(c.v.TypeName(), c.name);
  }
}

TEST(Value, FormatV) {
  EXPECT_EQ(FormatV(Value()), "<nil>");
  // The largest uint64 would print as -1 if it were read as a signed number, and would lose digits
  // as a double.
  EXPECT_EQ(FormatV(Value(uint64_t{18446744073709551615ull})), "18446744073709551615");
  EXPECT_EQ(FormatV(Value(-3)), "-3");
  EXPECT_EQ(FormatV(Value(1.5)), "1.5");
  EXPECT_EQ(FormatV(Value(1e6)), "1e+06");
  // FormatV takes the width from the kind, so a float prints with the digits a float needs.
  EXPECT_EQ(FormatV(Value(0.1f)), "0.1");
  EXPECT_EQ(FormatV(Value(true)), "true");
  EXPECT_EQ(FormatV(Value(std::vector<std::string>{"a", "b"})), "[a b]");
  EXPECT_EQ(FormatV(Value::Bytes("\x01\x02")), "[1 2]");
  // Given in the order b, a but printed sorted, since ValueMap is an ordered map.
  EXPECT_EQ(FormatV(Value(ValueMap{{"b", Value(1)}, {"a", Value("x")}})), "map[a:x b:1]");
}

TEST(FormatFloat, ShortestForms) {
  struct Case {
    double f;
    char fmt;
    const char* want;
  };
  // The rows 100000 and 1e6, and 0.0001 and 0.00001, lie on either side of the two limits where
  // 'g' changes its layout. The last row checks that zero keeps its sign.
  const Case cases[] = {
      {0, 'g', "0"},
      {1, 'g', "1"},
      {-2.5, 'g', "-2.5"},
      {100000, 'g', "100000"},
      {1e6, 'g', "1e+06"},
      {123456789, 'g', "1.23456789e+08"},
      {0.0001, 'g', "0.0001"},
      {0.00001, 'g', "1e-05"},
      {1e-100, 'g', "1e-100"},
      {0.1, 'g', "0.1"},
      {1e21, 'f', "1000000000000000000000"},
      {1.5e-7, 'f', "0.00000015"},
      {12.5, 'e', "1.25e+01"},
      {NAN, 'g', "NaN"},
      {-INFINITY, 'g', "-Inf"},
      {-0.0, 'g', "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.f, c.fmt), c.want) << c.f;
  // The same double is printed twice: with 32 bits it needs only the digits that identify the
  // float, with 64 bits all that tell it from neighbouring doubles.
  EXPECT_EQ(FormatFloat(static_cast<double>(0.1f), 'g', 32), "0.1");
  EXPECT_EQ(FormatFloat(static_cast<double>(0.1f), 'g', 64), "0.10000000149011612");
}

}  // namespace
}  // namespace foundation::structs
