#include "foundation/json/tree.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/json/nlohmann.hpp"

namespace {

namespace json = foundation::json;
using nlohmann::ordered_json;

std::string dumped(const ordered_json& v) { return v.dump(); }

TEST(OrderedTree, RepeatedNamesKeepTheFirstPlaceAndTheLastValue) {
  // 12 distinct names: past the plain search, so the hash index decides.
  std::string many = "{";
  for (int i = 0; i < 12; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += R"("k3":"again","k11":{"x":1},"k0":[true]})";

  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"last value, first place", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"a whole object is replaced, not merged", R"({"a":{"x":1,"y":2},"b":0,"a":{"y":3}})",
       R"({"a":{"y":3},"b":0})"},
      {"a container replaced by a scalar", R"({"a":[1,2],"a":null})", R"({"a":null})"},
      {"names are per object", R"({"a":{"a":1,"b":2},"b":{"a":3},"a2":{"a":4,"a":5}})",
       R"({"a":{"a":1,"b":2},"b":{"a":3},"a2":{"a":5}})"},
      {"names differing in case are distinct", R"({"Name":1,"name":2,"Name":3})",
       R"({"Name":3,"name":2})"},
      {"inside arrays", R"([{"a":1,"a":2},{"a":3}])", R"([{"a":2},{"a":3}])"},
      {"many members",
       many,
       R"({"k0":[true],"k1":1,"k2":2,"k3":"again","k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
       R"("k10":10,"k11":{"x":1}})"},
  };
  for (const auto& c : cases) {
    auto got = json::ParseOrdered(c.in);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(dumped(*got), c.want) << c.name;
  }
}

// Random documents with many repeated names, small and large objects, and
// nesting: the tree is the one nlohmann's own builder makes, in JSON and in
// both binary encodings.
std::string randomDocument(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  switch (depth > 3 ? pick(4) : pick(6)) {
    case 0:
      return std::to_string(pick(1000) - 500);
    case 1:
      return "\"s" + std::to_string(pick(50)) + "\"";
    case 2:
      return pick(2) ? "true" : "null";
    case 3:
      return std::to_string(pick(1000)) + ".5";
    case 4: {
      std::string out = "[";
      for (int i = pick(5); i > 0; --i) out += randomDocument(rng, depth + 1) + (i > 1 ? "," : "");
      return out + "]";
    }
    default: {
      // Up to 40 members named from a set of up to 30 names.
      const int names = 1 + pick(30);
      std::string out = "{";
      for (int i = pick(41); i > 0; --i) {
        out += "\"n" + std::to_string(pick(names)) + "\":" + randomDocument(rng, depth + 1);
        if (i > 1) out += ",";
      }
      return out + "}";
    }
  }
}

TEST(OrderedTree, BuildsWhatNlohmannBuilds) {
  std::mt19937 rng(20240615);
  for (int i = 0; i < 500; ++i) {
    const std::string doc = randomDocument(rng, 0);
    const ordered_json want = ordered_json::parse(doc);
    auto got = json::ParseOrdered(doc);
    ASSERT_TRUE(got.has_value()) << doc << ": " << got.error().Message();
    ASSERT_EQ(dumped(*got), dumped(want)) << doc;

    // Binary documents written from an unordered tree hold every name once
    // per object, so they come back as that tree.
    const nlohmann::json plain = nlohmann::json::parse(doc);
    const std::vector<uint8_t> cbor = nlohmann::json::to_cbor(plain);
    const std::vector<uint8_t> msgpack = nlohmann::json::to_msgpack(plain);
    auto fromCbor = json::ParseOrderedBinary(cbor, json::BinaryFormat::CBOR);
    ASSERT_TRUE(fromCbor.has_value()) << doc << ": " << fromCbor.error().Message();
    EXPECT_EQ(dumped(*fromCbor), dumped(ordered_json::from_cbor(cbor))) << doc;
    auto fromMsgpack = json::ParseOrderedBinary(msgpack, json::BinaryFormat::MsgPack);
    ASSERT_TRUE(fromMsgpack.has_value()) << doc << ": " << fromMsgpack.error().Message();
    EXPECT_EQ(dumped(*fromMsgpack), dumped(ordered_json::from_msgpack(msgpack))) << doc;
  }
}

