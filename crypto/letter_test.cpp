/*
 * Pins the letter formats down to exact bytes and texts, then checks that reading them gives the
 * same letter back. The helpers build byte strings and run a letter through the wire form, and
 * firstLetter() supplies the sample most groups start from. Further cases cover broken or foreign
 * input, the associated data, and the envelope rebuilt from a letter. Expected values are written
 * out by hand instead of being computed by the code under test, so a change of format shows up
 * even when writer and reader change together.
 */
#include "crypto/letter.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "crypto/tools/testing/testing.hpp"
#include "foundation/structs/json.hpp"

namespace container = foundation::container;
namespace dsd = foundation::formats::dsd;
namespace errors = foundation::errors;
using foundation::Error;
namespace structs = foundation::structs;
using crypto::Bytes;
using crypto::Letter;
using crypto::Seal;
using crypto::tools::testing::FromHex;
using crypto::tools::testing::ToHex;

namespace {

// Counts up from start and wraps after 0xFF; seq(32, 0xA0) runs from A0 to BF.
Bytes seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes wire(const Letter& l) {
  auto c = l.ToWire();
  EXPECT_TRUE(c.has_value());
  return c->CompileData().ToVector();
}

// LetterFromWire takes its container by non-const reference because it consumes it, so c has to be
// a named variable.
foundation::Result<Letter> fromWire(const Bytes& b) {
  auto c = container::Container::New({container::Slice::Copy(b)});
  return crypto::LetterFromWire(c);
}

// The first letter of a stream, as in the format's description.
Letter firstLetter() {
  Letter l;
  l.Version = 1;
  l.SuiteID = "w1";
  // The scheme is empty because the wire form drops it; with a scheme set, the comparison after a
  // round trip would fail.
  l.Keys = {Seal{"", "k1", seq(32, 0xA0)}};
  l.Nonce = {1, 2, 3, 4};
  l.Data = {'h', 'e', 'l', 'l', 'o'};
  l.Mac = seq(16, 0x10);
  return l;
}

Bytes gzip(const Bytes& in) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own zlib
  // wrapper.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // A single deflate call with Z_FINISH returns Z_STREAM_END only if the output has room for
  // everything, so the buffer is sized by the bound plus a margin and cut to total_out afterwards.
  Bytes out(deflateBound(&z, in.size()) + 32);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(LetterWire, FirstLetterOfAStream) {
  const Letter l = firstLetter();
  // Read from the left: format 01, flags 03 (version and keys), Version 01, suite block 02 77 31
  // ("w1"), one key, ID block 02 6B 31 ("k1"), then 20 as the length of the 32 value bytes. The
  // nonce, data and MAC follow with lengths 04, 05 and 10 (16).
  const Bytes expected = concat({FromHex("01 03 01 02 77 31 01 02 6B 31 20"), seq(32, 0xA0),
                                 FromHex("04 01020304 05"), l.Data, FromHex("10"), l.Mac});
  EXPECT_EQ(ToHex(wire(l)), ToHex(expected));
  auto back = fromWire(expected);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, l);
}

TEST(LetterWire, AnsweringLetterAndBareLetter) {
  Letter answer;
  answer.Keys = {Seal{"", "", seq(32, 0)}};
  // Flags 02 stand for keys without a version; then come one key, an empty ID block 00 and the
  // value length 20 (32).
  EXPECT_EQ(ToHex(wire(answer)).substr(0, 10), "0102010020");
  auto back = fromWire(wire(answer));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, answer);

  Letter bare;
  bare.Nonce = {9, 9, 9, 9};
  bare.Data = {1};
  const Bytes b = wire(bare);
  // With flags 00 the three closing blocks follow at once: 04 and four nonce bytes, 01 and the
  // data byte 01, then 00 for the empty MAC.
  EXPECT_EQ(ToHex(b), "01000409090909010100");
  back = fromWire(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Version, 0);
  EXPECT_EQ(back->SuiteID, "");
  EXPECT_TRUE(back->Keys.empty());
  EXPECT_EQ(*back, bare);

  Letter apply = bare;
  apply.ApplyKeys = true;
  EXPECT_EQ(ToHex(wire(apply)).substr(0, 4), "0104");
  EXPECT_TRUE(fromWire(wire(apply))->ApplyKeys);
}

TEST(LetterWire, WhatTheWireDoesNotCarry) {
  Letter l = firstLetter();
  // The scheme and the signature are set only to show that they vanish on the way, while the
  // seal's ID survives.
  l.Keys[0].Scheme = "key";
  l.Signatures = {Seal{"Ed25519", "s", {1}}};
  auto back = fromWire(wire(l));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Keys[0].Scheme, "");
  EXPECT_EQ(back->Keys[0].ID, "k1");
  EXPECT_TRUE(back->Signatures.empty());
}

