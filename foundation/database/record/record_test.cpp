/*
 * Checks the record database's objects: keys, metadata rules, the stored byte format and the
 * wrappers that keep a body serialized. Header and TestMeta state the same metadata twice, as raw
 * bytes and as an object, and the format tests hold one against the other. Bytes built on Header
 * go through ParseStored or NewRawWrapper, and the result is compared with TestMeta, with the body
 * and in places with what MarshalRecord writes back. Tests of times run in the RecordTest fixture,
 * whose clock stands still until a test moves fakeNow.
 */
#include "foundation/database/record/record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "foundation/structs/serial.hpp"

namespace foundation::database::record {
namespace {

// A sample record whose fields cover different cases of the JSON path: a plain string, a renamed
// number dropped when zero, a small integer that can overflow and a field with a lower-case name.
struct Status final : Typed<Status> {
  std::string State;
  int64_t Since = 0;
  uint8_t Level = 0;
  std::string note_;

  // The tag of Since makes its JSON key "since" and leaves it out when it is 0. The lower-case
  // name "note" keeps note_ out of JSON both ways: the stored body below lacks it, and the Unwrap
  // test passes "note":"x" yet note_ stays empty.
  static auto Describe() {
    using structs::Field;
    return structs::Struct<Status>("system.Status", Field("State", &Status::State),
                                   Field("Since", &Status::Since, "since,omitempty"),
                                   Field("Level", &Status::Level), Field("note", &Status::note_));
  }
};

// Global because NowFunc is a plain function pointer, so the clock has no object to keep its time
// in.
int64_t fakeNow = 1000;
int64_t FakeClock() { return fakeNow; }

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests move the time forward, so it is set back to 1000 before the next one starts.
    fakeNow = 1000;
    SetNowForTesting(&FakeClock);
  }
  // The replaced clock outlives the fixture object, so without this later tests would still read
  // fakeNow.
  void TearDown() override { SetNowForTesting(nullptr); }
};

// Takes ints so that byte literals need no casts; a value keeps just its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// The first argument is a copy, so the caller's vector is unchanged. The second may be a Body too,
// through its conversion to string_view; a literal passed here ends at its first zero byte.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, std::string_view b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 01 23 47, then Created 0x0102, Modified 0x0304, Expires 0, Deleted as given,
// secret 1, crown jewel 0.
std::vector<uint8_t> Header(int64_t deleted) {
  // The length 0x23 is 35: the format byte 0x47 plus the 34-byte form. The whole header is
  // therefore 37 bytes, 3 in front of the form, 32 for the times and 2 for the flags.
  std::vector<uint8_t> h = Bytes({0x01, 0x23, 0x47, 0x02, 0x01, 0, 0, 0, 0, 0, 0,  // Created
                                  0x04, 0x03, 0,    0,    0,    0, 0, 0,           // Modified
                                  0,    0,    0,    0,    0,    0, 0, 0});         // Expires
  // Low byte first, shifted as unsigned so a negative value keeps its two's complement bytes: -7
  // gives F9 and seven FF, 0x0506 gives 06 05 and six zeros.
  for (int i = 0; i < 8; ++i)
    h.push_back(static_cast<uint8_t>(static_cast<uint64_t>(deleted) >> (8 * i)));
  h.push_back(1);
  h.push_back(0);
  return h;
}

// The object form of what Header writes. The two must change together, or the comparisons between
// bytes and objects fail.
std::shared_ptr<Meta> TestMeta(int64_t deleted) {
  auto m = std::make_shared<Meta>();
  m->Created = 0x0102;
  m->Modified = 0x0304;
  m->Deleted = deleted;
  m->MakeSecret();
  return m;
}

