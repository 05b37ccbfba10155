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
