/*
 * Checks JSON, CBOR and MessagePack coding on one sample struct, on maps and on generic values.
 * Most tests compare exact text or read back what they wrote, starting from a shared filled sample
 * or a zero one. A template helper decodes the same documents twice, once through the public
 * functions and once through a full tree, and demands equal maps and equal errors. The remaining
 * tests cover repeated names, nulls, wrong types, malformed input and nesting that is too deep.
 */
#include "foundation/structs/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/json/nlohmann.hpp"
#include "foundation/structs/binary.hpp"
#include "foundation/structs/node.hpp"
#include "foundation/structs/testtypes_test.hpp"

namespace foundation::structs {
namespace {

using testing::Common;
using testing::Inner;
using testing::Sample;

// The values sit on edges the tests rely on: Big is 2^64-1, which a double cannot hold exactly,
// Ports is present but empty, Info has an empty name, and Counts is given out of key order.
// hidden_ and Skipped are set so that a leak into the output would show.
Sample Filled() {
  Sample s;
  s.Origin = "local";
  s.Rev = 3;
  s.ID = "a<b>&c";
  s.On = true;
  s.Small = -5;
  s.Byte = 255;
  s.Big = 18446744073709551615ull;
  s.Word = -1;
  s.Ratio = 0.5;
  s.Half = 1.1f;
  s.Key = {1, 2, 3};
  s.Tags = {"x", "y"};
  s.Ports = std::vector<int64_t>{};
  s.Info = Inner{7, ""};
  s.Counts = {{"b", 2}, {"a", 1}};
  s.Extra = Value(ValueMap{{"k", Value(true)}});
  s.hidden_ = "secret";
  s.Skipped = 9;
  return s;
}

TEST(JSON, EncodesInDeclarationOrderWithTags) {
  auto j = MarshalJSON(Filled());
  ASSERT_TRUE(j) << j.error().Message();
  // The three key bytes 1, 2, 3 become "AQID", the empty name inside Info is left out, the present
  // but empty Ports stays as [], and hidden_ and Skipped do not appear.
  EXPECT_EQ(*j, R"({"Origin":"local","Rev":3,"ID":"a\u003cb\u003e\u0026c","on":true,"Small":-5,)"
                R"("Byte":255,"Big":18446744073709551615,"Word":-1,"Ratio":0.5,"Half":1.1,)"
                R"("key":"AQID","Tags":["x","y"],"Ports":[],"Info":{"load":7},)"
                R"("Counts":{"a":1,"b":2},"Extra":{"k":true}})");
}

TEST(JSON, ZeroValueGivesNullsAndOmitsEmpty) {
  auto j = MarshalJSON(Sample{});
  ASSERT_TRUE(j) << j.error().Message();
  // Rev and key are missing because they are omitted when empty, whereas Tags, Ports, Info, Counts
  // and Extra stay as null.
  EXPECT_EQ(*j, R"({"Origin":"","ID":"","on":false,"Small":0,"Byte":0,"Big":0,"Word":0,"Ratio":0,)"
                R"("Half":0,"Tags":null,"Ports":null,"Info":null,"Counts":null,"Extra":null})");
}

TEST(JSON, RoundTrip) {
  Sample in = Filled();
  auto j = MarshalJSON(in);
  ASSERT_TRUE(j);
  Sample out;
  ASSERT_FALSE(UnmarshalJSON(*j, out));
  EXPECT_EQ(out.Origin, "local");
  EXPECT_EQ(out.Rev, 3);
  EXPECT_EQ(out.ID, in.ID);
  EXPECT_EQ(out.Small, -5);
  EXPECT_EQ(out.Big, in.Big);
  // Exact equality holds because the short text 1.1 reads back to the very same float.
  EXPECT_EQ(out.Half, 1.1f);
  EXPECT_EQ(out.Key, in.Key);
  EXPECT_EQ(out.Tags, in.Tags);
  ASSERT_TRUE(out.Ports.has_value());
  EXPECT_TRUE(out.Ports->empty());
  ASSERT_TRUE(out.Info.has_value());
  EXPECT_EQ(out.Info->Load, 7);
  EXPECT_EQ(out.Counts, in.Counts);
  EXPECT_EQ(out.Extra, in.Extra);
  // out began with empty values, so these two show that the fields did not travel, although in had
  // them set.
  EXPECT_EQ(out.hidden_, "");
  EXPECT_EQ(out.Skipped, 0);
}

TEST(JSON, DecodeMatchesKeysWithoutCaseAndIgnoresUnknown) {
  Sample s;
  // Covers three cases at once: keys in another case, a promoted field reached as "origin", and
  // names that must be ignored, among them those of the hidden and the skipped field.
  ASSERT_FALSE(UnmarshalJSON(R"({"id":"x","ON":true,"KEY":"AQI=","unknown":[1,{}],"origin":"o",
                                "info":{"LOAD":4},"hidden":"no","Skipped":5})",
                             s));
  EXPECT_EQ(s.ID, "x");
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Key, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(s.Origin, "o");
  ASSERT_TRUE(s.Info);
  EXPECT_EQ(s.Info->Load, 4);
  EXPECT_EQ(s.hidden_, "");
  EXPECT_EQ(s.Skipped, 0);
}