TEST(ParseKey, Splits) {
  struct Case {
    const char* in;
    const char* db;
    const char* key;
  };
  // The second case shows that later colons stay in the key, and ":key" that the database name may
  // come out empty.
  const Case cases[] = {
      {"runtime:system/status", "runtime", "system/status"},
      {"core:a:b", "core", "a:b"},
      {":key", "", "key"},
      {"config", "config", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [db, key] = ParseKey(c.in);
    EXPECT_EQ(db, c.db) << c.in;
    EXPECT_EQ(key, c.key) << c.in;
  }
}

TEST_F(RecordTest, KeyIsSetOnce) {
  Status s;
  EXPECT_EQ(s.Key(), ":");
  EXPECT_FALSE(s.KeyIsSet());
  // An Error is true when it holds a failure, so ASSERT_FALSE here means success. A Result is the
  // reverse: true when it holds a value.
  ASSERT_FALSE(s.SetKey("runtime:a"));
  EXPECT_TRUE(s.KeyIsSet());
  EXPECT_FALSE(s.SetKey("runtime:a"));  // the same key again is fine
  EXPECT_EQ(s.SetKey("core:b").Message(),
            R"(database: key is already set: tried to replace "runtime:a" with "core:b")");
  EXPECT_EQ(s.Key(), "runtime:a");
  EXPECT_EQ(s.DatabaseName(), "runtime");
  EXPECT_EQ(s.DatabaseKey(), "a");
}

TEST_F(RecordTest, MetaExpiryRules) {
  Meta m;
  m.SetRelativateExpiry(60);
  // The relative expiry is kept as Deleted = -60 and has no effect on Expires until Update runs.
  EXPECT_EQ(m.Expires, 0);
  EXPECT_EQ(m.GetRelativeExpiry(), -1);
  m.Update();
  EXPECT_EQ(m.Created, 1000);
  // now - Deleted = 1000 - (-60) = 1060.
  EXPECT_EQ(m.Expires, 1060);
  fakeNow = 1010;
  m.Update();
  EXPECT_EQ(m.Created, 1000);
  EXPECT_EQ(m.Modified, 1010);
  // Deleted is still -60, so each Update pushes the expiry on: 1010 + 60 = 1070. Created is
  // already set and stays.
  EXPECT_EQ(m.Expires, 1070);
  EXPECT_EQ(m.GetRelativeExpiry(), 60);
  m.SetRelativateExpiry(-5);  // ignored
  EXPECT_EQ(m.Deleted, -60);

  // Overwrites the -60 with the time 1010, so the relative expiry is gone as well.
  m.Delete();
  EXPECT_TRUE(m.IsDeleted());
  EXPECT_FALSE(m.CheckValidity());  // deleted though not expired
  m.SetAbsoluteExpiry(1010);
  EXPECT_EQ(m.Deleted, 0);
  EXPECT_TRUE(m.CheckValidity());  // valid in the second of expiry
  fakeNow = 1011;
  EXPECT_FALSE(m.CheckValidity());
  // 1010 - 1011 is -1, raised to 0 because -1 is kept for a record without expiry.
  EXPECT_EQ(m.GetRelativeExpiry(), 0);
  m.SetAbsoluteExpiry(0);
  EXPECT_TRUE(m.CheckValidity());

  m.MakeSecret();
  m.Reset();
  EXPECT_EQ(m.Created, 0);
  EXPECT_TRUE(m.IsSecret());
  EXPECT_FALSE(CheckValidity(nullptr));
}

TEST(Meta, Permissions) {
  Meta m;
  EXPECT_TRUE(m.CheckPermission(false, false));
  m.MakeCrownJewel();
  // The flags accumulate through this test, as Meta has no call to clear them. An internal caller
  // that is not local does not satisfy a crown jewel.
  EXPECT_FALSE(m.CheckPermission(false, true));
  EXPECT_TRUE(m.CheckPermission(true, false));
  m.MakeSecret();
  // With both flags set, both conditions must hold, so being local no longer suffices.
  EXPECT_FALSE(m.CheckPermission(true, false));
  EXPECT_TRUE(m.CheckPermission(true, true));
  EXPECT_FALSE(CheckPermission(nullptr, true, true));
  auto d = m.Duplicate();
  EXPECT_EQ(*d, m);
}

TEST(Meta, GenCode) {
  auto m = TestMeta(-7);
  auto b = m->GenCodeMarshal({});
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 34u);
  auto header = Header(-7);
  // Skips the version, length and format bytes, which belong to the record and not to the 34-byte
  // form.
  std::vector<uint8_t> want(header.begin() + 3, header.end());
  EXPECT_EQ(*b, want);

  Meta back;
  auto n = back.GenCodeUnmarshal(*b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 34u);
  EXPECT_EQ(back, *m);

  // One byte short of the form is an error, while extra bytes, tested next, are not.
  EXPECT_EQ(back.GenCodeUnmarshal(std::span(*b).first(33)).error().Message(),
            "insufficient data: got 33 out of 34 bytes");
  std::vector<uint8_t> two = *b;
  two[32] = 2;          // only 1 sets a flag
  two.push_back(0xFF);  // trailing bytes are ignored
  Meta flags;
  ASSERT_TRUE(flags.GenCodeUnmarshal(two));
  EXPECT_FALSE(flags.IsSecret());
}