TEST(LetterWire, ReadErrors) {
  // 256 seals are written, but the count does not read back.
  Letter many;
  many.Keys.assign(256, Seal{"", "i", {1}});
  const Bytes m = wire(many);
  // 80 02 is the varint of 256: the low seven bits are zero with the continuation bit set, then 2
  // times 128. The reader takes the count as a uint8, so 255 is the largest that reads back.
  EXPECT_EQ(ToHex(m).substr(0, 8), "01028002");
  auto r = fromWire(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "varint: encoded integer greater than 255 (uint8)");
  many.Keys.resize(255);
  EXPECT_EQ(fromWire(wire(many))->Keys.size(), 255u);

  Bytes v2 = wire(firstLetter());
  // Only the leading format number changes; the rest is still a well-formed letter, so the error
  // can come only from the version check.
  v2[0] = 0x02;
  r = fromWire(v2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), crypto::ErrIncompatibleWireFormatVersion());
  EXPECT_EQ(r.error().Message(), "incompatible wire format version");

  // Every cut of a letter fails: no partial letter is handed out.
  const Bytes full = wire(firstLetter());
  // The MAC block comes last and has a length of its own, so even a cut of one byte leaves it
  // short.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(fromWire(Bytes(full.begin(), full.begin() + n)).has_value()) << n;
  }
  // A key count the rest cannot hold, and a block longer than the rest.
  EXPECT_FALSE(fromWire(FromHex("01 02 05 00 00")).has_value());
  // FF FF FF FF 0F is the varint of 4294967295, given as the nonce length with a single byte left.
  // The read must end in an error, not in an attempt to take that many bytes.
  EXPECT_EQ(fromWire(FromHex("01 00 FF FF FF FF 0F 00")).error().Message(),
            "container: not enough data to return");

  // Unknown flag bits are ignored, bytes after the MAC are not examined.
  auto lenient = fromWire(FromHex("01 F8 01 01 00 00 00 EE EE"));
  // F8 01 is 248, which sets bits 3 to 7 and none of the three known flags, so the nonce block 01
  // 00 comes next, followed by empty data and an empty MAC. The two EE bytes stay unread.
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->Nonce, (Bytes{0}));
}

TEST(LetterWire, ReadsOneLetterFromAStream) {
  // Letters in a stream have no separator; the second read starts right where the MAC block of the
  // first one ended. The empty letter is the shortest case: 01 00 00 00 00.
  Bytes two = concat({wire(firstLetter()), wire(Letter())});
  auto c = container::Container::New({container::Slice::Copy(two)});
  auto a = crypto::LetterFromWire(c);
  auto b = crypto::LetterFromWire(c);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, firstLetter());
  EXPECT_EQ(*b, Letter());
  EXPECT_FALSE(c.HoldsData());
}

TEST(LetterJSON, Omissions) {
  Letter l;
  l.Version = 1;
  l.SuiteID = "w1";
  auto j = l.ToJSON();
  ASSERT_TRUE(j.has_value());
  // Version, SuiteID and Nonce are not marked omitempty, so the unset nonce appears as null while
  // the other empty fields are missing.
  EXPECT_EQ(std::string(j->begin(), j->end()), R"({"Version":1,"SuiteID":"w1","Nonce":null})");

  l.Nonce = {1, 2, 3, 4};
  // The byte FB encodes to "+w==", which shows the standard Base64 alphabet with padding. The two
  // seals leave out different fields: the first its scheme, the second its value.
  l.Keys = {Seal{"", "k1", {0xFB}}, Seal{"pw", "p", {}}};
  l.Data = {'>'};
  l.Mac = {0};
  l.Signatures = {Seal{"Ed25519", "", {1}}};
  l.ApplyKeys = true;
  j = l.ToJSON();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(std::string(j->begin(), j->end()),
            R"({"Version":1,"SuiteID":"w1","Nonce":"AQIDBA==",)"
            R"("Keys":[{"ID":"k1","Value":"+w=="},{"Scheme":"pw","ID":"p"}],)"
            R"("Data":"Pg==","Mac":"AA==","Signatures":[{"Scheme":"Ed25519","Value":"AQ=="}],)"
            R"("ApplyKeys":true})");

  Letter back;
  // UnmarshalJSON returns an Error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(structs::UnmarshalJSON(
      std::string_view(reinterpret_cast<const char*>(j->data()), j->size()), back));
  EXPECT_EQ(back, l);
}

