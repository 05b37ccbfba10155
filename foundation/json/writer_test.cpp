/*
 * Checks the writer's exact output and error messages through its public calls. Tables pair an
 * input, or a function that makes the calls, with the wanted text, and a fresh Writer runs each
 * row. Done and ErrorOf end a document through Finish and turn the result into a plain string to
 * compare. Finish empties the writer, so tests that look at Err or View do so before it.
 */
#include "foundation/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using foundation::json::Writer;
using namespace std::string_literals;

std::string Done(Writer& w) {
  auto r = w.Finish();
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not compile
  // in a function returning a string. The streamed message is evaluated only on failure, so
  // error() is not touched when there is a value.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("<error>");
}

std::string ErrorOf(Writer& w) {
  auto r = w.Finish();
  EXPECT_FALSE(r.has_value());
  // An unexpected success yields a marker text, so the caller's comparison fails as well and
  // error() is not called on a value.
  return r.has_value() ? "<no error>" : r.error().Message();
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    // A std::string, since one row holds a NUL byte that would end a C string; the s suffix on
    // that literal keeps its full length.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\0\x01\b\v\f\x1f"s, R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"\u00e9t\u00e9 \u263a \U0001F600 \u00a0", "\"\u00e9t\u00e9 \u263a \U0001F600 \u00a0\""},
      // Invalid UTF-8: every bad byte becomes one \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"ok\xe2\x82\xac\xe2\x82", R"("ok€\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    Writer w;
    w.String(c.in);
    EXPECT_EQ(Done(w), c.want) << testing::PrintToString(c.in);
    // Member names follow the same rules.
    Writer k;
    k.BeginObject().Key(c.in).Null().EndObject();
    EXPECT_EQ(Done(k), "{"s + c.want + ":null}");
  }
}

TEST(JsonWriter, Floats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {-42.0, "-42"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Float64(c.v);
    EXPECT_EQ(Done(w), c.want);
  }
  // These rows fail if a float is handled as a double: 0.1f would print as 0.10000000149011612,
  // and 0.000001f, whose double value is just under 1e-6, would get an exponent.
  struct Case32 {
    float v;
    const char* want;
  } cases32[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.1f, "1.1"},
      {16777216.0f, "16777216"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e-45f, "1e-45"},
  };
  for (const auto& c : cases32) {
    Writer w;
    w.Float32(c.v);
    EXPECT_EQ(Done(w), c.want);
  }
}

// Every finite value reads back exactly from its text, in both widths.
TEST(JsonWriter, FloatsRoundTrip) {
  // The fixed seed makes a failure repeatable, as the standard defines this generator's output.
  // Random bit patterns, unlike random values from a range, reach all magnitudes.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; i++) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Skips infinities and NaNs, which AppendFloat does not accept; the float half of this round
    // is skipped with them.
    if (!std::isfinite(d)) continue;
    std::string s;
    foundation::json::AppendFloat(s, d, 64);
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    // The parse must use up the whole text; otherwise a correct prefix followed by stray
    // characters would pass.
    ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
    // Compares bits because == treats -0 and 0 as equal, and a lost minus sign would go unnoticed.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << s;

    // The float comes from the low 32 bits of the same draw, so it has its own finite check.
    auto bits32 = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &bits32, sizeof f);
    if (!std::isfinite(f)) continue;
    s.clear();
    foundation::json::AppendFloat(s, f, 32);
    float back32 = 0;
    r = std::from_chars(s.data(), s.data() + s.size(), back32);
    ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
    ASSERT_EQ(std::memcmp(&back32, &f, sizeof f), 0) << s;
  }
}