TEST_F(RecordTest, StoredFormatOfALiveRecord) {
  Status s;
  ASSERT_FALSE(s.SetKey("runtime:system/status"));
  s.SetMeta(TestMeta(0));
  s.State = "ok<";
  s.Level = 3;
  auto b = s.MarshalRecord();
  ASSERT_TRUE(b) << b.error().Message();
  auto want = Concat(Header(0), "J{\"State\":\"ok\\u003c\",\"Level\":3}");
  EXPECT_EQ(*b, want);

  auto w = NewRawWrapper("runtime", "system/status", *b);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ((*w)->Key(), "runtime:system/status");
  EXPECT_EQ((*w)->Format, dsd::JSON);
  EXPECT_EQ((*w)->Data, "{\"State\":\"ok\\u003c\",\"Level\":3}");
  EXPECT_EQ(*(*w)->GetMeta(), *TestMeta(0));
  EXPECT_TRUE((*w)->IsWrapped());

  // Written back unchanged.
  auto again = (*w)->MarshalRecord();
  ASSERT_TRUE(again);
  // The wrapper passes its body through unparsed, so the escape survives the round trip.
  EXPECT_EQ(*again, *b);
  EXPECT_EQ((*w)->Marshal(dsd::CBOR).error().Message(),
            "could not dump model, wrapped object format mismatch");
  EXPECT_EQ(*(*w)->Marshal(dsd::AUTO), Concat({0x4A}, (*w)->Data));
}

TEST_F(RecordTest, StoredFormatOfADeletedRecord) {
  Status s;
  ASSERT_FALSE(s.SetKey("runtime:x"));
  s.SetMeta(TestMeta(0x0506));
  s.State = "gone";
  auto body = s.Marshal(dsd::JSON);
  ASSERT_TRUE(body);
  // For a deleted record Marshal succeeds with no bytes at all, not even a format byte; State is
  // dropped.
  EXPECT_TRUE(body->empty());
  auto b = s.MarshalRecord();
  ASSERT_TRUE(b);
  // 3 bytes of version, length and format plus the 34-byte form, with nothing after them.
  ASSERT_EQ(b->size(), 37u);
  EXPECT_EQ(*b, Header(0x0506));

  auto w = NewRawWrapper("runtime", "x", *b);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->Format, dsd::RAW);
  EXPECT_TRUE((*w)->Data.empty());
  auto m = (*w)->Marshal(dsd::AUTO);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
  EXPECT_EQ((*w)->GetAccessor(), nullptr);

  Status target;
  // A deleted record reads back as RAW, which cannot be loaded into a typed record.
  EXPECT_EQ(Unwrap(**w, target).Message(),
            "failed to unwrap *system.Status: dsd: given data is in raw format");
}