TEST(LetterDSD, RoundTripsAndIgnoresUnknownKeys) {
  const Letter l = firstLetter();
  auto d = l.ToDSD(dsd::JSON);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ((*d)[0], 'J');
  // Past the identifier byte 'J', the serialized form must be the same bytes as ToJSON.
  EXPECT_EQ(Bytes(d->begin() + 1, d->end()), *l.ToJSON());
  auto back = crypto::LetterFromDSD(*d);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, l);

  for (dsd::Format f : {dsd::CBOR, dsd::MsgPack}) {
    auto b = l.ToDSD(f);
    ASSERT_TRUE(b.has_value());
    auto r = crypto::LetterFromDSD(*b);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, l);
  }

  // The lower-case "version" still fills Version, and the unknown "Extra" is skipped with its
  // whole array.
  const std::string extra = R"(J{"version":2,"Extra":[1,2],"SuiteID":"x","Nonce":null})";
  auto e = crypto::LetterFromDSD(Bytes(extra.begin(), extra.end()));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Version, 2);
  EXPECT_EQ(e->SuiteID, "x");

  const std::string bad = "J{\"Version\":";
  auto err = crypto::LetterFromDSD(Bytes(bad.begin(), bad.end()));
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Message().starts_with("dsd: failed to unpack json: "))
      << err.error().Message();
  // Empty input already fails at the identifier, which is read as a varint, before any format is
  // chosen.
  EXPECT_EQ(crypto::LetterFromDSD(Bytes{}).error().Message(), "varint: buf too small");
}

TEST(LetterDSD, DecompressesUnderTheCap) {
  Letter l = firstLetter();
  // 64 KiB of one letter grow to about 87 KiB as Base64 but compress to less than 1 KiB, so the
  // packed input is small and only its decompressed size can hit the cap.
  l.Data.assign(64 * 1024, 'a');
  Bytes packed = concat({Bytes{'Z'}, gzip(*l.ToDSD(dsd::JSON))});
  ASSERT_LT(packed.size(), 1024u);

  auto ok = crypto::LetterFromDSD(packed);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, l);

  const size_t saved = dsd::MaxDecompressedSize();
  dsd::SetMaxDecompressedSize(16 * 1024);
  auto capped = crypto::LetterFromDSD(packed);
  // The limit is shared by the whole process, so it is restored before the assertions; a failing
  // ASSERT returns at once and would leave 16 KiB in force for later tests.
  dsd::SetMaxDecompressedSize(saved);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().Message(), "dsd: decompressed data exceeds the limit of 16384 bytes");
}

TEST(LetterFile, HeaderWithoutDataThenTheData) {
  Letter l;
  l.Version = 1;
  l.SuiteID = "key_v1";
  l.Nonce = {1, 2, 3, 4};
  l.Keys = {Seal{"", "k", {}}};
  l.Data = {0xDE, 0xAD};
  l.Mac = {0xFF};
  const Letter before = l;

  auto c = l.ToFileFormat();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(l, before);  // Data stays in place

  const std::string header =
      "J{\n"
      "\t\"Version\": 1,\n"
      "\t\"SuiteID\": \"key_v1\",\n"
      "\t\"Nonce\": \"AQIDBA==\",\n"
      "\t\"Keys\": [\n"
      "\t\t{\n"
      "\t\t\t\"ID\": \"k\"\n"
      "\t\t}\n"
      "\t],\n"
      "\t\"Mac\": \"/w==\"\n"
      "}\n";
  // Below 128 the header length fits in one varint byte, which the expected bytes rely on when
  // they cast the size to uint8_t.
  ASSERT_LT(header.size(), 128u);
  const Bytes expected = concat({Bytes{0x01, static_cast<uint8_t>(header.size())},
                                 Bytes(header.begin(), header.end()), Bytes{0x02, 0xDE, 0xAD}});
  const Bytes got = c->CompileData().ToVector();
  EXPECT_EQ(std::string(got.begin(), got.end()), std::string(expected.begin(), expected.end()));

  auto back = crypto::LetterFromFileFormat(*c);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, l);

  auto v2 = container::Container::New({container::Slice::Copy(FromHex("02 00 00"))});
  EXPECT_EQ(crypto::LetterFromFileFormat(v2).error(), crypto::ErrIncompatibleFileFormatVersion());
  // The header length says 10 (16 bytes) but only the byte 4A follows.
  auto cut = container::Container::New({container::Slice::Copy(FromHex("01 10 4A"))});
  EXPECT_EQ(crypto::LetterFromFileFormat(cut).error().Message(),
            "container: not enough data to return");
}