// Maps take the members of an object as they are read, without the whole
// tree: whatever the document, the map and the error come out as decoding
// the whole tree gives them, into an empty map or one holding entries.
template <class M>
void expectMapsDecodeAsFromTheTree(const std::vector<std::string>& docs,
                                   const std::vector<std::string>& before) {
  const Type& t = TypeOf<M>();
  // The reference result: parse everything, then decode from the tree, with the parser's own error
  // if that fails.
  auto fromTree = [&](std::string_view doc, M& m) {
    auto tree = json::ParseOrdered(doc);
    return tree ? DecodeNode(*tree, &m, t, "json") : tree.error();
  };
  auto fromBinaryTree = [&](const std::vector<uint8_t>& doc, json::BinaryFormat f, M& m) {
    auto tree = json::ParseOrderedBinary(doc, f);
    return tree ? DecodeNode(*tree, &m, t, f == json::BinaryFormat::CBOR ? "cbor" : "msgpack")
                : tree.error();
  };
  // Maps are compared by their JSON, which also tells a nil map (null) from an empty one ({}).
  auto expectSame = [](const M& got, Error gotErr, const M& want, Error wantErr,
                       const std::string& what) {
    EXPECT_EQ(gotErr.Message(), wantErr.Message()) << what;
    EXPECT_EQ(*MarshalJSON(got), *MarshalJSON(want)) << what;
  };
  // The first start is a default M; each text in before adds one that already holds what it
  // decodes to.
  std::vector<M> starts(1);
  for (const auto& b : before) {
    starts.emplace_back();
    ASSERT_FALSE(fromTree(b, starts.back())) << b;
  }
  for (const auto& doc : docs) {
    std::vector<std::pair<std::vector<uint8_t>, json::BinaryFormat>> binary;
    // Exceptions are off, so a malformed document comes back discarded and is tried as text only.
    // A plain nlohmann object keeps one value per name, so the binary forms carry no repeated
    // names.
    if (auto plain = nlohmann::json::parse(doc, nullptr, false); !plain.is_discarded()) {
      binary.emplace_back(nlohmann::json::to_cbor(plain), json::BinaryFormat::CBOR);
      binary.emplace_back(nlohmann::json::to_msgpack(plain), json::BinaryFormat::MsgPack);
    }
    for (const M& start : starts) {
      const std::string what = doc + " into " + *MarshalJSON(start);
      // Both decoders get their own copy of start; sharing one would let the first result hide a
      // difference in the second.
      M got = start, want = start;
      Error gotErr = UnmarshalJSON(doc, &got, t);
      // want is passed by reference and filled while the arguments are evaluated, so expectSame
      // sees the decoded map in whatever order they are evaluated.
      expectSame(got, gotErr, want, fromTree(doc, want), what);
      for (const auto& [bin, f] : binary) {
        M gotBin = start, wantBin = start;
        Error gotBinErr = f == json::BinaryFormat::CBOR ? UnmarshalCBOR(bin, &gotBin, t)
                                                         : UnmarshalMsgPack(bin, &gotBin, t);
        expectSame(gotBin, gotBinErr, wantBin, fromBinaryTree(bin, f, wantBin), "binary " + what);
      }
    }
  }
}