// Names in ascending order skip the search until the order breaks. Repeats
// after long ascending runs, of the name just before and of one far back.
TEST(OrderedTree, AscendingRunsThenRepeats) {
  auto name = [](int i) {
    std::string s = std::to_string(i);
    return "\"m" + std::string(5 - s.size(), '0') + s + "\"";
  };
  struct Case {
    int run;     // ascending names m00000..
    int repeat;  // then this one again
  } cases[] = {{1, 0}, {2, 1}, {9, 0}, {9, 8}, {100, 57}, {1024, 1023}, {1025, 1024}, {3000, 2048}, {3000, 5}};
  for (const auto& c : cases) {
    std::string doc = "{";
    for (int i = 0; i < c.run; ++i) doc += name(i) + ":" + std::to_string(i) + ",";
    // A new name that breaks the order, then the repeat: past that name, but
    // not new.
    doc += "\"a\":\"low\"," + name(c.repeat) + ":\"again\",";
    // Ascending again after the break, then a repeat of the last name.
    doc += name(c.run) + ":0," + name(c.run + 1) + ":1," + name(c.run + 1) + ":2}";
    auto got = json::ParseOrdered(doc);
    ASSERT_TRUE(got.has_value()) << c.run << ": " << got.error().Message();
    EXPECT_EQ(dumped(*got), dumped(ordered_json::parse(doc))) << c.run << "/" << c.repeat;
    EXPECT_EQ(got->size(), static_cast<size_t>(c.run + 3)) << c.run << "/" << c.repeat;
  }
}

TEST(OrderedTree, BinaryDocumentsWithRepeatedNames) {
  // CBOR: a map of three pairs, "a": 1, "b": 2, "a": 3.
  const std::vector<uint8_t> cbor = {0xa3, 0x61, 'a', 0x01, 0x61, 'b', 0x02, 0x61, 'a', 0x03};
  auto got = json::ParseOrderedBinary(cbor, json::BinaryFormat::CBOR);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(dumped(*got), R"({"a":3,"b":2})");
  // MessagePack: the same.
  const std::vector<uint8_t> msgpack = {0x83, 0xa1, 'a', 0x01, 0xa1, 'b', 0x02, 0xa1, 'a', 0x03};
  got = json::ParseOrderedBinary(msgpack, json::BinaryFormat::MsgPack);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(dumped(*got), R"({"a":3,"b":2})");
}

TEST(OrderedTree, BinaryErrors) {
  std::vector<uint8_t> deep(json::kMaxBinaryDepth + 1, 0x81);  // arrays of one element
  deep.push_back(0x01);
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    json::BinaryFormat format;
    std::string want;
  } cases[] = {
      {"too deep", deep, json::BinaryFormat::CBOR, "cbor: nesting deeper than 1000 levels"},
      {"truncated", {0xa2, 0x61, 'a'}, json::BinaryFormat::CBOR,
       "cbor: parse error at byte 4: syntax error while parsing CBOR value: unexpected end of "
       "input"},
      {"trailing bytes", {0x01, 0x02}, json::BinaryFormat::MsgPack,
       "msgpack: parse error at byte 2: syntax error while parsing MessagePack value: expected "
       "end of input; last byte: 0x02"},
      {"a length no container holds",
       {0x9b, 0x80, 0, 0, 0, 0, 0, 0, 0},
       json::BinaryFormat::CBOR,
       "cbor: excessive array size: 9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto got = json::ParseOrderedBinary(c.in, c.format);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // One level less is fine.
  std::vector<uint8_t> fits(json::kMaxBinaryDepth, 0x81);
  fits.push_back(0x01);
  EXPECT_TRUE(json::ParseOrderedBinary(fits, json::BinaryFormat::CBOR).has_value());
}

// What ParseObjectMembers hands on, folded as the tree folds repeated
// names; nullopt when it stops.
struct Members {
  std::vector<std::string> names;  // in the order given, repeats included
  ordered_json folded = ordered_json::object();
};

template <class Parse>
std::optional<Members> members(Parse parse) {
  Members m;
  const bool read = parse([&](std::string&& name, ordered_json&& value) {
    m.names.push_back(name);
    m.folded[name] = std::move(value);  // an ordered map keeps the first place
    return true;
  });
  if (!read) return std::nullopt;
  return m;
}

std::optional<Members> jsonMembers(std::string_view doc) {
  return members([&](const json::MemberFn& f) { return json::ParseObjectMembers(doc, f); });
}

std::optional<Members> binaryMembers(const std::vector<uint8_t>& doc, json::BinaryFormat format) {
  return members(
      [&](const json::MemberFn& f) { return json::ParseObjectMembersBinary(doc, format, f); });
}

// Member by member, a document reads as the whole tree: names in document
// order with every repeat, nested values built as ParseOrdered builds them.
TEST(ObjectMembers, HandsOnEachMemberAsTheTreeHoldsIt) {
  auto got = jsonMembers(R"( {"b":1,"a":{"x":[1,{"y":2,"y":3}]},"b":"again","c":[],"d":{}} )");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->names, (std::vector<std::string>{"b", "a", "b", "c", "d"}));
  EXPECT_EQ(dumped(got->folded), R"({"b":"again","a":{"x":[1,{"y":3}]},"c":[],"d":{}})");

  got = jsonMembers(R"({"\u00e9<&>":"\ud83d\ude00\n","n":-1.5e3,"t":true,"z":null})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->folded, *json::ParseOrdered(R"({"é<&>":"😀\n","n":-1500.0,"t":true,"z":null})"));

  got = jsonMembers("{}");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->names.empty());

  // CBOR and MessagePack: {"a": 1, "b": [2], "a": 3}.
  got = binaryMembers({0xa3, 0x61, 'a', 0x01, 0x61, 'b', 0x81, 0x02, 0x61, 'a', 0x03},
                      json::BinaryFormat::CBOR);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->names, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(dumped(got->folded), R"({"a":3,"b":[2]})");
  got = binaryMembers({0x83, 0xa1, 'a', 0x01, 0xa1, 'b', 0x91, 0x02, 0xa1, 'a', 0x03},
                      json::BinaryFormat::MsgPack);
  ASSERT_TRUE(got);
  EXPECT_EQ(dumped(got->folded), R"({"a":3,"b":[2]})");

  std::mt19937 rng(20250101);
  for (int i = 0; i < 300; ++i) {
    const std::string doc = "{\"first\":" + randomDocument(rng, 1) + ",\"n1\":" +
                            randomDocument(rng, 0) + ",\"first\":" + randomDocument(rng, 0) + "}";
    auto whole = json::ParseOrdered(doc);
    ASSERT_TRUE(whole.has_value()) << doc;
    got = jsonMembers(doc);
    ASSERT_TRUE(got) << doc;
    ASSERT_EQ(dumped(got->folded), dumped(*whole)) << doc;
    const std::vector<uint8_t> cbor = nlohmann::json::to_cbor(nlohmann::json::parse(doc));
    got = binaryMembers(cbor, json::BinaryFormat::CBOR);
    ASSERT_TRUE(got) << doc;
    ASSERT_EQ(dumped(got->folded), dumped(*json::ParseOrderedBinary(cbor, json::BinaryFormat::CBOR)))
        << doc;
  }
}

