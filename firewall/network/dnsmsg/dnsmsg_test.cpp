#include "firewall/network/dnsmsg/dnsmsg.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "foundation/utils/base64.hpp"

// Last: the ldns headers define words that the standard headers use.
#include <ldns/ldns.h>

namespace firewall::network::dnsmsg {
namespace {

std::vector<uint8_t> wireOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Name, ParseAndPrint) {
  struct Case {
    std::string text;
    std::string wire;     // empty: malformed
    std::string printed;  // presentation form
  };
  const std::vector<Case> cases = {
      {".", std::string("\0", 1), "."},
      {"example.com.", std::string("\7example\3com\0", 13), "example.com."},
      {"example.com", std::string("\7example\3com\0", 13), "example.com."},  // made absolute
      {"a b.local.", std::string("\3a b\5local\0", 11), "a\\032b.local."},
      {"a\\032b.local.", std::string("\3a b\5local\0", 11), "a\\032b.local."},
      {"a\\.b.", std::string("\3a.b\0", 5), "a\\.b."},
      {"q\"t;x.", std::string("\5q\"t;x\0", 7), "q\"t\\;x."},
      {"", "", ""},
      {"a..b.", "", ""},
      {std::string(64, 'a') + ".", "", ""},
      {std::string("a\0b.", 4), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = Name::Parse(c.text);
    if (c.wire.empty()) {
      EXPECT_FALSE(n.has_value());
      continue;
    }
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(std::string(n->Wire().begin(), n->Wire().end()), c.wire);
    EXPECT_EQ(n->String(), c.printed);
    EXPECT_EQ(Name::Parse(n->String()), n) << "the presentation form reads back";
  }
  EXPECT_TRUE(Name::Parse("ExAmple.COM.")->EqualFold(*Name::Parse("example.com.")));
  EXPECT_FALSE(Name::Parse("ExAmple.COM.") == *Name::Parse("example.com."));
}

TEST(Name, FromWireChecksStructure) {
  EXPECT_TRUE(Name::FromWire(wireOf(std::string("\3abc\0", 5))).has_value());
  EXPECT_FALSE(Name::FromWire({}).has_value());
  EXPECT_FALSE(Name::FromWire(wireOf("\3abc")).has_value());                     // no root
  EXPECT_FALSE(Name::FromWire(wireOf(std::string("\3abc\0x", 6))).has_value());  // trailing
  EXPECT_FALSE(Name::FromWire(wireOf(std::string("\xc0\x0c", 2))).has_value());  // pointer
  std::string big;
  for (int i = 0; i < 64; i++) big += "\3abc";
  big.push_back('\0');
  EXPECT_FALSE(Name::FromWire(wireOf(big)).has_value());  // over 255 bytes
}

TEST(RR, BuildersAndAccessors) {
  Name owner = *Name::Parse("host.example.");
  const uint8_t v4[4] = {192, 0, 2, 1};
  RR a = RR::NewA(owner, 300, v4);
  EXPECT_EQ(a.String(), "host.example.\t300\tIN\tA\t192.0.2.1");
  EXPECT_EQ(a.Owner(), owner);
  EXPECT_EQ(a.Type(), TypeA);
  EXPECT_EQ(a.Class(), ClassINET);
  a.SetTTL(5);
  EXPECT_EQ(a.TTL(), 5u);

  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  EXPECT_EQ(RR::NewAAAA(owner, 1, v6).String(), "host.example.\t1\tIN\tAAAA\t2001:db8::1");

  auto mx = RR::WithRData(owner, TypeMX, 60, "10 mail.example.");
  ASSERT_TRUE(mx.has_value()) << mx.error().Message();
  EXPECT_EQ(mx->String(), "host.example.\t60\tIN\tMX\t10 mail.example.");
  EXPECT_FALSE(RR::WithRData(owner, TypeA, 1, "not-an-address").has_value());
  EXPECT_FALSE(RR::WithRData(owner, TypeA, 1, "1.2.3.4\nevil. 1 IN A 6.6.6.6").has_value());

  auto parsed = RR::Parse("www.example. 17 IN AAAA ::17");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->TTL(), 17u);
  EXPECT_EQ(parsed->RData(0).size(), 16u);
  EXPECT_FALSE(RR::Parse("www.example. 17 IN A").has_value());
  EXPECT_FALSE(RR::Parse("").has_value());

  RR copy = a;
  copy.SetTTL(99);
  EXPECT_EQ(a.TTL(), 5u) << "copies are deep";
}

TEST(RR, TXTKeepsTextAndSplitsLongText) {
  Name owner = *Name::Parse("info.example.");
  const std::string tricky = "a \"quoted\" text; with \\ backslash\nand a line break";
  RR t = RR::NewTXT(owner, 0, tricky);
  ASSERT_EQ(t.TXT().size(), 1u);
  EXPECT_EQ(t.TXT()[0], tricky);

  std::string long300(300, 'x');
  long300[254] = 'A';
  long300[255] = 'B';
  RR l = RR::NewTXT(owner, 0, long300);
  ASSERT_EQ(l.TXT().size(), 2u);
  EXPECT_EQ(l.TXT()[0].size(), 255u);
  EXPECT_EQ(l.TXT()[0].back(), 'A');
  EXPECT_EQ(l.TXT()[1].front(), 'B');
  EXPECT_EQ(l.TXT()[0] + l.TXT()[1], long300);

  RR exact = RR::NewTXT(owner, 0, std::string(510, 'y'));
  EXPECT_EQ(exact.TXT().size(), 2u);
  RR empty = RR::NewTXT(owner, 0, "");
  ASSERT_EQ(empty.TXT().size(), 1u);
  EXPECT_EQ(empty.TXT()[0], "");
}

TEST(Message, PackUnpackRoundTrip) {
  Message m;
  m.SetID(0xbeef);
  m.SetRecursionDesired(true);
  ASSERT_FALSE(m.Append(Section::Question, RR::NewQuestion(*Name::Parse("example.com."), TypeA)));
  const uint8_t v4[4] = {10, 0, 0, 1};
  ASSERT_FALSE(m.Append(Section::Answer, RR::NewA(*Name::Parse("example.com."), 60, v4)));
  ASSERT_FALSE(m.Append(Section::Additional,
                        RR::NewTXT(*Name::Parse("x.example."), 0, std::string(300, 'z'))));
  auto wire = m.Pack();
  ASSERT_TRUE(wire.has_value());

  auto back = Message::Unpack(*wire);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->ID(), 0xbeef);
  EXPECT_TRUE(back->RecursionDesired());
  EXPECT_FALSE(back->Response());
  EXPECT_EQ(back->Count(Section::Question), 1u);
  EXPECT_EQ(back->Count(Section::Answer), 1u);
  EXPECT_EQ(back->Count(Section::Authority), 0u);
  ASSERT_EQ(back->Count(Section::Additional), 1u);
  EXPECT_EQ(back->At(Section::Additional, 0).TXT().size(), 2u);
  EXPECT_EQ(back->At(Section::Question, 0).Owner().String(), "example.com.");

