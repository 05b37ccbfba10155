/*
 * Checks the runtime type tables and the functions that read and write members through them. Most
 * tests start from a fresh Sample, look a field up by name with Find, and hand the returned
 * address together with the field's Type to StoreValue, LoadValue or IsEmpty. The address is a
 * bare void pointer into that Sample, so the object must outlive it and the Type must match the
 * member's real storage. Refused stores are checked by their exact error text.
 */
#include "foundation/structs/structs.hpp"

#include <gtest/gtest.h>

#include "foundation/structs/testtypes_test.hpp"

namespace foundation::structs {
namespace {

using testing::Inner;
using testing::Sample;

TEST(Type, NamesAndKinds) {
  EXPECT_EQ(TypeOf<int64_t>().name, "int64");
  EXPECT_EQ(TypeOf<std::vector<std::string>>().name, "[]string");
  // The optional leaves no trace in the name: MakeType builds "[]" plus the element name for both
  // a plain and an optional vector, while a smart pointer gets a "*" prefix.
  EXPECT_EQ(TypeOf<std::optional<std::vector<int32_t>>>().name, "[]int32");
  EXPECT_EQ((TypeOf<std::map<std::string, Inner>>().name), "map[string]test.Inner");
  EXPECT_EQ(TypeOf<std::unique_ptr<Inner>>().name, "*test.Inner");
  EXPECT_EQ(TypeOf<Value>().kind, Kind::kInterface);
  EXPECT_EQ(TypeOf<Sample>().kind, Kind::kStruct);
}

TEST(Type, FindLooksIntoEmbeddedStructs) {
  Sample s;
  s.Origin = "o";
  const Type& t = TypeOf<Sample>();
  auto f = t.Find(&s, "Origin");
  ASSERT_TRUE(f);
  EXPECT_EQ(*static_cast<std::string*>(f->addr), "o");
  // Find goes by the name given in the field table, not by the C++ member's spelling, and returns
  // unexported fields too.
  EXPECT_TRUE(t.Find(&s, "hidden"));
  EXPECT_FALSE(t.Find(&s, "hidden_"));
  EXPECT_FALSE(t.Find(&s, "origin"));  // names are case-sensitive
  auto w = t.Find(&s, "Word");
  ASSERT_TRUE(w);
  // An int64_t member would give kInt64 by itself; kInt appears only when the field description
  // calls Kind(structs::Kind::kInt).
  EXPECT_EQ(w->field->GetType().kind, Kind::kInt);
  EXPECT_FALSE(t.Find(&s, "hidden")->field->exported);
}

TEST(StoreValue, WidthChecks) {
  struct Case {
    const char* field;
    Value v;
    const char* err;  // nullptr: accepted
  };
  // Signed input to an unsigned field is judged by its 64-bit pattern. So -1 reads as
  // 18446744073709551615, too wide for the uint8 Byte but a fit for the uint64 Big. Integers and
  // floats never mix, even when the number is whole, as 2.0 into Word shows.
  const Case cases[] = {
      {"Byte", Value(300), "setting field Byte (uint8) to 300 would overflow"},
      {"Byte", Value(255), nullptr},
      {"Byte", Value(-1), "setting field Byte (uint8) to 18446744073709551615 would overflow"},
      {"Small", Value(-128), nullptr},
      {"Small", Value(128u), "setting field Small (int8) to 128 would overflow"},
      {"Big", Value(-1), nullptr},
      {"Word", Value(int8_t{3}), nullptr},
      {"Word", Value(2.0), "tried to set field Word (int) to a float64 value"},
      {"Word", Value::Uintptr(1), "tried to set field Word (int) to a uintptr value"},
      {"Ratio", Value(1.5f), nullptr},
      {"Ratio", Value(1), "tried to set field Ratio (float64) to a int32 value"},
      {"ID", Value("x"), nullptr},
      {"ID", Value(true), "tried to set field ID (string) to a bool value"},
      {"Tags", Value(std::vector<std::string>{"a"}), nullptr},
      {"Tags", Value(ValueList{Value("a")}),
       "tried to set field Tags ([]string) to a []interface {} value"},
      {"Key", Value::Bytes("ab"), nullptr},
      {"Counts", Value(ValueMap{}),
       "tried to set field Counts (map[string]int64) to a map[string]interface {} value"},
      {"On", Value(), "tried to set field On (bool) to a invalid value"},
  };
  for (const auto& c : cases) {
    // A new Sample for each case keeps an accepted store from affecting later ones.
    Sample s;
    auto f = TypeOf<Sample>().Find(&s, c.field);
    ASSERT_TRUE(f) << c.field;
    Error err = StoreValue(f->addr, f->field->GetType(), c.field, c.v);
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.field;
    } else {
      EXPECT_FALSE(err) << c.field << ": " << err.Message();
    }
  }
}

TEST(StoreValue, StoresConvertedNumbers) {
  Sample s;
  const Type& t = TypeOf<Sample>();
  ASSERT_FALSE(
      StoreValue(t.Find(&s, "Byte")->addr, TypeOf<uint8_t>(), "Byte", Value(int64_t{255})));
  EXPECT_EQ(s.Byte, 255);
  // 0.25 is exact in binary, so narrowing double to float loses nothing and plain equality holds.
  ASSERT_FALSE(StoreValue(t.Find(&s, "Half")->addr, TypeOf<float>(), "Half", Value(0.25)));
  EXPECT_EQ(s.Half, 0.25f);
  ASSERT_FALSE(StoreValue(t.Find(&s, "Big")->addr, TypeOf<uint64_t>(), "Big", Value(int64_t{-1})));
  EXPECT_EQ(s.Big, UINT64_MAX);
}

TEST(LoadValue, KindsAndReferences) {
  Sample s;
  s.Small = -3;
  s.Tags = {"a"};
  s.Info = Inner{1, "n"};
  const Type& t = TypeOf<Sample>();
  auto get = [&](const char* n) {
    auto f = t.Find(&s, n);
    return LoadValue(f->addr, f->field->GetType());
  };
  EXPECT_EQ(get("Small"), Value(int8_t{-3}));
  EXPECT_EQ(get("Tags"), Value(std::vector<std::string>{"a"}));
  Value info = get("Info");
  // A pointer field loads as a reference rather than a copy, so info depends on s staying alive.
  EXPECT_TRUE(info.IsRef());
  EXPECT_EQ(info.kind(), Kind::kPtr);
  EXPECT_EQ(info.TypeName(), "*test.Inner");
  EXPECT_EQ(FormatV(info), R"({"load":1,"name":"n"})");
}

TEST(IsEmpty, PerKind) {
  Sample s;
  const Type& t = TypeOf<Sample>();
  for (const char* n :
       {"ID", "On", "Small", "Ratio", "Key", "Tags", "Ports", "Info", "Counts", "Extra"}) {
    auto f = t.Find(&s, n);
    EXPECT_TRUE(IsEmpty(f->addr, f->field->GetType())) << n;
  }
  // An engaged optional with no elements is not nil, yet its length is 0.
  s.Ports = std::vector<int64_t>{};
  auto f = t.Find(&s, "Ports");
  EXPECT_TRUE(IsEmpty(f->addr, f->field->GetType()));  // omitempty looks at the length
  Inner in;
  EXPECT_FALSE(IsEmpty(&in, TypeOf<Inner>()));
}

}  // namespace
}  // namespace foundation::structs