// Whatever the whole reading refuses, mends or does not give as an object
// stops the member reading, which has then handed on nothing it should not.
TEST(ObjectMembers, StopsWhereOnlyTheWholeReadingTells) {
  auto nested = [](size_t levels) {  // an object holding arrays, levels deep in all
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string in;
    bool wholeReads;  // ParseOrdered reads it (mended, or as no object)
  } cases[] = {
      {"an array", "[1]", true},
      {"a number", "1", true},
      {"null", "null", true},
      {"a string", R"("s")", true},
      {"a missing value", R"({"a":})", false},
      {"trailing text", R"({"a":1} x)", false},
      {"unclosed", R"({"a":1)", false},
      {"empty", "", false},
      {"a byte order mark", "\xEF\xBB\xBF{\"a\":1}", false},
      {"a NUL byte after the object", std::string("{\"a\":1}\0x", 9), false},
      {"a NUL byte in a string", std::string("{\"a\":\"\0\"}", 9), false},
      {"bytes that are no UTF-8", "{\"a\":\"x\xffy\"}", true},
      {"an unpaired surrogate", R"({"a":"\ud800"})", true},
      {"a number out of range", R"({"a":1e400})", false},
      {"nesting past the limit", nested(json::kMaxDepth + 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(jsonMembers(c.in)) << c.name;
    EXPECT_EQ(json::ParseOrdered(c.in).has_value(), c.wholeReads) << c.name;
  }
  EXPECT_TRUE(jsonMembers(nested(json::kMaxDepth)));
  EXPECT_TRUE(json::ParseOrdered(nested(json::kMaxDepth)).has_value());

  // The callback's no ends the reading there.
  int calls = 0;
  EXPECT_FALSE(json::ParseObjectMembers(R"({"a":1,"b":2,"c":3})",
                                        [&](std::string&&, ordered_json&&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);

  // Binary: a map holding arrays, 1000 levels deep in all, and one more.
  auto deep = [](size_t levels) {
    std::vector<uint8_t> d = {0xa1, 0x61, 'a'};
    d.insert(d.end(), levels - 1, 0x81);
    d.push_back(0x01);
    return d;
  };
  EXPECT_TRUE(binaryMembers(deep(json::kMaxBinaryDepth), json::BinaryFormat::CBOR));
  EXPECT_FALSE(binaryMembers(deep(json::kMaxBinaryDepth + 1), json::BinaryFormat::CBOR));
  EXPECT_FALSE(
      json::ParseOrderedBinary(deep(json::kMaxBinaryDepth + 1), json::BinaryFormat::CBOR));
  EXPECT_FALSE(binaryMembers({0xa2, 0x61, 'a', 0x01}, json::BinaryFormat::CBOR));  // truncated
  EXPECT_FALSE(binaryMembers({0x81, 0x01}, json::BinaryFormat::CBOR));             // an array
  EXPECT_FALSE(binaryMembers({0x80, 0x01}, json::BinaryFormat::MsgPack));          // trailing
}

TEST(OrderedTree, SipHashMatchesItsReferenceVectors) {
  // SipHash-2-4 with the key 00 01 .. 0f: the empty message and the message
  // 00 01 .. 0e.
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(json::detail::SipHash(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ULL);
  std::string msg;
  for (char c = 0; c < 15; ++c) msg.push_back(c);
  EXPECT_EQ(json::detail::SipHash(2, 4, k0, k1, msg), 0xa129ca6149be45e5ULL);
}

}  // namespace