TEST(RawWrapper, DecoderErrors) {
  auto live = Concat(Header(0), "J{}");
  // Cuts right after the 37 header bytes. Deleted is 0 here, so a body format must follow; the
  // same length is complete for a deleted record.
  std::vector<uint8_t> cutAfterMeta(live.begin(), live.begin() + 37);
  std::vector<uint8_t> version2 = live;
  version2[0] = 0x02;
  // The length byte promises 35 bytes after the first two, but only 18 are left.
  std::vector<uint8_t> cutMeta(live.begin(), live.begin() + 20);
  std::vector<uint8_t> badMeta = live;
  badMeta[2] = 0x4A;  // JSON instead of GenCode
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* err;
  };
  // In the case over 255, the bytes 80 02 form the varint 0 + 2 * 128 = 256, the first value too
  // large for a one-byte version.
  const Case cases[] = {
      {"empty", {}, "varint: buf too small"},
      {"version 2", version2, "incompatible record version: 2"},
      {"version over 255", Bytes({0x80, 0x02}), "varint: encoded integer greater than 255 (uint8)"},
      {"cut meta", cutMeta,
       "could not get meta section: varint: not enough data for given block length"},
      {"cut after meta", cutAfterMeta, "could not get dsd format: varint: buf too small"},
  };
  for (const auto& c : cases) {
    auto w = NewRawWrapper("db", "k", c.data);
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().Message(), c.err) << c.name;
  }
  auto w = NewRawWrapper("db", "k", badMeta);
  ASSERT_FALSE(w);
  EXPECT_EQ(
      w.error().Message(),
      "could not unmarshal meta section: dsd: json is not supported by the given data structure");
}

TEST(RawWrapper, ParseStoredForms) {
  // The common layout and the rarer ones the writer never makes but a
  // reader must still take: a longer meta section, a two-byte length and a
  // two-byte body format.
  auto live = Concat(Header(0), "J{}");
  std::vector<uint8_t> longMeta = Header(0);
  // 0x24 is 36: the format byte, the 34-byte form and one extra byte.
  longMeta[1] = 0x24;
  longMeta.push_back(0x99);  // ignored after the 34 bytes
  longMeta = Concat(longMeta, "J{}");
  std::vector<uint8_t> wideLength = Header(0);
  // 0xA3 is 0x23 with the continuation bit set, so the 0x00 inserted next supplies the high bits:
  // 35 + 0 * 128 = 35.
  wideLength[1] = 0xA3;
  wideLength.insert(wideLength.begin() + 2, 0x00);  // 35 as a two-byte varint
  wideLength = Concat(wideLength, "J{}");
  // 80 01 is the varint 128. The hex escape ends because "r" is no hex digit; a body starting with
  // a to f would be swallowed by it.
  auto wideFormat = Concat(Header(0), "\x80\x01raw");
  auto deleted = Concat(Header(5), "");
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    dsd::Format format;
    std::string body;
    int64_t deleted;
    bool common;  // the inline form reads it too
  };
  const Case cases[] = {
      {"live", live, dsd::JSON, "{}", 0, true},
      {"long meta", longMeta, dsd::JSON, "{}", 0, true},
      {"two-byte length", wideLength, dsd::JSON, "{}", 0, false},
      {"two-byte format", wideFormat, 128, "raw", 0, false},
      {"deleted", deleted, dsd::RAW, "", 5, true},
  };
  for (const auto& c : cases) {
    auto v = ParseStored(c.data);
    ASSERT_TRUE(v) << c.name << ": " << v.error().Message();
    // Usable only after a true result: for the two-byte format the metadata is already filled in
    // when ParseCommonStored returns false.
    StoredView common;
    ASSERT_EQ(ParseCommonStored(c.data, common), c.common) << c.name;
    if (c.common) {
      EXPECT_EQ(common.meta, v->meta) << c.name;
      EXPECT_EQ(common.format, v->format) << c.name;
      // Equal addresses, not just equal bytes: both views point into the input, so the input must
      // outlive them.
      EXPECT_EQ(common.data.data(), v->data.data()) << c.name;
      EXPECT_EQ(common.data.size(), v->data.size()) << c.name;
    }
    EXPECT_EQ(v->meta, *TestMeta(c.deleted)) << c.name;
    EXPECT_EQ(v->format, c.format) << c.name;
    EXPECT_EQ(std::string(v->data.begin(), v->data.end()), c.body) << c.name;
    auto w = NewStoredWrapper("db", "k", *v);
    EXPECT_EQ(w->Key(), "db:k");
    EXPECT_EQ(w->Data, c.body) << c.name;
    EXPECT_EQ(*w->GetMeta(), *TestMeta(c.deleted)) << c.name;
  }
}