TEST(JSON, MapsDecodeMemberByMemberAsFromTheWholeTree) {
  // Documents added to every list below: an empty object, values that are no object, a text cut
  // short, trailing characters, a leading byte order mark and a nested value.
  const std::vector<std::string> common = {
      "{}",
      "null",
      "[]",
      R"("s")",
      R"({"a":)",
      R"({"a":"1"} x)",
      "\xEF\xBB\xBF{}",
      R"({"a":{"b":[1,2,{}]}})",
  };
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), common.begin(), common.end());
    return more;
  };
  // Exercises repeated names whose first or last value has the wrong type, several wrong values in
  // one document, null members and invalid UTF-8, over a start with one key to replace and one to
  // keep.
  expectMapsDecodeAsFromTheTree<std::map<std::string, std::string>>(
      with({
          R"({"b":"2","a":"1"})",
          R"({"a":"1","c":"3","a":"x"})",
          R"({"a":1,"c":"3","a":"x"})",  // the value that fails is replaced
          R"({"a":"x","c":"3","a":1})",
          R"({"a":"x","b":1,"c":"y","d":true})",
          R"({"a":null,"b":"2"})",
          "{\"a\":\"x\xffy\",\"\xfe\":\"\\ud800\"}",
      }),
      {R"({"a":"old","z":"kept"})"});
  // The start "{}" gives a map that is present but empty, next to the default nullopt. The numbers
  // include 1.5 and 18446744073709551615, neither of which fits int64.
  expectMapsDecodeAsFromTheTree<std::optional<std::map<std::string, int64_t>>>(
      with({R"({"a":1,"a":2,"b":-3})", R"({"a":1.5,"b":2})", R"({"a":18446744073709551615})"}),
      {"{}", R"({"a":7,"z":8})"});
  // The start already holds k with both fields set, so anything kept from the old entry would have
  // to be kept on both paths alike.
  expectMapsDecodeAsFromTheTree<std::map<std::string, Inner>>(
      with({
          R"({"k":{"load":1,"name":"n"},"k":{"load":2}})",
          R"({"k":{"load":"x"},"k":{"name":"n"}})",
          R"({"k":{"load":1},"j":{"load":"x"}})",
      }),
      {R"({"k":{"load":5,"name":"old"},"z":{"load":6}})"});
  expectMapsDecodeAsFromTheTree<std::map<std::string, Value>>(
      with({R"({"k":{"x":1},"k":[1,"a",null],"l":1.5})"}), {R"({"k":true})"});
}

// A name repeated within one object: the last value, decoded where the name
// first stood, replacing (not merging into) what the earlier one held.
TEST(JSON, RepeatedMembersDecodeOnceWithTheLastValue) {
  Sample s;
  ASSERT_FALSE(UnmarshalJSON(R"({"ID":"a","id":"b","ID":"c",
                                "Info":{"load":1,"name":"n"},"Info":{"load":2},
                                "Counts":{"a":1,"a":2,"b":3}})",
                             s));
  // "ID" (last value "c") stands first, then "id" decodes into the same field.
  EXPECT_EQ(s.ID, "b");
  ASSERT_TRUE(s.Info);
  // The first Info set a name; finding it empty afterwards shows that the second object replaced
  // the first rather than merging with it.
  EXPECT_EQ(s.Info->Load, 2);
  EXPECT_EQ(s.Info->Name, "");
  EXPECT_EQ(s.Counts, (std::map<std::string, int64_t>{{"a", 2}, {"b", 3}}));

  auto v = ParseJSONValue(R"({"k":1,"k":{"x":true}})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*MarshalValueJSON(*v), R"({"k":{"x":true}})");

  // The binary forms alike; CBOR: {"ID": "a", "ID": "b"}.
  Sample b;
  // Written out by hand, since an nlohmann object cannot hold one name twice and so could not
  // produce this input.
  const std::vector<uint8_t> cbor = {0xA2, 0x62, 'I', 'D', 0x61, 'a', 0x62, 'I', 'D', 0x61, 'b'};
  ASSERT_FALSE(UnmarshalCBOR(cbor, b));
  EXPECT_EQ(b.ID, "b");
}

