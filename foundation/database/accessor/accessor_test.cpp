/*
 * Checks both accessors against small in-memory records: what each getter returns or refuses, and
 * what Set writes or reports. The JSON tests compare the whole document text after a Set, so an
 * unwanted change elsewhere in it fails too. The struct tests use a local record type with a field
 * table of its own. An Error converts to true on failure, so ASSERT_FALSE around a Set means that
 * it succeeded.
 */
#include "foundation/database/accessor/accessor.hpp"

#include <gtest/gtest.h>

namespace foundation::database::accessor {
namespace {

TEST(JSONBytesAccessor, Getters) {
  // Holds values of each JSON kind, plus the edge cases: "m" mixes a string with a number, "e" is
  // an empty list, and "big" is one less than 2^64.
  std::string doc =
      R"({"a":{"b":5,"f":2.75,"neg":-2.5},"n":null,"t":true,"s":"x","l":["p","q"],"m":["p",1],)"
      R"("e":[],"arr":[{"k":"v"}],"big":18446744073709551615})";
  JSONBytesAccessor acc(&doc);
  EXPECT_EQ(acc.Type(), "JSONBytesAccessor");
  EXPECT_EQ(acc.GetInt("a.b"), 5);
  EXPECT_EQ(acc.GetFloat("a.b"), 5.0);
  EXPECT_EQ(acc.GetInt("a.f"), 2);
  // Cut toward zero: -2.5 gives -2, where rounding down would give -3.
  EXPECT_EQ(acc.GetInt("a.neg"), -2);
  EXPECT_FALSE(acc.GetString("a.b"));
  EXPECT_FALSE(acc.Exists("a.c"));
  // A null member exists and reads as nil, unlike the missing "a.c", but it is not a bool.
  EXPECT_TRUE(acc.Exists("n"));
  auto n = acc.Get("n");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->IsNil());
  EXPECT_FALSE(acc.GetBool("n"));
  EXPECT_EQ(acc.GetBool("t"), true);
  EXPECT_EQ(acc.GetString("s"), "x");
  EXPECT_EQ(acc.GetStringArray("l"), (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(acc.GetStringArray("m"));
  EXPECT_FALSE(acc.GetStringArray("s"));
  // An empty list is a valid result and must not be mistaken for a missing one.
  EXPECT_EQ(acc.GetStringArray("e"), std::vector<std::string>{});
  EXPECT_EQ(acc.GetString("arr.0.k"), "v");
  EXPECT_FALSE(acc.Exists("arr.1"));
  // Too large for int64, so the result is clamped to the maximum.
  EXPECT_EQ(acc.GetInt("big"), INT64_MAX);
  EXPECT_EQ(acc.Get("a.b"), Value(5.0));
  EXPECT_EQ(acc.Get("l")->kind(), structs::Kind::kSlice);
}

TEST(JSONBytesAccessor, PathsAndStrings) {
  std::string doc =
      R"({"x":[1,{"y":[true,"s"]},[2,3]],"a.b":1,"k\u0065y":"v","e":"\u00e9\ud83d\ude00\n",)"
      R"("lone":"\ud800x","q":"say \"hi\"","dup":1,"dup":2,"z":{},"w":[]})";
  JSONBytesAccessor acc(&doc);
  struct Case {
    const char* key;
    std::optional<Value> want;
  };
  // The name written with an escape is found as plain "key". A dot inside a name needs a backslash
  // in the path, so "a.b" without one looks for a member "a" and finds nothing. Of two members
  // with the same name the first is read, and a lone surrogate becomes U+FFFD.
  const Case cases[] = {
      {"x.1.y.1", Value("s")},    {"x.2.1", Value(3.0)},
      {"x.3", std::nullopt},      {"x.-1", std::nullopt},
      {"a\\.b", Value(1.0)},      {"a.b", std::nullopt},
      {"key", Value("v")},        {"e", Value("\u00e9\U0001F600\n")},
      {"lone", Value("\uFFFDx")}, {"q", Value("say \"hi\"")},
      {"dup", Value(1.0)},        {"z", Value(structs::ValueMap{})},
      {"w.0", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(acc.Get(c.key), c.want) << c.key;
  EXPECT_EQ(acc.GetString("e"), "\u00e9\U0001F600\n");

  // Texts cut off or malformed at different points: the getters must report nothing for them.
  for (const char* bad : {"", "[", "{\"a\":", "{\"a\" 1}", "nul", "{\"b\":[1,}"}) {
    std::string d = bad;
    JSONBytesAccessor a(&d);
    EXPECT_FALSE(a.Exists("a.0")) << bad;
    EXPECT_FALSE(a.GetInt("a")) << bad;
  }
  // The document as a whole is not valid JSON, yet "c" and "d" can still be read, because a getter
  // judges only the value it finds. "01" and "1." break the number grammar, and -1e400 is beyond
  // the range of double.
  std::string numbers = R"({"a":01,"b":1.,"c":-0,"d":1e2,"e":-1e400})";
  JSONBytesAccessor n(&numbers);
  EXPECT_FALSE(n.GetInt("a"));
  EXPECT_FALSE(n.GetFloat("b"));
  EXPECT_EQ(n.GetInt("c"), 0);
  EXPECT_EQ(n.GetInt("d"), 100);
  EXPECT_FALSE(n.GetFloat("e"));
}

TEST(JSONBytesAccessor, Set) {
  std::string doc = R"({"a":{"b":5},"s":"x","l":[],"t":false})";
  JSONBytesAccessor acc(&doc);
  struct Case {
    const char* key;
    Value v;
    const char* err;
  };
  // Each value here meets an existing one of another kind. The messages name the kind found in the
  // document and the type of the offered value; a plain 1 is an int32.
  const Case refused[] = {
      {"a.b", Value("text"), "tried to set field a.b (Number) to a string value"},
      {"s", Value(1), "tried to set field s (String) to a int32 value"},
      {"t", Value("x"), "tried to set field t (False) to a string value"},
      {"s", Value(true), "tried to set field s (String) to a bool value"},
      {"a", Value(std::vector<std::string>{"x"}),
       "tried to set field a (JSON) to a []string value"},
  };
  for (const auto& c : refused) EXPECT_EQ(acc.Set(c.key, c.v).Message(), c.err) << c.key;
  // None of the refused calls may have touched the text.
  EXPECT_EQ(doc, R"({"a":{"b":5},"s":"x","l":[],"t":false})");

  // These calls build on each other: a number is replaced, a missing object is created with its
  // member, an empty list is filled, and "a" is replaced whole although it was just changed.
  ASSERT_FALSE(acc.Set("a.b", Value(int64_t{7})));
  ASSERT_FALSE(acc.Set("new.deep", Value("v")));
  ASSERT_FALSE(acc.Set("l", Value(std::vector<std::string>{"p"})));
  ASSERT_FALSE(acc.Set("a", Value(structs::ValueMap{{"z", Value(1.5)}})));  // unchecked kind
  EXPECT_EQ(doc, R"({"a":{"z":1.5},"s":"x","l":["p"],"t":false,"new":{"deep":"v"}})");
  EXPECT_EQ(acc.GetString("new.deep"), "v");
}

// Set changes the bytes of the value it sets and nothing else of the
// document: numbers beyond 64 bits or in exponent form keep their text.
TEST(JSONBytesAccessor, SetKeepsTheRestOfTheText) {
  // The uneven spaces, the space inside "{ }" and the 30-digit number would all be lost if the
  // document were written out again from a parsed tree.
  const std::string base =
      R"({"big":123456789012345678901234567890, "e":1e300,"f":1.0,"o":{ },"l":[1],"n":null})";
  struct Case {
    const char* key;
    Value v;
    std::string want;
  };
  // Besides a plain replacement, the cases add to an object and to the root, pad a list with nulls
  // up to index 3, and replace a null by the levels the path needs. In "n.a.0" the 0 creates a
  // list, not a member named "0".
  const Case cases[] = {
      {"f", Value(2.5),
       R"({"big":123456789012345678901234567890, "e":1e300,"f":2.5,"o":{ },"l":[1],"n":null})"},
      {"o.x", Value("v"),
       R"({"big":123456789012345678901234567890, "e":1e300,"f":1.0,"o":{ "x":"v"},"l":[1],"n":null})"},
      {"l.3", Value(true),
       R"({"big":123456789012345678901234567890, "e":1e300,"f":1.0,"o":{ },"l":[1,null,null,true],"n":null})"},
      {"n.a.0", Value(1),
       R"({"big":123456789012345678901234567890, "e":1e300,"f":1.0,"o":{ },"l":[1],"n":{"a":[1]}})"},
      {"new", Value("x"),
       R"({"big":123456789012345678901234567890, "e":1e300,"f":1.0,"o":{ },"l":[1],"n":null,"new":"x"})"},
      {"a\\.b", Value(1),
       R"({"big":123456789012345678901234567890, "e":1e300,"f":1.0,"o":{ },"l":[1],"n":null,"a.b":1})"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy, so its expected text differs from base in one place
    // only.
    std::string doc = base;
    JSONBytesAccessor acc(&doc);
    ASSERT_FALSE(acc.Set(c.key, c.v)) << c.key;
    EXPECT_EQ(doc, c.want) << c.key;
  }
  std::string doc = base;
  JSONBytesAccessor acc(&doc);
  EXPECT_EQ(acc.Set("f.x", Value(1)).Message(), "cannot set f.x: x is not an object");
  EXPECT_EQ(acc.Set("l.x", Value(1)).Message(), "cannot set l.x: x is not an array index");
  // The list has one element, so the highest index accepted is 1 + 1024 = 1025.
  EXPECT_EQ(acc.Set("l.2000", Value(1)).Message(), "cannot set l.2000: index 2000 out of range");
  EXPECT_EQ(doc, base);
}

TEST(JSONBytesAccessor, SetOnBrokenDocumentKeepsIt) {
  std::string doc = "{broken";
  JSONBytesAccessor acc(&doc);
  // Set has to parse the document first, and its failure must leave the text as it was.
  EXPECT_TRUE(acc.Set("a", Value(1)));
  EXPECT_EQ(doc, "{broken");
  EXPECT_FALSE(acc.Exists("a"));

  std::string empty;
  JSONBytesAccessor acc2(&empty);
  // An empty document counts as nothing yet, so the whole path is built: a list for the 0 inside
  // an object for "x".
  ASSERT_FALSE(acc2.Set("x.0", Value(true)));
  EXPECT_EQ(empty, R"({"x":[true]})");
}

// One field for each kind the getters tell apart, with narrow integers for the overflow cases.
struct Rec {
  int64_t Count = 0;
  uint8_t Small = 0;
  int8_t Signed = 0;
  double Ratio = 0;
  float Half = 0;
  bool On = false;
  std::string Name;
  std::vector<std::string> Tags;
  uint64_t Ptr = 0;
  std::string secret_;

  static auto Describe() {
    using structs::Field;
    // The uint64_t member Ptr is described as kUintptr, so that GetInt can be seen to go by the
    // described kind and not by the C++ type. The member secret_ is listed as "secret", the field
    // the tests expect to be hidden.
    return structs::Struct<Rec>(
        "test.Rec", Field("Count", &Rec::Count), Field("Small", &Rec::Small),
        Field("Signed", &Rec::Signed), Field("Ratio", &Rec::Ratio), Field("Half", &Rec::Half),
        Field("On", &Rec::On), Field("Name", &Rec::Name), Field("Tags", &Rec::Tags),
        Field("Ptr", &Rec::Ptr).Kind(structs::Kind::kUintptr), Field("secret", &Rec::secret_));
  }
};

// The getters do not convert: an integer field has no float value and a float field no integer
// value. The value 0.5 is exact in both float and double, so plain equality holds.
TEST(StructAccessor, Getters) {
  Rec r;
  r.Count = -4;
  r.Small = 200;
  r.Half = 0.5f;
  r.On = true;
  r.Name = "n";
  r.Tags = {"a"};
  r.Ptr = 9;
  r.secret_ = "s";
  StructAccessor acc(r);
  EXPECT_EQ(acc.Type(), "StructAccessor");
  EXPECT_EQ(acc.GetInt("Count"), -4);
  EXPECT_EQ(acc.GetInt("Small"), 200);
  EXPECT_FALSE(acc.GetInt("Ptr"));  // pointer-sized
  EXPECT_FALSE(acc.GetInt("Ratio"));
  EXPECT_EQ(acc.GetFloat("Half"), 0.5);
  EXPECT_FALSE(acc.GetFloat("Count"));
  EXPECT_EQ(acc.GetBool("On"), true);
  EXPECT_EQ(acc.GetString("Name"), "n");
  EXPECT_EQ(acc.GetStringArray("Tags"), std::vector<std::string>{"a"});
  EXPECT_FALSE(acc.GetStringArray("Name"));
  EXPECT_EQ(acc.Get("Small"), Value(uint8_t{200}));
  EXPECT_FALSE(acc.Exists("count"));  // case-sensitive
  // Unexported fields cannot be probed.
  EXPECT_FALSE(acc.Exists("secret"));
  EXPECT_FALSE(acc.GetString("secret"));
  EXPECT_FALSE(acc.Get("secret"));
}

TEST(StructAccessor, Set) {
  struct Case {
    const char* key;
    Value v;
    const char* err;  // nullptr: accepted
  };
  // The integer cases sit at the edges of their types: 255 fits uint8 and 300 does not, -128 fits
  // int8 and 128 does not. A float is refused for an integer field even when it is whole, as 1.0
  // is.
  const Case cases[] = {
      {"Missing", Value(1), "struct field does not exist"},
      {"secret", Value("x"), "field secret or struct is immutable"},
      {"Count", Value(1.0), "tried to set field Count (int64) to a float64 value"},
      {"Small", Value(300), "setting field Small (uint8) to 300 would overflow"},
      {"Small", Value(255), nullptr},
      {"Signed", Value(uint64_t{128}), "setting field Signed (int8) to 128 would overflow"},
      {"Signed", Value(int64_t{-128}), nullptr},
      {"Half", Value(1.25), nullptr},
      {"Name", Value("z"), nullptr},
      {"Tags", Value(std::vector<std::string>{"x", "y"}), nullptr},
  };
  for (const auto& c : cases) {
    Rec r;
    StructAccessor acc(r);
    Error err = acc.Set(c.key, c.v);
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.key;
    } else {
      EXPECT_FALSE(err) << c.key << ": " << err.Message();
      // The field keeps its own kind whatever kind was written: the int32 255 reads back as uint8.
      // If Get found nothing, the nil default would fail the comparison instead of dereferencing
      // an empty optional.
      EXPECT_EQ(acc.Get(c.key).value_or(Value()).kind(),
                structs::TypeOf<Rec>().Find(&r, c.key)->field->GetType().kind);
    }
  }
  // Reads the object itself, to show that Set wrote to it and not to a copy. 1.25 has an exact
  // float form, so narrowing from double loses nothing.
  Rec r;
  StructAccessor acc(r);
  ASSERT_FALSE(acc.Set("Small", Value(255)));
  EXPECT_EQ(r.Small, 255);
  ASSERT_FALSE(acc.Set("Half", Value(1.25)));
  EXPECT_EQ(r.Half, 1.25f);
}

}  // namespace
}  // namespace foundation::database::accessor