// The last row fails in the middle of a chain: the later EndArray neither replaces the error nor
// adds one.
TEST(JsonWriter, NonFiniteFloatsAreErrors) {
  struct Case {
    std::function<void(Writer&)> write;
    const char* err;
  } cases[] = {
      {[](Writer& w) { w.Float64(std::nan("")); }, "json: unsupported value: NaN"},
      {[](Writer& w) { w.Float64(HUGE_VAL); }, "json: unsupported value: +Inf"},
      {[](Writer& w) { w.Float32(-HUGE_VALF); }, "json: unsupported value: -Inf"},
      {[](Writer& w) { w.BeginArray().Int64(1).Float32(std::nanf("")).EndArray(); },
       "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    EXPECT_EQ(ErrorOf(w), c.err);
  }
}

// The integers are the extremes of both types. Bytes FB FF encode to +/8=, which covers the two
// symbols that set the standard Base64 alphabet apart from the URL-safe one, as well as padding.
// The vector goes through the span overload, the literals through string_view.
TEST(JsonWriter, ScalarsAndBytes) {
  Writer w;
  std::vector<uint8_t> bytes = {0xfb, 0xff};
  w.BeginArray()
      .Int64(std::numeric_limits<int64_t>::min())
      .Int64(0)
      .Uint64(std::numeric_limits<uint64_t>::max())
      .Bool(true)
      .Bool(false)
      .Null()
      .Bytes("")
      .Bytes("f")
      .Bytes("foobar")
      .Bytes(bytes)
      .EndArray();
  EXPECT_EQ(
      Done(w),
      R"([-9223372036854775808,0,18446744073709551615,true,false,null,"","Zg==","Zm9vYmFy","+/8="])");
}

// One document with every kind of nesting, written through the calls.
void WriteSample(Writer& w) {
  w.BeginObject();
  w.Key("name").String("a<b");
  w.Key("list").BeginArray().Int64(1).Float64(2.5).String("x").EndArray();
  w.Key("empty_object").BeginObject().EndObject();
  w.Key("empty_list").BeginArray().EndArray();
  w.Key("nested").BeginArray().BeginObject().EndObject().BeginArray().EndArray();
  // Still inside the "nested" array, which the statement before left open: nesting is held by the
  // writer, not by the call chain.
  w.BeginObject().Key("deep").BeginArray().BeginArray().EndArray().EndArray().EndObject();
  w.EndArray();
  w.Key("none").Null();
  w.EndObject();
}

// All rows make the same calls, so the wanted texts differ only in whitespace outside strings.
TEST(JsonWriter, Layout) {
  struct Case {
    const char* indent;
    const char* want;
  } cases[] = {
      {"", R"({"name":"a\u003cb","list":[1,2.5,"x"],"empty_object":{},"empty_list":[],)"
           R"("nested":[{},[],{"deep":[[]]}],"none":null})"},
      {"  ",
       "{\n"
       "  \"name\": \"a\\u003cb\",\n"
       "  \"list\": [\n"
       "    1,\n"
       "    2.5,\n"
       "    \"x\"\n"
       "  ],\n"
       "  \"empty_object\": {},\n"
       "  \"empty_list\": [],\n"
       "  \"nested\": [\n"
       "    {},\n"
       "    [],\n"
       "    {\n"
       "      \"deep\": [\n"
       "        []\n"
       "      ]\n"
       "    }\n"
       "  ],\n"
       "  \"none\": null\n"
       "}"},
      {"    ",
       "{\n"
       "    \"name\": \"a\\u003cb\",\n"
       "    \"list\": [\n"
       "        1,\n"
       "        2.5,\n"
       "        \"x\"\n"
       "    ],\n"
       "    \"empty_object\": {},\n"
       "    \"empty_list\": [],\n"
       "    \"nested\": [\n"
       "        {},\n"
       "        [],\n"
       "        {\n"
       "            \"deep\": [\n"
       "                []\n"
       "            ]\n"
       "        }\n"
       "    ],\n"
       "    \"none\": null\n"
       "}"},
      {"\t",
       "{\n\t\"name\": \"a\\u003cb\",\n\t\"list\": [\n\t\t1,\n\t\t2.5,\n\t\t\"x\"\n\t],\n"
       "\t\"empty_object\": {},\n\t\"empty_list\": [],\n\t\"nested\": [\n\t\t{},\n\t\t[],\n"
       "\t\t{\n\t\t\t\"deep\": [\n\t\t\t\t[]\n\t\t\t]\n\t\t}\n\t],\n\t\"none\": null\n}"},
  };
  for (const auto& c : cases) {
    Writer w(c.indent);
    WriteSample(w);
    std::string got = Done(w);
    EXPECT_EQ(got, c.want) << "indent " << testing::PrintToString(c.indent);
    EXPECT_NE(got.back(), '\n');
  }
  // Empty top-level containers and scalars stay on one line when indented.
  for (auto write : std::vector<std::function<void(Writer&)>>{
           [](Writer& w) { w.BeginObject().EndObject(); },
           [](Writer& w) { w.BeginArray().EndArray(); }, [](Writer& w) { w.Int64(7); }}) {
    // Both writers get the same calls. Line breaks are written only for members, elements and the
    // end of a non-empty container, so here the indent has nothing to act on.
    Writer compact, indented("  ");
    write(compact);
    write(indented);
    EXPECT_EQ(Done(compact), Done(indented));
  }
}

// Several rows leave a container open and still expect the specific message, since Finish reports
// a recorded error ahead of "incomplete document".
TEST(JsonWriter, MisuseIsAnError) {
  struct Case {
    std::function<void(Writer&)> write;
    const char* err;
  } cases[] = {
      {[](Writer&) {}, "json: incomplete document"},
      {[](Writer& w) { w.BeginObject(); }, "json: incomplete document"},
      {[](Writer& w) { w.BeginObject().Int64(1); }, "json: object member without a key"},
      {[](Writer& w) { w.BeginObject().Key("a").Key("b"); },
       "json: key follows a key without a value"},
      {[](Writer& w) { w.BeginObject().Key("a").EndObject(); },
       "json: object ends after a key without a value"},
      {[](Writer& w) { w.BeginArray().Key("a"); }, "json: key outside an object"},
      {[](Writer& w) { w.Key("a"); }, "json: key outside an object"},
      {[](Writer& w) { w.BeginArray().EndObject(); },
       "json: EndObject without a matching BeginObject"},
      {[](Writer& w) { w.EndArray(); }, "json: EndArray without a matching BeginArray"},
      {[](Writer& w) { w.Int64(1).Int64(2); }, "json: a second top-level value"},
      {[](Writer& w) {
         w.SetError(foundation::errors::New("first")).SetError(foundation::errors::New("second"));
       },
       "first"},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    EXPECT_EQ(ErrorOf(w), c.err);
  }
}

TEST(JsonWriter, ErrorIsStickyAndResetClearsIt) {
  Writer w;
  // The number and EndArray after the NaN would both be valid calls, so only the recorded error
  // keeps them out of the text.
  w.BeginArray().Float64(NAN).Int64(1).EndArray();
  EXPECT_EQ(w.Err().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(w.View(), "[");  // nothing written after the error
  // Reset must drop the open array too; with its frame left over, the next number would be an
  // element and Finish would find the document incomplete.
  w.Reset();
  w.Int64(1);
  EXPECT_EQ(Done(w), "1");
}

TEST(JsonWriter, RawIsCheckedAndLaidOutLikeTheDocument) {
  const char* raw =
      " { \"b\" : [ 1 , 2.50 , -0 , 1E+2 ] ,\n \"e\":{ } , \"f\" : [ ],"
      "\"s\":\"<\\u00e9\\/\\n>\" , \"t\":true,\"n\":null } ";
  Writer compact;
  compact.BeginObject().Key("a").Int64(0).Key("raw").Raw(raw).EndObject();
  EXPECT_EQ(
      Done(compact),
      R"({"a":0,"raw":{"b":[1,2.50,-0,1E+2],"e":{},"f":[],"s":"\u003c\u00e9\/\n\u003e","t":true,"n":null}})");

  Writer indented("  ");
  // The object sits one level down, so its members are indented from the array's depth and not
  // from the margin. The second Raw shows that separators carry on after a raw value.
  indented.BeginArray().Raw(raw).Raw("3").EndArray();
  EXPECT_EQ(Done(indented),
            "[\n"
            "  {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.50,\n"
            "      -0,\n"
            "      1E+2\n"
            "    ],\n"
            "    \"e\": {},\n"
            "    \"f\": [],\n"
            "    \"s\": \"\\u003c\\u00e9\\/\\n\\u003e\",\n"
            "    \"t\": true,\n"
            "    \"n\": null\n"
            "  },\n"
            "  3\n"
            "]");
}

TEST(JsonWriter, RawMendsEncoding) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"\"a\xff\"", R"("a\ufffd")"},
      {"\"\u2028\"", R"("\u2028")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},  // a proper pair stays
      {R"("\ud83d")", R"("\ufffd")"},
      {R"("\ud83dx")", R"("\ufffdx")"},
      {R"("\ude00\ud83d\u0041")", R"("\ufffd\ufffd\u0041")"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Raw(c.in);
    EXPECT_EQ(Done(w), c.want) << c.in;
  }
}

// Offsets count bytes within the raw text, not the document, and input that ends too early gives a
// message without one. In "01" the zero is already a complete number, so the 1 is reported as
// coming after the value.
TEST(JsonWriter, InvalidRawIsRefusedAndWritesNothing) {
  struct Case {
    std::string in;
    const char* err;
  } cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"   ", "json: unexpected end of JSON input"},
      {"[1,2", "json: unexpected end of JSON input"},
      {"\"abc", "json: unexpected end of JSON input"},
      {"x", "json: invalid character 'x' looking for beginning of value at offset 0"},
      {"[1,]", "json: invalid character ']' looking for beginning of value at offset 3"},
      {"{1:2}",
       "json: invalid character '1' looking for beginning of object key string at offset 1"},
      {"{\"a\" 1}", "json: invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "json: invalid character '\"' after object key:value pair at offset 7"},
      {"[1 2]", "json: invalid character '2' after array element at offset 3"},
      {"1 2", "json: invalid character '2' after top-level value at offset 2"},
      {"01", "json: invalid character '1' after top-level value at offset 1"},
      {"-", "json: unexpected end of JSON input"},
      {"-x", "json: invalid character 'x' in numeric literal at offset 1"},
      {"1.", "json: unexpected end of JSON input"},
      {"1.e5", "json: invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+", "json: unexpected end of JSON input"},
      {"1ex", "json: invalid character 'x' in exponent of numeric literal at offset 2"},
      {"tru", "json: unexpected end of JSON input"},
      {"trux", "json: invalid character 'x' in literal true (expecting 'e') at offset 3"},
      {"nul", "json: unexpected end of JSON input"},
      {"\"a\tb\"", "json: invalid character '\\t' in string literal at offset 2"},
      {"\"\\x\"", "json: invalid character 'x' in string escape code at offset 2"},
      {"\"\\u12g4\"",
       "json: invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"'a'", "json: invalid character '\\'' looking for beginning of value at offset 0"},
      {"\xff", "json: invalid character '\u00ff' looking for beginning of value at offset 0"},
      {std::string(10001, '['), "json: exceeded max depth at offset 10000"},
  };
  for (const auto& c : cases) {
    Writer w;
    // An element comes first so that a separator is due: for "x" the comma is written before the
    // scan refuses the value, and View must show it taken back.
    w.BeginArray().Int64(1).Raw(c.in);
    EXPECT_EQ(w.Err().Message(), c.err) << testing::PrintToString(c.in);
    EXPECT_EQ(w.View(), "[1") << testing::PrintToString(c.in);
  }
  // Depth at the limit is fine.
  Writer w;
  // Exactly kMaxDepth levels. The refused row above needs one more even though its array was
  // already open, because only the raw value's own nesting counts.
  w.Raw(std::string(10000, '[') + std::string(10000, ']'));
  EXPECT_TRUE(w.Finish().has_value());
}

}  // namespace