  // An empty message is a bare header.
  EXPECT_EQ(Message().Pack()->size(), 12u);
  EXPECT_FALSE(Message::Unpack(std::vector<uint8_t>(5, 0)).has_value());
  EXPECT_FALSE(Message::Unpack(std::vector<uint8_t>(MaxMessageLen + 1, 0)).has_value());
  // A header that announces a question that is not there.
  std::vector<uint8_t> truncated(*wire);
  truncated.resize(14);
  EXPECT_FALSE(Message::Unpack(truncated).has_value());
}

TEST(Message, AtMostOneTSIGRecord) {
  // A reply with one question and TSIG records in the additional section,
  // the second one reached through a compressed owner name.
  auto reply = [](int tsigs) {
    std::vector<uint8_t> w = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, static_cast<uint8_t>(tsigs)};
    const uint8_t question[] = {1, 'a', 0, 0, 1, 0, 1};
    w.insert(w.end(), std::begin(question), std::end(question));
    for (int i = 0; i < tsigs; ++i) {
      const uint8_t root[] = {0};
      const uint8_t pointer[] = {0xc0, 12};
      if (i % 2 == 0) {
        w.insert(w.end(), std::begin(root), std::end(root));
      } else {
        w.insert(w.end(), std::begin(pointer), std::end(pointer));
      }
      const uint8_t rest[] = {0, 250, 0, 255, 0, 0, 0, 0, 0, 0};
      w.insert(w.end(), std::begin(rest), std::end(rest));
    }
    return w;
  };
  EXPECT_TRUE(Message::Unpack(reply(0)).has_value());
  EXPECT_TRUE(Message::Unpack(reply(1)).has_value());
  // More than one is refused: the DNS library would lose all but the last.
  for (int n : {2, 3}) {
    auto m = Message::Unpack(reply(n));
    ASSERT_FALSE(m.has_value()) << n;
    EXPECT_NE(m.error().Message().find("more than one TSIG record"), std::string::npos);
  }
}