TEST(RawWrapper, CommonFormNeverReadsWhatParseStoredRejects) {
  // Every cut of a record and a few damaged bytes: the inline form either
  // declines or reads exactly what ParseStored reads, and never reads past
  // the data (checked under AddressSanitizer, as each cut is a copy).
  auto live = Concat(Header(0), "J{\"a\":1}");
  std::vector<std::vector<uint8_t>> inputs;
  // Runs up to and including the full size, so both the empty input and the whole record are
  // covered.
  for (size_t n = 0; n <= live.size(); n++) inputs.emplace_back(live.begin(), live.begin() + n);
  for (size_t i : {0, 1, 2}) {
    // Values around the limits of the length byte: 0x22 leaves no room for the form after its
    // format byte, 0x23 is right, 0x7F points past the data and 0x80 begins a longer varint.
    for (uint8_t b : {0x00, 0x02, 0x22, 0x23, 0x7F, 0x80, 0xFF}) {
      auto damaged = live;
      damaged[i] = b;
      inputs.push_back(damaged);
    }
  }
  for (const auto& in : inputs) {
    // An allocation of exactly the input's size, so that a read one byte too far leaves it. A
    // vector might have spare capacity that hides this.
    auto copy = std::make_unique<uint8_t[]>(in.size());
    if (!in.empty()) std::memcpy(copy.get(), in.data(), in.size());
    std::span<const uint8_t> data(copy.get(), in.size());
    StoredView common;
    // Declining is allowed for any input; just the accepted ones must agree with ParseStored.
    if (!ParseCommonStored(data, common)) continue;
    auto v = ParseStored(data);
    ASSERT_TRUE(v) << in.size();
    EXPECT_EQ(common.meta, v->meta);
    EXPECT_EQ(common.format, v->format);
    EXPECT_EQ(common.data.size(), v->data.size());
  }
}

TEST_F(RecordTest, MarshalNeedsMeta) {
  Status s;
  EXPECT_EQ(s.Marshal(dsd::JSON).error().Message(), "missing meta");
  EXPECT_EQ(s.MarshalRecord().error().Message(), "missing meta");
  // Wrapper overrides MarshalRecord, so its own check for missing metadata is tested separately.
  Wrapper w;
  EXPECT_EQ(w.MarshalRecord().error().Message(), "missing meta");
}

TEST_F(RecordTest, MarshalOtherFormats) {
  Status s;
  // Creates the metadata, without which Marshal fails as in the test above.
  s.UpdateMeta();
  s.State = "x";
  auto c = s.Marshal(dsd::CBOR);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)[0], dsd::CBOR);
  auto j = s.Marshal(dsd::JSON);
  ASSERT_TRUE(j);
  // The direct JSON path and the envelope's tree path agree.
  EXPECT_EQ(*j, *dsd::Dump(structs::Serial(s.Self()), dsd::JSON));
}

TEST_F(RecordTest, Unwrap) {
  auto meta = TestMeta(0);
  auto w = NewWrapper("runtime:system/status", meta, dsd::JSON,
                      R"({"State":"up","since":5,"note":"x"})");
  Status s;
  ASSERT_FALSE(Unwrap(*w, s));
  EXPECT_EQ(s.State, "up");
  EXPECT_EQ(s.Since, 5);
  EXPECT_EQ(s.note_, "");
  EXPECT_EQ(s.Key(), "runtime:system/status");
  // Compares the pointers, so an equal copy would fail.
  EXPECT_EQ(s.GetMeta(), meta);  // shared, not copied

  Status other;
  EXPECT_EQ(Unwrap(other, s).Message(), "cannot unwrap *system.Status");

  // Level is a uint8_t, and 300 exceeds its maximum of 255.
  auto bad = NewWrapper("runtime:b", meta, dsd::JSON, R"({"Level":300})");
  Status t;
  // rfind with position 0 tests for a prefix, leaving whatever follows in the message unchecked.
  EXPECT_EQ(Unwrap(*bad, t).Message().rfind(
                "failed to unwrap *system.Status: dsd: failed to unpack json: "
                "cannot unmarshal number 300 into Go struct field Status.Level of type uint8",
                0),
            0u)
      << Unwrap(*bad, t).Message();

  Status keyed;
  ASSERT_FALSE(keyed.SetKey("core:other"));
  EXPECT_EQ(
      Unwrap(*w, keyed).Message(),
      R"(database: key is already set: tried to replace "core:other" with "runtime:system/status")");
}