TEST(LetterAssociatedData, ExamplesAndSigningData) {
  Letter l;
  l.Version = 1;
  l.SuiteID = "w1";
  l.Nonce = {0xA, 0xB, 0xC, 0xD};
  l.Data = {1, 2, 3};  // not covered
  l.ApplyKeys = true;  // not covered
  // In groups: 01 01 is the version, 02 02 77 31 the suite "w1", 03 04 and four bytes the nonce.
  EXPECT_EQ(ToHex(l.compileAssociatedData()),
            "0101020277310304"
            "0a0b0c0d");

  l.Keys = {Seal{"key", "a", {9}}, Seal{"", "", {7, 7}}};
  const Bytes ad = l.compileAssociatedData();
  // The key part starts with 04 02 for two seals. Seal 00 has 10 03 "key", 11 01 "a" and 12 01 09;
  // seal 01 has no scheme or ID, so its value 12 02 07 07 follows the index directly.
  EXPECT_EQ(ToHex(ad),
            "0101020277310304"
            "0a0b0c0d"
            "0402"
            "00"
            "1003"
            "6b6579"
            "1101"
            "61"
            "1201"
            "09"
            "01"
            "1202"
            "0707");

  // Without a MAC the signing data is the associated data.
  EXPECT_EQ(l.compileAssociatedSigningData({}), ad);
  l.Mac = {0xAA, 0xBB};
  // The MAC is added as identifier 05, length 02 and its two bytes, behind unchanged associated
  // data.
  EXPECT_EQ(ToHex(l.compileAssociatedSigningData({})), ToHex(ad) + "0502aabb");
  // Given associated data is used as it is.
  EXPECT_EQ(ToHex(l.compileAssociatedSigningData(Bytes{0x42})), "420502aabb");

  EXPECT_TRUE(Letter().compileAssociatedData().empty());
}

TEST(LetterEnvelope, RebuildsTheOpeningEnvelope) {
  crypto::InitComponent();
  Letter l;
  l.Version = 1;
  l.SuiteID = "v1";
  // One seal for each path through the sorting: "key" and "pw" become secrets, the seal without an
  // ID is dropped, and the remaining scheme makes a recipient.
  l.Keys = {Seal{"key", "k", {}}, Seal{"", "", {1}}, Seal{"pw", "p", {}},
            Seal{"ECDH-X25519", "r", {2}}};
  l.Signatures = {Seal{"Ed25519", "s", {3}}, Seal{"Ed25519", "", {4}}};
  auto e = l.Envelope(std::nullopt);
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_TRUE(e->opening());
  EXPECT_EQ(e->Version, 1);
  ASSERT_NE(e->Suite(), nullptr);
  EXPECT_EQ(e->Suite()->ID, "v1");
  // Also checks that each entry is a bare reference: it takes the letter's version and holds no
  // key yet.
  auto ids = [](const crypto::SignetList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
      out.push_back(s->Scheme + "/" + s->ID);
      EXPECT_EQ(s->Version, 1);
      EXPECT_TRUE(s->Key.empty());
    }
    return out;
  };
  EXPECT_EQ(ids(e->Secrets), (std::vector<std::string>{"key/k", "pw/p"}));
  EXPECT_EQ(ids(e->Recipients), (std::vector<std::string>{"ECDH-X25519/r"}));
  // The sender without an ID stays in the list, unlike the key seal without one.
  EXPECT_EQ(ids(e->Senders), (std::vector<std::string>{"Ed25519/s", "Ed25519/"}));
}

TEST(LetterEnvelope, Refusals) {
  Letter l;
  // The checks run in the order version, suite name, suite lookup, requirements, so each step
  // below repairs one cause to reach the next message.
  l.SuiteID = "v1";
  EXPECT_EQ(l.Envelope(std::nullopt).error().Message(), "letter does not specify version");
  l.Version = 1;
  l.SuiteID = "";
  EXPECT_EQ(l.Envelope(std::nullopt).error().Message(), "letter does not specify a suite");
  l.SuiteID = "v9";
  EXPECT_EQ(l.Envelope(std::nullopt).error().Message(), "suite v9 does not exist");

  l.SuiteID = "sign_v1";
  EXPECT_EQ(l.Envelope(std::nullopt).error().Message(),
            "missing security requirements: Confidentiality, Integrity, RecipientAuthentication");
  // The same suite passes once only sender authentication is asked for, which is the one
  // requirement the message above did not list as missing.
  crypto::Requirements onlyS;
  onlyS.Add(crypto::SenderAuthentication);
  EXPECT_TRUE(l.Envelope(onlyS).has_value());
}

}  // namespace