// The reply of a fuzzing run that made ldns lose a TSIG record per decode:
// its first TSIG record states one byte of data, and its owner-like first
// field runs two bytes past that.
constexpr std::string_view kLostTSIG =
    "AE2BAAABAAIAAQAFB3ByaW51ZXIFbG9jYWwABBEAAcAMAAEAAVQAAHgABKn+AwPADAAQAAEBAAAwAAIBeAEzATMDMjU0"
    "AzHADAAAAAAAAAAAAAAAAAD6////DAAQAAEBAAAwAAIBeAEzATMDMjU0AzHADAAAAAAAAAAAAAAAAAD6AE2BAGludWVy"
    "BWxvY2FsXDI0NCNcMDAxLlw0ODh3XDIyNS5sbwwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAD6//8AAQAAAAAAAPr///8A"
    "AAAAAAAC";

std::vector<uint8_t> fromBase64(std::string_view b64) {
  auto bytes = foundation::utils::Base64Decode(b64);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>{};
}

ldns_rr* rrFromText(const char* text) {
  ldns_rr* rr = nullptr;
  EXPECT_EQ(ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
  return rr;
}

std::vector<uint8_t> wireOfPkt(const ldns_pkt* p) {
  uint8_t* buf = nullptr;
  size_t n = 0;
  EXPECT_EQ(ldns_pkt2wire(&buf, p, &n), LDNS_STATUS_OK);
  std::vector<uint8_t> out(buf, buf + n);
  std::free(buf);
  return out;
}

std::string pktText(const ldns_pkt* p) {
  char* s = ldns_pkt2str(p);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// A message in wire form from a header and raw record bytes.
std::vector<uint8_t> rawMessage(std::array<uint16_t, 4> counts, std::vector<uint8_t> body) {
  std::vector<uint8_t> w = {0x12, 0x34, 0x81, 0x80};
  for (uint16_t c : counts) {
    w.push_back(static_cast<uint8_t>(c >> 8));
    w.push_back(static_cast<uint8_t>(c));
  }
  w.insert(w.end(), body.begin(), body.end());
  return w;
}

// Question "a." A IN.
const std::vector<uint8_t> kQuestion = {1, 'a', 0, 0, 1, 0, 1};

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A record owned by "a." (a pointer to the question's name) with raw data
// and a stated data length.
std::vector<uint8_t> rawRecord(uint16_t type, uint16_t rdlength, std::vector<uint8_t> data) {
  std::vector<uint8_t> r = {0xc0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                            0, 1, 0, 0, 0, 60, static_cast<uint8_t>(rdlength >> 8),
                            static_cast<uint8_t>(rdlength)};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// Packing and printing write into a buffer that grows as needed: what
// comes out is what ldns's own functions give, also far past its start.
TEST(Message, PackAndTextAreLdnsOwnAlsoForLargeOutput) {
  for (size_t records : {0, 1, 40, 180}) {
    SCOPED_TRACE(records);
    Message m;
    m.SetID(0x4711);
    m.SetResponse(true);
    ASSERT_FALSE(m.Append(Section::Question, RR::NewQuestion(*Name::Parse("big.example."), TypeTXT)));
    for (size_t i = 0; i < records; i++) {
      auto owner = *Name::Parse("r" + std::to_string(i) + ".big.example.");
      ASSERT_FALSE(m.Append(Section::Answer, RR::NewTXT(owner, 60, std::string(300, 'a' + i % 26))));
    }
    auto wire = m.Pack();
    ASSERT_TRUE(wire.has_value()) << wire.error().Message();
    EXPECT_EQ(*wire, wireOfPkt(m.Raw()));
    for (const auto& rr : m.Records(Section::Answer)) {
      char* text = ldns_rr2str(rr.Raw());
      std::string want = text;
      std::free(text);
      while (!want.empty() && want.back() == '\n') want.pop_back();
      ASSERT_EQ(rr.String(), want);
    }
  }
  // A name as long as names get.
  std::string longName;
  for (int i = 0; i < 4; i++) longName += std::string(61, 'n') + ".";
  auto name = Name::Parse(longName);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->String(), longName);
}

// Well-formed messages decode exactly as ldns's own message reader decodes
// them: header, sections, EDNS settings, the TSIG record, the text and the
// packed form.
TEST(Message, UnpackDecodesAsLdnsDoes) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;

  {
    ldns_pkt* p = ldns_pkt_new();
    ldns_pkt_set_id(p, 0xabcd);
    ldns_pkt_set_qr(p, true);
    ldns_pkt_set_aa(p, true);
    ldns_pkt_set_rd(p, true);
    ldns_pkt_set_ra(p, true);
    ldns_pkt_set_ad(p, true);
    ldns_pkt_set_cd(p, true);
    ldns_pkt_set_rcode(p, 3);
    ldns_rr* q = nullptr;
    ASSERT_EQ(ldns_rr_new_question_frm_str(&q, "www.example.com. IN A", nullptr, nullptr), LDNS_STATUS_OK);
    ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, q);
    for (const char* t : {
             "www.example.com. 300 IN CNAME web.example.com.",
             "web.example.com. 300 IN A 192.0.2.7",
             "web.example.com. 300 IN AAAA 2001:db8::7",
             "web.example.com. 300 IN MX 10 mail.example.com.",
             "web.example.com. 300 IN TXT \"v=spf1 -all\" \"two\"",
             "_sip._tcp.example.com. 300 IN SRV 1 2 5060 sip.example.com.",
             "example.com. 300 IN CAA 0 issue \"ca.example\"",
             "example.com. 300 IN NAPTR 100 50 \"s\" \"http\" \"\" _http._tcp.example.com.",
             "example.com. 300 IN HINFO \"cpu\" \"os\"",
             "example.com. 300 IN DS 1 8 2 abcdef0123456789",
             "example.com. 300 IN NSEC b.example.com. A NS RRSIG",
             "example.com. 300 IN TYPE65280 \\# 2 abcd",
             "example.com. 300 IN IPSECKEY \\# 7 0a010201020304",
             "4.3.2.1.in-addr.arpa. 300 IN PTR host.example.com.",
         }) {
      ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rrFromText(t));
    }
    ldns_pkt_push_rr(p, LDNS_SECTION_AUTHORITY,
                     rrFromText("example.com. 60 IN SOA ns.example.com. host.example.com. 1 2 3 4 5"));
    ldns_pkt_push_rr(p, LDNS_SECTION_AUTHORITY, rrFromText("example.com. 60 IN NS ns.example.com."));
    ldns_pkt_push_rr(p, LDNS_SECTION_ADDITIONAL, rrFromText("ns.example.com. 60 IN A 192.0.2.53"));
    ldns_pkt_set_edns_udp_size(p, 1232);
    ldns_pkt_set_edns_do(p, true);
    ldns_pkt_set_edns_version(p, 0);
    ldns_pkt_set_edns_extended_rcode(p, 1);
    const uint8_t cookie[] = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    ldns_pkt_set_edns_data(p, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, sizeof cookie, cookie));
    cases.emplace_back("every section, EDNS with an option", wireOfPkt(p));
    // key.example. 0 ANY TSIG: algorithm, time, fudge, a 4-byte MAC,
    // original ID, error, no other data.
    const std::vector<uint8_t> tsigWire = {
        3, 'k', 'e', 'y', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 250, 0, 255, 0, 0, 0, 0, 0, 33,
        11, 'h', 'm', 'a', 'c', '-', 's', 'h', 'a', '2', '5', '6', 0, 0, 0, 0x5f, 0x5e, 0x10, 0, 1, 0x2c,
        0, 4, 1, 2, 3, 4, 0xab, 0xcd, 0, 0, 0, 0};
    ldns_rr* tsig = nullptr;
    size_t pos = 0;
    ASSERT_EQ(ldns_wire2rr(&tsig, tsigWire.data(), tsigWire.size(), &pos, LDNS_SECTION_ADDITIONAL),
              LDNS_STATUS_OK);
    ASSERT_EQ(pos, tsigWire.size());
    ldns_pkt_set_tsig(p, tsig);
    cases.emplace_back("with a TSIG record", wireOfPkt(p));
    ldns_pkt_free(p);
  }
  cases.emplace_back("header only", rawMessage({0, 0, 0, 0}, {}));
  cases.emplace_back("question only", rawMessage({1, 0, 0, 0}, kQuestion));
  cases.emplace_back("bytes after the last record", rawMessage({1, 0, 0, 0}, concat({kQuestion, {9, 9, 9}})));
  cases.emplace_back("records without data",
                     rawMessage({1, 1, 0, 1}, concat({kQuestion, rawRecord(TypeA, 0, {}),
                                                      rawRecord(250, 0, {})})));
  // Two OPT records: the last one's settings hold.
  const std::vector<uint8_t> opt1 = {0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 4, 0, 1, 0, 0};
  const std::vector<uint8_t> opt2 = {0, 0, 41, 0x04, 0xd0, 1, 0, 0, 0, 0, 0};
  cases.emplace_back("two OPT records", rawMessage({1, 0, 0, 2}, concat({kQuestion, opt1, opt2})));
  cases.emplace_back("OPT, then a TSIG record",
                     rawMessage({1, 0, 0, 2}, concat({kQuestion, opt1, rawRecord(250, 0, {})})));

  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    ldns_pkt* want = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&want, wire.data(), wire.size()), LDNS_STATUS_OK);
    auto got = Message::Unpack(wire);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const ldns_pkt* g = got->Raw();
    EXPECT_EQ(pktText(g), pktText(want));
    EXPECT_EQ(wireOfPkt(g), wireOfPkt(want));
    EXPECT_EQ(ldns_pkt_arcount(g), ldns_pkt_arcount(want));
    EXPECT_EQ(ldns_pkt_edns(g), ldns_pkt_edns(want));
    EXPECT_EQ(ldns_pkt_edns_udp_size(g), ldns_pkt_edns_udp_size(want));
    EXPECT_EQ(ldns_pkt_edns_z(g), ldns_pkt_edns_z(want));
    EXPECT_EQ(ldns_pkt_size(g), ldns_pkt_size(want));
    EXPECT_EQ(ldns_pkt_tsig(g) != nullptr, ldns_pkt_tsig(want) != nullptr);
    for (Section s : {Section::Question, Section::Answer, Section::Authority, Section::Additional}) {
      EXPECT_EQ(got->Count(s), ldns_rr_list_rr_count(
                                   s == Section::Question    ? ldns_pkt_question(want)
                                   : s == Section::Answer    ? ldns_pkt_answer(want)
                                   : s == Section::Authority ? ldns_pkt_authority(want)
                                                             : ldns_pkt_additional(want)));
    }
    ldns_pkt_free(want);
  }
}