TEST_F(RecordTest, Accessors) {
  Status s;
  s.State = "up";
  auto acc = s.GetAccessor();
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Type(), "StructAccessor");
  EXPECT_EQ(acc->GetString("State"), "up");
  // The accessor writes into s itself; 255 is the largest value Level can hold.
  ASSERT_FALSE(acc->Set("Level", structs::Value(255)));
  EXPECT_EQ(s.Level, 255);

  auto w = NewWrapper("a:b", nullptr, dsd::JSON, R"({"State":"up"})");
  auto wacc = w->GetAccessor();
  ASSERT_TRUE(wacc);
  EXPECT_EQ(wacc->Type(), "JSONBytesAccessor");
  ASSERT_FALSE(wacc->Set("State", structs::Value("down")));
  EXPECT_EQ(w->Data, R"({"State":"down"})");
  EXPECT_EQ(NewWrapper("a:b", nullptr, dsd::CBOR, "x")->GetAccessor(), nullptr);
  EXPECT_EQ(NewWrapper("a:b", nullptr, dsd::JSON, "")->GetAccessor(), nullptr);
}

// The stored form of a live JSON record with the given body.
std::vector<uint8_t> StoredJSON(std::string_view body) {
  // The body is not checked as JSON, and an empty one leaves just the format byte.
  return Concat(Header(0), "J" + std::string(body));
}

TEST(Body, CopiesAndMovesOfALentBodyOwnTheirBytes) {
  std::vector<uint8_t> stored = StoredJSON(R"({"State":"lent"})");
  auto v = ParseStored(stored);
  ASSERT_TRUE(v);
  Body copy, moved;
  // Will point into a wrapper made in the inner scope, so it may be used only while that wrapper
  // lives.
  std::string* mutated = nullptr;
  {
    WrapperArena arena;
    auto w = arena.NewStored("db", "k", *v);
    EXPECT_EQ(w->Data, R"({"State":"lent"})");
    // w->Data may be lent by the arena's block, so the assignment must copy the bytes and not the
    // pointer.
    copy = w->Data;
    Body tmp = w->Data;
    // tmp is a copy and already owns its bytes; the next line moves straight from the wrapper's
    // body instead.
    moved = std::move(tmp);
    Body viaMove(std::move(w->Data));
    EXPECT_EQ(viaMove, R"({"State":"lent"})");
    auto w2 = arena.NewStored("db", "k2", *v);
    // Mutable turns a lent body into an owned one first. Otherwise the append would change a
    // string the body does not read from.
    mutated = w2->Data.Mutable();
    mutated->append(" ");
    EXPECT_EQ(w2->Data, R"({"State":"lent"} )");
    EXPECT_EQ(w2->Data.size(), mutated->size());
  }
  // The arena and its records are gone; the copies are not.
  EXPECT_EQ(copy, R"({"State":"lent"})");
  EXPECT_EQ(moved.str(), R"({"State":"lent"})");

  Body b = "x";
  b = std::string("yz");
  EXPECT_EQ(b, "yz");
  b = std::string_view("abc");
  EXPECT_EQ(b.view(), "abc");
  EXPECT_FALSE(b.empty());
  EXPECT_TRUE(Body().empty());
}