// Maps of many members, written and read back through every format (the
// tree is built without a search per member).
TEST(JSON, LargeMapsRoundTrip) {
  Sample in;
  for (int64_t i = 0; i < 5000; ++i) in.Counts["k" + std::to_string(i)] = i;
  auto j = MarshalJSON(in);
  auto c = MarshalCBOR(in);
  auto m = MarshalMsgPack(in);
  ASSERT_TRUE(j && c && m);
  Sample fromJSON, fromCBOR, fromMsgPack;
  ASSERT_FALSE(UnmarshalJSON(*j, fromJSON));
  ASSERT_FALSE(UnmarshalCBOR(*c, fromCBOR));
  ASSERT_FALSE(UnmarshalMsgPack(*m, fromMsgPack));
  EXPECT_EQ(fromJSON.Counts, in.Counts);
  EXPECT_EQ(fromCBOR.Counts, in.Counts);
  EXPECT_EQ(fromMsgPack.Counts, in.Counts);
}

TEST(JSON, NullClearsReferencesAndKeepsPlainFields) {
  // Starts from the filled sample, because clearing a field shows only if it held something
  // before.
  Sample s = Filled();
  ASSERT_FALSE(UnmarshalJSON(
      R"({"ID":null,"Tags":null,"Ports":null,"Info":null,"Counts":null,"Extra":null,"key":null})",
      s));
  EXPECT_EQ(s.ID, "a<b>&c");
  EXPECT_TRUE(s.Tags.empty());
  EXPECT_FALSE(s.Ports.has_value());
  EXPECT_FALSE(s.Info.has_value());
  EXPECT_TRUE(s.Counts.empty());
  EXPECT_TRUE(s.Extra.IsNil());
  EXPECT_TRUE(s.Key.empty());
}

TEST(JSON, TypeErrorsAreReportedAfterTheRest) {
  struct Case {
    const char* in;
    const char* err;
  };
  // In each case ID follows the bad value, so finding "kept" proves that decoding went on. 300 is
  // above the int8 maximum of 127, -1 is below zero for uint8, and 1.5 has a fraction. A nested
  // field is named by its path, Info.load, while the Base64 error comes without the "json: "
  // prefix.
  const Case cases[] = {
      {R"({"Small":300,"ID":"kept"})",
       "json: cannot unmarshal number 300 into Go struct field Sample.Small of type int8"},
      {R"({"Byte":-1,"ID":"kept"})",
       "json: cannot unmarshal number -1 into Go struct field Sample.Byte of type uint8"},
      {R"({"Word":1.5,"ID":"kept"})",
       "json: cannot unmarshal number 1.5 into Go struct field Sample.Word of type int"},
      {R"({"Info":{"load":"x"},"ID":"kept"})",
       "json: cannot unmarshal string into Go struct field Inner.Info.load of type int64"},
      {R"({"Tags":[1],"ID":"kept"})",
       "json: cannot unmarshal number 1 into Go struct field Sample.Tags of type string"},
      {R"({"Counts":[],"ID":"kept"})",
       "json: cannot unmarshal array into Go struct field Sample.Counts of type map[string]int64"},
      {R"({"key":"!!","ID":"kept"})", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    Sample s;
    Error err = UnmarshalJSON(c.in, s);
    EXPECT_EQ(err.Message(), c.err) << c.in;
    EXPECT_EQ(s.ID, "kept") << c.in;
  }
  // A wrong type at the top has no field to name, so the message gives the type of the whole
  // value.
  Sample s;
  EXPECT_EQ(UnmarshalJSON("[]", s).Message(),
            "json: cannot unmarshal array into Go value of type test.Sample");
}

TEST(JSON, SyntaxErrorChangesNothing) {
  Sample s;
  s.ID = "old";
  // The stray comma stands after ID, so a decoder that stored members while reading would already
  // have written "new".
  Error err = UnmarshalJSON(R"({"ID":"new",})", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(s.ID, "old");
}

TEST(JSON, NaNIsAnError) {
  Sample s;
  // JSON has no form for NaN; one such field makes the whole call fail instead of yielding partial
  // text.
  s.Ratio = std::numeric_limits<double>::quiet_NaN();
  auto j = MarshalJSON(s);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "json: unsupported value: NaN");
}

TEST(JSON, Indent) {
  auto j = MarshalJSONIndent(Inner{1, "n"}, "\t");
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, "{\n\t\"load\": 1,\n\t\"name\": \"n\"\n}");
}

