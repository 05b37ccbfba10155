/*
 * Checks the bridge between nlohmann values and the shared writer in both directions, comparing
 * whole output texts and error messages exactly wherever this code base decides them. The first
 * tests marshal values built by hand, compact, indented, sorted or nested in a larger document.
 * The later ones parse text back, and one feeds random bytes through the writer alone and lets
 * nlohmann's own parser judge the result. The tests share no state beyond the sample value, so
 * they can run in any order.
 */
#include "foundation/json/nlohmann.hpp"

#include "foundation/utils/utf8.hpp"

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace json = foundation::json;
using nlohmann::ordered_json;

// The names are deliberately out of alphabetical order, so output that was sorted instead of kept
// in insertion order would fail the comparison.
ordered_json Sample() {
  ordered_json v;
  v["zeta"] = "<tag>";
  v["alpha"] = 1;
  // The largest uint64_t, past the range of int64_t and not exact as a double, so it survives only
  // if unsigned integers keep their own path.
  v["big"] = 18446744073709551615ULL;
  v["neg"] = -5;
  v["float"] = 2.0;
  v["tiny"] = 1e-7;
  v["list"] = ordered_json::array({true, nullptr, 0.5});
  v["empty"] = ordered_json::object();
  v["none"] = ordered_json::array();
  // The bits of fb ff split into 62, 63 and 60, which is "+/8" plus one "=" of padding: this pins
  // the standard Base64 alphabet, not the URL one.
  v["bin"] = ordered_json::binary({0xfb, 0xff});
  return v;
}

TEST(JsonNlohmann, MarshalKeepsInsertionOrderAndWriterRules) {
  auto got = json::Marshal(Sample());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got,
            R"({"zeta":"\u003ctag\u003e","alpha":1,"big":18446744073709551615,"neg":-5,)"
            R"("float":2,"tiny":1e-7,"list":[true,null,0.5],"empty":{},"none":[],"bin":"+/8="})");
}

TEST(JsonNlohmann, MarshalIndent) {
  // nlohmann reads a braced list as an object only if each element is a pair starting with a
  // string; {1, ...} therefore becomes an array.
  ordered_json v = {{"b", {1, {{"c", ordered_json::array()}}}}, {"a", "x"}};
  auto two = json::MarshalIndent(v, "  ");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two,
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    }\n"
            "  ],\n"
            "  \"a\": \"x\"\n"
            "}");
  auto four = json::MarshalIndent(v, "    ");
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(*four,
            "{\n"
            "    \"b\": [\n"
            "        1,\n"
            "        {\n"
            "            \"c\": []\n"
            "        }\n"
            "    ],\n"
            "    \"a\": \"x\"\n"
            "}");
}

TEST(JsonNlohmann, PlainJsonIsSortedAndStringsAreMended) {
  // The byte ff can't occur in UTF-8. The expected text is a raw string, so the replacement is the
  // six characters of an escape, not the encoded character.
  nlohmann::json v = {{"b", "bad\xff"}, {"a", 1}};
  EXPECT_EQ(json::Marshal(v).value(), R"({"a":1,"b":"bad\ufffd"})");
}

TEST(JsonNlohmann, WriteIntoALargerDocument) {
  json::Writer w;
  w.BeginObject().Key("payload");
  // An Error converts to true when it holds a failure, hence the false expected here. The writer
  // stays usable for the next key.
  ASSERT_FALSE(json::Write(w, ordered_json{{"k", 1}}));
  w.Key("after").Bool(true).EndObject();
  EXPECT_EQ(w.Finish().value(), R"({"payload":{"k":1},"after":true})");
}

TEST(JsonNlohmann, NonFiniteAndDiscardedValuesAreErrors) {
  auto nan = json::Marshal(ordered_json{{"x", std::nan("")}});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  auto discarded = json::Marshal(ordered_json(ordered_json::value_t::discarded));
  ASSERT_FALSE(discarded.has_value());
  EXPECT_EQ(discarded.error().Message(), "json: unsupported value: discarded");
}

TEST(JsonNlohmann, ParseRoundTrip) {
  const std::string text =
      R"({"zeta":"\u003ctag\u003e","alpha":1,"big":18446744073709551615,"neg":-5,"f":2.5,"l":[true,null]})";
  auto v = json::ParseOrdered(text);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ((*v)["zeta"], "<tag>");
  EXPECT_EQ((*v)["big"].get<uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(json::Marshal(*v).value(), text);

  auto sorted = json::Parse(R"( {"b":1, "a":[]} )");
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(json::Marshal(*sorted).value(), R"({"a":[],"b":1})");
}

TEST(JsonNlohmann, ParseReplacesBadEncodingInsteadOfFailing) {
  // Raw surrogate bytes ed a0 80 give one U+FFFD per byte, three in all, while a lone escape gives
  // one. The first literal is split because a hex escape would swallow the following b.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\ufffd"
       "b"},
      {"\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},
      {R"("\ud800")", "\ufffd"},
      {R"("\udc00x")", "\ufffdx"},
      {R"("\ud83d\ude00")", "\U0001F600"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v.has_value()) << testing::PrintToString(c.in) << ": " << v.error().Message();
    EXPECT_EQ(v->get<std::string>(), c.want);
  }
}

// Whatever bytes go in, the writer's output parses, and valid UTF-8 comes
// back unchanged.
TEST(JsonNlohmann, WrittenStringsAlwaysParse) {
  // A fixed seed makes each run try the same strings.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    std::string s(rng() % 24, '\0');
    // About a third of the bytes are forced below 0x20, where JSON requires escapes.
    for (auto& c : s) c = static_cast<char>(rng() % 3 == 0 ? rng() % 0x20 : rng());
    if (i % 2 == 0) s += "\u00e9\u2028<&>\U0001F600";
    json::Writer w;
    w.BeginArray().String(s).EndArray();
    std::string text = w.Finish().value();
    // The false turns exceptions off, so bad text yields a discarded value. This parser rejects
    // invalid UTF-8, which json::Parse would mend and so hide.
    auto v = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << testing::PrintToString(text);
    if (foundation::utils::ValidUTF8(s)) {
      EXPECT_EQ(v[0].get<std::string>(), s);
    }
  }
}

TEST(JsonNlohmann, ParseErrors) {
  // Offsets count bytes from zero: with 20000 brackets, those at 0 to 9999 open and the one at
  // 10000 is refused.
  struct Case {
    std::string in;
    const char* err;
  } cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"{\"a\":}", "json: invalid character '}' looking for beginning of value at offset 5"},
      {"[1] [2]", "json: invalid character '[' after top-level value at offset 4"},
      {std::string(20000, '['), "json: exceeded max depth at offset 10000"},
  };
  for (const auto& c : cases) {
    auto v = json::ParseOrdered(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.err);
  }
  // Out-of-range numbers are refused by the value library; its text is kept.
  auto big = json::Parse("1e400");
  ASSERT_FALSE(big.has_value());
  // rfind from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(big.error().Message().rfind("json: ", 0), 0u);
  EXPECT_NE(big.error().Message().find("1e400"), std::string::npos) << big.error().Message();
}

}  // namespace