// Records made in blocks stay whole however they are kept and dropped:
// across blocks, past the arena, metadata past its wrapper, on other
// threads, and with bodies too large to share a block.
TEST(WrapperArena, RecordsOutliveTheirArenaAndEachOther) {
  // As long as a whole block, so such a body cannot fit in one beside a wrapper and its metadata.
  const std::string big(WrapperArena::kBlockSize, 'b');
  std::vector<std::vector<uint8_t>> stored;
  for (int i = 0; i < 600; ++i) {
    std::string body = i % 100 == 7
                           ? "\"" + big + "\""
                           : fmt::format(R"({{"i":{},"pad":"{}"}})", i, std::string(i % 50, 'p'));
    stored.push_back(StoredJSON(body));
  }
  std::vector<std::shared_ptr<Wrapper>> kept;
  std::vector<std::shared_ptr<Meta>> metas;
  {
    WrapperArena arena;
    for (int i = 0; i < 600; ++i) {
      auto v = ParseStored(stored[i]);
      ASSERT_TRUE(v);
      auto w = arena.NewStored("db", "items/" + std::to_string(i), *v);
      // Keeps 200 of the 600 wrappers, among them two with the big body (207 and 507). The others
      // are dropped while the arena is still in use.
      if (i % 3 == 0) kept.push_back(w);
      // Includes metadata of wrappers that are not kept, such as number 5.
      if (i % 5 == 0) metas.push_back(w->GetMeta());
    }
  }
  for (int i = 0; i < 600; i += 3) {
    const auto& w = kept[i / 3];
    EXPECT_EQ(w->Key(), "db:items/" + std::to_string(i));
    std::vector<uint8_t> again = *w->MarshalRecord();
    EXPECT_EQ(again, stored[i]) << i;
  }
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&kept, t] {
      // Thread t takes entries t, t + 4, t + 8 and so on, so no two threads touch the same
      // pointer, yet records from one block can be released on several threads at once.
      for (size_t j = t; j < kept.size(); j += 4) kept[j].reset();
    });
  }
  for (auto& t : threads) t.join();
  // All the wrappers are gone by now, so the metadata pointers alone must keep their memory alive.
  for (const auto& m : metas) {
    EXPECT_EQ(m->Created, 0x0102);
    EXPECT_EQ(m->Modified, 0x0304);
    EXPECT_TRUE(m->IsSecret());
  }
}

TEST(WrapperArena, MakesTheSameRecordsAsNewStoredWrapper) {
  const std::string big(WrapperArena::kBlockSize, 'b');
  WrapperArena arena;
  // A small body, an empty one and one too large to share a block, all made by the same arena.
  for (std::string body : {std::string(R"({"State":"up"})"), std::string(), "\"" + big + "\""}) {
    std::vector<uint8_t> stored = StoredJSON(body);
    auto v = ParseStored(stored);
    ASSERT_TRUE(v);
    auto a = arena.NewStored("db", "some/key", *v);
    auto b = NewStoredWrapper("db", "some/key", *v);
    EXPECT_EQ(a->Key(), "db:some/key");
    EXPECT_EQ(a->Format, b->Format);
    EXPECT_EQ(a->Data, b->Data);
    EXPECT_EQ(*a->MarshalRecord(), stored);
    EXPECT_EQ(*a->GetMeta()->GenCodeMarshal({}), *b->GetMeta()->GenCodeMarshal({}));
  }
  // A lent JSON body changed through the accessor changes that record only.
  std::vector<uint8_t> stored = StoredJSON(R"({"State":"up"})");
  auto v = ParseStored(stored);
  auto w1 = arena.NewStored("db", "a", *v);
  auto w2 = arena.NewStored("db", "b", *v);
  // w1 and w2 come from the same arena and the same stored bytes, so a write in place could show
  // up in the wrong record. Set must give w1 a body of its own.
  ASSERT_FALSE(w1->GetAccessor()->Set("State", structs::Value("down")));
  EXPECT_EQ(w1->Data, R"({"State":"down"})");
  EXPECT_EQ(w2->Data, R"({"State":"up"})");
}

}  // namespace
}  // namespace foundation::database::record