// A record whose fields do not end exactly at its stated length, and TSIG
// records anywhere but once at the very end, make the message malformed.
TEST(Message, UnpackRefusesRecordsThatDisagreeWithTheirLength) {
  const std::vector<uint8_t> mxRunsOver = {0, 10, 1, 'm', 0xc0, 12};  // stated 3 bytes
  const struct {
    const char* name;
    std::vector<uint8_t> wire;
    const char* error;
  } cases[] = {
      {"A record with a byte too many", rawMessage({1, 1, 0, 0}, concat({kQuestion, rawRecord(1, 5, {1, 2, 3, 4, 5})})),
       "record data does not match its length"},
      {"A record a byte short", rawMessage({1, 1, 0, 0}, concat({kQuestion, rawRecord(1, 3, {1, 2, 3}), {4}})),
       "dns: bad message: "},
      {"MX name runs past the data", rawMessage({1, 1, 0, 1}, concat({kQuestion, rawRecord(15, 3, mxRunsOver), rawRecord(1, 4, {1, 2, 3, 4})})),
       "record data does not match its length"},
      {"two TSIG records", rawMessage({1, 0, 0, 2}, concat({kQuestion, rawRecord(250, 0, {}), rawRecord(250, 0, {})})),
       "more than one TSIG record"},
      {"TSIG record not last", rawMessage({1, 0, 0, 2}, concat({kQuestion, rawRecord(250, 0, {}), rawRecord(1, 4, {1, 2, 3, 4})})),
       "TSIG record not last"},
      {"reply lost by ldns", fromBase64(kLostTSIG), "record data does not match its length"},
      {"short header", std::vector<uint8_t>(11, 0), "dns: bad message: "},
      {"answer missing", rawMessage({1, 1, 0, 0}, kQuestion), "dns: bad message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Message::Unpack(c.wire);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().Message().find(c.error), std::string::npos) << m.error().Message();
  }
  // A TSIG record in another section is an ordinary record, as before.
  auto answerTSIG = Message::Unpack(rawMessage({1, 1, 0, 0}, concat({kQuestion, rawRecord(250, 0, {})})));
  ASSERT_TRUE(answerTSIG.has_value());
  EXPECT_EQ(answerTSIG->Count(Section::Answer), 1u);
}

// Refused messages lose no memory, however often they arrive.
TEST(Message, RefusedMessagesLoseNothing) {
  const auto wire = fromBase64(kLostTSIG);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep their own heap; LeakSanitizer checks this run.
  constexpr int kRounds = 20'000;
#else
  constexpr int kRounds = 200'000;
#endif
  auto inUse = [] {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
  };
  ASSERT_FALSE(Message::Unpack(wire).has_value());
  const size_t before = inUse();
  for (int i = 0; i < kRounds; ++i) ASSERT_FALSE(Message::Unpack(wire).has_value());
  const size_t after = inUse();
  EXPECT_LT(after > before ? after - before : 0, size_t{2} << 20) << before << " -> " << after;
}

// A record's text reads back as the same bytes, and the text of what was
// read back is the same text again.
void expectTextRoundTrip(const RR& rr) {
  std::string text = rr.String();
  SCOPED_TRACE(text);
  auto back = RR::Parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  auto bytes = [](const RR& r) {
    std::string out;
    for (size_t i = 0; i < r.RDataCount(); i++) out.append(r.RData(i).begin(), r.RData(i).end());
    return out;
  };
  EXPECT_EQ(bytes(*back), bytes(rr));
  EXPECT_EQ(back->Type(), rr.Type());
  EXPECT_TRUE(back->Owner() == rr.Owner());
  EXPECT_EQ(back->String(), text);
}

TEST(RR, TextReadsBackAsTheSameRecord) {
  const std::vector<std::string> lines = {
      // NXT: ldns can read its data only as one unknown-data field.
      ". 17 IN TYPE30 \\# 4 000000fa",
      ". 17 IN TYPE30 \\# 3 0000fa",
      ". 17 IN TYPE30 \\# 1 00",
      ". 17 IN TYPE30 \\# 0",
      "a.example. 60 IN NXT \\# 12 0162076578616d706c650060",
      ". 17 IN TYPE65280 \\# 2 abcd",
      "a.example. 60 IN A 192.0.2.1",
      "a.example. 60 IN TXT \"a \\\\# b\"",
      "a.example. 60 IN MX 10 mx.example.",
      // A first label beginning with "@" (an owner "@..." reads as the origin).
      "\\@a.example. 60 IN A 192.0.2.1",
      "\\@. 5 IN RT \\# 0",
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    auto rr = RR::Parse(l);
    ASSERT_TRUE(rr.has_value()) << rr.error().Message();
    expectTextRoundTrip(*rr);
  }
  EXPECT_EQ(RR::Parse(". 17 IN NXT \\# 3 0000fa")->String(), ".\t17\tIN\tNXT\t\\# 3 0000fa");
  EXPECT_EQ(RR::Parse("a. 1 IN A 192.0.2.1")->String(), "a.\t1\tIN\tA\t192.0.2.1");
  EXPECT_EQ(RR::Parse("\\@a. 1 IN A 192.0.2.1")->String(), "\\@a.\t1\tIN\tA\t192.0.2.1");

  // Found by fuzzing: a reply whose NXT record printed as text that read
  // back as other bytes, whose text ldns could not read again.
  const char kFound[] = "\x12\x34\x81\x80\x00\x01\x00\x00\x00\x00\x00\x03\x01q\x00\x00\x01\x00"
                        "\x01\x00\x00\x1e\xfa\x00\xff\x00\x00\x00\x00\x04\x00\x00\x00\xfa\x00"
                        "\xff\x00IS\\t\x00\x00\x00\x00\x00\x00\x00\xfa\x00\xff\x00\x00\x00\x00"
                        "\x00\x00";
  auto m = Message::Unpack(wireOf(std::string_view(kFound, sizeof kFound - 1)));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  int nxt = 0;
  for (const auto& rr : m->Records(Section::Additional)) {
    if (rr.Type() == 30) ++nxt;
    expectTextRoundTrip(rr);
  }
  EXPECT_GT(nxt, 0);
}

// Types whose fields ldns cannot print and read back safely (its readers of
// IPSECKEY gateways and CERT types lose memory when they refuse) print in
// the generic form, which reads back as the same bytes; other texts of those
// types are refused before ldns's reader sees them.
TEST(RR, UnsafeTypesAreTextOnlyInTheGenericForm) {
  const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> data = {
      {45, {10, 1, 2, 192, 0, 2, 1, 1, 2, 3}},  // IPSECKEY: IPv4 gateway and a key
      {45, {10, 1, 2, 192, 0, 2, 1}},           // no key: ldns prints nothing at all
      {45, {10, 7, 2, 1, 2, 3, 4}},             // unknown gateway type
      {45, {10, 0, 2}},                         // no gateway, no key
      {45, {10, 3, 2, 1, 'x', 0, 9}},           // name gateway
      {37, std::vector<uint8_t>(16, 0)},        // CERT of type 0
      {37, {0, 1, 0, 0, 0, 1, 2, 3}},           // CERT PKIX
      {29, {0, 0x12, 0x16, 0x13, 0x89, 0x17, 0x2e, 0x68, 0x80, 0x01, 0x43, 0x69, 0x80, 0x00, 0x00, 0x00}},  // LOC
  };
  for (const auto& [type, d] : data) {
    auto m = Message::Unpack(rawMessage({1, 1, 0, 0}, concat({kQuestion, rawRecord(type, d.size(), d)})));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    RR rr = m->At(Section::Answer, 0);
    EXPECT_NE(rr.String().find("\t\\# "), std::string::npos) << rr.String();
    expectTextRoundTrip(rr);
  }
  for (const char* text : {
           "a. 1 IN IPSECKEY 10 1 2 192.0.2.1 AQNR",
           "a. 1 IN IPSECKEY 10 7 2 . AQNR",
           "a. 1 IN IPSECKEY 10 1 2 192.0.2.1 !!",
           "a. IN ipseckey 10 1 2 2 192.0.2.1 AQNR",
           "a. TYPE45 10 3 2 x. !!",
           "a.\t1\tIN\tTYPE045\t10 1 2 192.0.2.1 AQNR",
           "a. 60 IN CERT 0 0 0 AAAA",
           "a. 60 CERT PKIX 0 0 AAAA",
           "a. 60 IN LOC 52 22 23.000 N 4 53 32.000 E -2.00m",
           "a. 60 IN IPSECKEY \\# 3 0a0002 trailing",
       }) {
    auto rr = RR::Parse(text);
    ASSERT_FALSE(rr.has_value()) << text;
    EXPECT_NE(rr.error().Message().find("generic form"), std::string::npos) << text;
  }
  // Words that name such a type elsewhere in the line leave it alone.
  EXPECT_TRUE(RR::Parse("ipseckey.example. 1 IN TXT \"IPSECKEY\" CERT").has_value());
  EXPECT_TRUE(RR::Parse("cert. 1 IN MX 10 ipseckey.").has_value());
}

// A record text is one line: line breaks (which inside parentheses made
// ldns's tokenizer write past its buffer) and other control characters but
// tab are refused before ldns reads the text. The ctest
// "firewall_network_dnsmsg_test.valgrind" runs this under memcheck.
TEST(RR, TextsWithControlCharactersAreRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"aa ("s + std::string(40, '\n'), "dns: line break in record text"},
      {"aa (\n", "dns: line break in record text"},
      {"aa 1 IN (\n\n\n\n", "dns: line break in record text"},
      {"a. 1 IN TXT ( \"a\"\n\"b\" )", "dns: line break in record text"},
      {"a. 1 IN TXT \"x\ny\"", "dns: line break in record text"},
      {"a. 1 IN TXT \"x\\\ny\"", "dns: line break in record text"},
      {"a. 1 IN A 192.0.2.1\n", "dns: line break in record text"},
      {"a. 1 IN A 192.0.2.1\r", "dns: line break in record text"},
      {"\nIN\t(:3e\nIN\t(:\nIN\t(:3e\nIN\t(:3", "dns: line break in record text"},
      {"a. (60\nIN A 192.0.2.1)", "dns: line break in record text"},
      {"a. 60 IN TXT \"x\ry\"", "dns: line break in record text"},
      {"a. 1 IN A 192.0.2.1\0"s, "dns: NUL byte in record text"},
      {"a. 1 IN TXT \"\x01\"", "dns: control character 0x01 in record text"},
      {"a.\x1b 1 IN A 192.0.2.1", "dns: control character 0x1b in record text"},
      {"aa (\v\v\v\v\v\v\v\v\v\v\v\v\v\v\v\v\v\v\v\v\v\v", "dns: control character 0x0b in record text"},
      {"a. 1 IN TXT \"\f\"", "dns: control character 0x0c in record text"},
      {"a. 1 IN TXT \"\x7f\"", "dns: control character 0x7f in record text"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto rr = RR::Parse(c.text);
    ASSERT_FALSE(rr.has_value());
    EXPECT_EQ(rr.error().Message(), c.error);
  }
  auto data = RR::WithRData(*Name::Parse("a."), TypeTXT, 1, "\"\x01\"");
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().Message(), "dns: control character 0x01 in record text");

  // Stored texts as they were printed: each reads back and prints the same.
  const std::vector<std::string> stored = {
      "a.example.\t60\tIN\tA\t192.0.2.1",
      "a.example.\t60\tIN\tAAAA\t2001:db8::1",
      "a.example.\t60\tIN\tMX\t10 mx.example.",
      "example.\t3600\tIN\tSOA\tns1.example. hostmaster.example. 2024010101 7200 3600 1209600 300",
      "a.example.\t60\tIN\tTXT\t\"say \\\"hi\\\"\" \"back\\\\slash\"",
      "a.example.\t60\tIN\tTXT\t\"(one)\\010two (\" \")\" \"tab\tinside\"",
      "a\\010b\\(.example.\t60\tIN\tTXT\t\"\\127\\128\\255\"",
  };
  for (const auto& t : stored) {
    SCOPED_TRACE(t);
    auto rr = RR::Parse(t);
    ASSERT_TRUE(rr.has_value()) << rr.error().Message();
    EXPECT_EQ(rr->String(), t);
  }
  EXPECT_EQ(RR::Parse(stored[5])->TXT(),
            (std::vector<std::string>{"(one)\ntwo (", ")", "tab\tinside"}));
  // Parentheses around the data, on one line.
  auto parens = RR::Parse("a.example. 60 IN TXT ( \"a\" \"b\" )");
  ASSERT_TRUE(parens.has_value()) << parens.error().Message();
  EXPECT_EQ(parens->TXT(), (std::vector<std::string>{"a", "b"}));

  // Whatever bytes a record holds, its printed text holds no control
  // character but tab, so what we store is never refused.
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  const std::string label = "\x05\n\r\x7f\x01\t";
  auto owner = Name::FromWire(wireOf(label + "\x07" + "example" + std::string(1, '\0')));
  ASSERT_TRUE(owner.has_value()) << owner.error().Message();
  for (const RR& rr : {RR::NewTXT(*owner, 60, every), RR::NewA(*owner, 60, std::array<uint8_t, 4>{1, 2, 3, 4})}) {
    const std::string text = rr.String();
    for (char c : text) {
      EXPECT_TRUE(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f))
          << testing::PrintToString(text);
    }
    expectTextRoundTrip(rr);
  }
}

