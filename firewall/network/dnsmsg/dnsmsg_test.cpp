#include "firewall/network/dnsmsg/dnsmsg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    auto rr = RR::Parse(l);
    ASSERT_TRUE(rr.has_value()) << rr.error().Message();
    expectTextRoundTrip(*rr);
  }
  EXPECT_EQ(RR::Parse(". 17 IN NXT \\# 3 0000fa")->String(), ".\t17\tIN\tNXT\t\\# 3 0000fa");
  EXPECT_EQ(RR::Parse("a. 1 IN A 192.0.2.1")->String(), "a.\t1\tIN\tA\t192.0.2.1");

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