TEST(JSON, Values) {
  auto v = ParseJSONValue(R"({"b":[1,"x",null,true],"a":{"c":2.5}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind(), Kind::kMap);
  // Numbers in generic values are doubles, so the 1 in the text equals Value(1.0) and is still
  // written back as 1.
  EXPECT_EQ(v->AsMap().at("b").AsList()[0], Value(1.0));
  auto j = MarshalValueJSON(*v);
  ASSERT_TRUE(j);
  // b came first in the input; the output is in key order.
  EXPECT_EQ(*j, R"({"a":{"c":2.5},"b":[1,"x",null,true]})");
  EXPECT_EQ(*MarshalValueJSON(Value::Bytes("\x01\x02")), R"("AQI=")");
  EXPECT_EQ(*MarshalValueJSON(Value(std::vector<std::string>{"a"})), R"(["a"])");
  EXPECT_EQ(*MarshalValueJSON(Value(1.5f)), "1.5");
}

// Shadowing: a field of the outer struct hides a promoted one of the same key.
struct Shadow : Common {
  // The clash is between keys, not C++ names: this member is registered under "Origin", the key
  // that the embedded struct's field also uses.
  std::string Origin2;
  static auto Describe() {
    return Struct<Shadow>("test.Shadow", Embed<Common>(),
                          Field("Origin2", &Shadow::Origin2, "Origin"));
  }
};

TEST(JSON, OuterFieldHidesPromotedOne) {
  Shadow s;
  s.Common::Origin = "inner";
  s.Origin2 = "outer";
  EXPECT_EQ(*MarshalJSON(s), R"({"Origin":"outer"})");
}

TEST(Binary, RoundTripsThroughCBORAndMsgPack) {
  Sample in = Filled();
  auto c = MarshalCBOR(in);
  ASSERT_TRUE(c) << c.error().Message();
  Sample out;
  ASSERT_FALSE(UnmarshalCBOR(*c, out));
  EXPECT_EQ(out.ID, in.ID);
  EXPECT_EQ(out.Key, in.Key);
  // 2^64-1 must survive as an unsigned integer; passing through a double would round it.
  EXPECT_EQ(out.Big, in.Big);
  EXPECT_EQ(out.Small, -5);
  EXPECT_EQ(out.Counts, in.Counts);
  ASSERT_TRUE(out.Info);

  auto m = MarshalMsgPack(in);
  ASSERT_TRUE(m) << m.error().Message();
  Sample out2;
  ASSERT_FALSE(UnmarshalMsgPack(*m, out2));
  EXPECT_EQ(out2.Tags, in.Tags);
  EXPECT_EQ(out2.Key, in.Key);
  EXPECT_EQ(out2.Half, in.Half);
}

TEST(Binary, CBORLayout) {
  // A map of one member: {"load": 1} then "name" omitted.
  auto c = MarshalCBOR(Inner{1, ""});
  ASSERT_TRUE(c);
  // A map states its number of members ahead of them, so the empty name must be dropped before the
  // count is written.
  EXPECT_EQ(*c, (std::vector<uint8_t>{0xA1, 0x64, 'l', 'o', 'a', 'd', 0x01}));
}

TEST(Binary, MalformedInputIsAnError) {
  Sample s;
  std::vector<uint8_t> cut{0xA1, 0x64, 'l'};
  Error err = UnmarshalCBOR(cut, s);
  ASSERT_TRUE(err);
  // Only the prefix is compared, which tells the format; the rest of the message is left open.
  EXPECT_EQ(err.Message().rfind("cbor: ", 0), 0u) << err.Message();
  err = UnmarshalMsgPack(cut, s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("msgpack: ", 0), 0u) << err.Message();

  // Nesting the recursive readers could not take is refused.
  std::vector<uint8_t> deep(100000, 0x81);
  deep.push_back(0x01);
  err = UnmarshalCBOR(deep, s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cbor: nesting deeper than 1000 levels");
}

}  // namespace
}  // namespace foundation::structs