TEST(Message, ReplyToCopiesHeaderAndFirstQuestion) {
  Message req;
  req.SetID(4242);
  req.SetRecursionDesired(true);
  req.SetCheckingDisabled(true);
  req.SetAuthenticatedData(true);
  req.SetTruncated(true);
  ASSERT_FALSE(req.Append(Section::Question, RR::NewQuestion(*Name::Parse("a.example."), TypeA)));
  ASSERT_FALSE(
      req.Append(Section::Question, RR::NewQuestion(*Name::Parse("b.example."), TypeAAAA)));
  const uint8_t v4[4] = {1, 2, 3, 4};
  ASSERT_FALSE(req.Append(Section::Answer, RR::NewA(*Name::Parse("a.example."), 1, v4)));

  Message r = Message::ReplyTo(req);
  EXPECT_EQ(r.ID(), 4242);
  EXPECT_TRUE(r.Response());
  EXPECT_EQ(r.Opcode(), OpcodeQuery);
  EXPECT_TRUE(r.RecursionDesired());
  EXPECT_TRUE(r.CheckingDisabled());
  EXPECT_FALSE(r.AuthenticatedData());
  EXPECT_FALSE(r.Truncated());
  EXPECT_FALSE(r.Authoritative());
  EXPECT_FALSE(r.RecursionAvailable());
  EXPECT_EQ(r.Rcode(), RcodeSuccess);
  ASSERT_EQ(r.Count(Section::Question), 1u);
  EXPECT_EQ(r.At(Section::Question, 0).Owner().String(), "a.example.");
  EXPECT_EQ(r.Count(Section::Answer), 0u);

  // Other opcodes keep their flags to themselves.
  req.SetOpcode(OpcodeNotify);
  Message n = Message::ReplyTo(req);
  EXPECT_EQ(n.Opcode(), OpcodeNotify);
  EXPECT_FALSE(n.RecursionDesired());
  EXPECT_FALSE(n.CheckingDisabled());

  Message none = Message::ReplyTo(Message());
  EXPECT_EQ(none.Count(Section::Question), 0u);
}

}  // namespace
}  // namespace firewall::network::dnsmsg
