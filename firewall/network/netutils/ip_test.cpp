/*
 * Pins down IP and IPNet through their public functions: which texts parse, how addresses print,
 * when two stored forms count as one address, and which addresses a network holds. The table tests
 * parse a text and compare the printed form, and the IP table then parses that print again. Holder
 * carries addresses through the JSON code, where the text form has to survive a round trip.
 */
#include "firewall/network/netutils/ip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "foundation/structs/json.hpp"

namespace firewall::network::netutils {
namespace {

TEST(IP, ParseAcceptsOnlyWhatInetPtonAccepts) {
  struct Case {
    const char* text;
    size_t len;           // 0: no address
    const char* printed;  // text form when parsed
  };
  // Two rows fix how zeros are shortened. A lone zero group stays, as in 2001:db8:0:1:1:1:1:1, and
  // of two runs the longer one becomes "::": 2001:0:0:1:0:0:0:1 has runs of two and three groups
  // and prints as 2001:0:0:1::1.
  const std::vector<Case> cases = {
      {"192.168.1.1", 4, "192.168.1.1"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"::", 16, "::"},
      {"::1", 16, "::1"},
      {"::ffff:10.1.2.3", 16, "10.1.2.3"},
      {"::FFFF:a01:203", 16, "10.1.2.3"},
      {"2001:DB8:0:0:0:0:0:1", 16, "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", 16, "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", 16, "2001:0:0:1::1"},
      {"1:0:0:2:0:0:0:0", 16, "1:0:0:2::"},
      {"::102:304", 16, "::102:304"},  // IPv4-compatible: hex, not dotted
      {"fe80::1", 16, "fe80::1"},
      // Not addresses.
      {"010.0.0.1", 0, ""},
      {"1.2.3", 0, ""},
      {"1.2.3.4.5", 0, ""},
      {"256.1.1.1", 0, ""},
      {"1.2.3.4 ", 0, ""},
      {" 1.2.3.4", 0, ""},
      {"0x7f.0.0.1", 0, ""},
      {"", 0, ""},
      {"fe80::1%eth0", 0, ""},
      {"1:2:3:4:5:6:7:8:9", 0, ""},
      {":::", 0, ""},
      {"localhost", 0, ""},
      {"10.0.0.0/8", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IP::Parse(c.text);
    if (c.len == 0) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    // ASSERT leaves the test at once, because the lines below read through ip and need a value
    // there.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->Len(), c.len);
    EXPECT_EQ(ip->String(), c.printed);
    EXPECT_EQ(IP::Parse(ip->String()), ip) << "the text form reads back";
  }
  // The explicit length 8 keeps the NUL byte in the view. Without it the text would end after
  // seven characters and parse as 1.2.3.4.
  EXPECT_FALSE(IP::Parse(std::string_view("1.2.3.4\0", 8)).has_value());
  EXPECT_FALSE(IP::Parse(std::string(100, '1')).has_value());
}

TEST(IP, MappedAndShortFormsAreTheSameAddress) {
  IP short4 = IP::V4(192, 168, 1, 1);
  IP mapped = *IP::Parse("::ffff:192.168.1.1");
  EXPECT_EQ(short4, mapped);
  // Equal addresses must hash alike, or the set further down could keep both forms of one address.
  EXPECT_EQ(short4.Hash(), mapped.Hash());
  EXPECT_TRUE(short4.Is4());
  EXPECT_TRUE(mapped.Is4());
  EXPECT_EQ(mapped.Len(), 16u);
  EXPECT_EQ(mapped.To4().Len(), 4u);
  EXPECT_EQ(short4.To16().Len(), 16u);
  EXPECT_EQ(mapped.To4().Bytes().size(), 4u);
  EXPECT_EQ(mapped.To4().Bytes()[0], 192);
  EXPECT_EQ(mapped.String(), "192.168.1.1");
  // ::1 lies outside the IPv4-mapped range, so it has no 4-byte form and To4 gives the empty
  // address.
  EXPECT_TRUE(IP::Parse("::1")->To4().Empty());

  // The empty address equals only itself; the unspecified address is not empty.
  EXPECT_EQ(IP(), IP());
  EXPECT_NE(IP(), *IP::Parse("::"));
  EXPECT_NE(IP(), IP::V4(0, 0, 0, 0));
  EXPECT_EQ(IP().String(), "<nil>");
  EXPECT_TRUE(IP().To16().Empty());

  // Four entries go in, but short4 and mapped are one address, which leaves three.
  std::unordered_set<IP> set = {short4, mapped, *IP::Parse("::1"), IP()};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_LT(IP(), *IP::Parse("::"));
  EXPECT_LT(*IP::Parse("::1"), IP::V4(0, 0, 0, 1));
}

TEST(IP, FromBytesTakesFourOrSixteen) {
  const uint8_t four[] = {10, 0, 0, 1};
  const uint8_t five[] = {10, 0, 0, 1, 2};
  // The bytes not named here are zero, so setting the last one to 1 gives fe80::1.
  uint8_t sixteen[16] = {0xfe, 0x80};
  sixteen[15] = 1;
  EXPECT_EQ(IP::FromBytes(four), IP::V4(10, 0, 0, 1));
  EXPECT_EQ(IP::FromBytes(sixteen)->String(), "fe80::1");
  EXPECT_FALSE(IP::FromBytes(five).has_value());
  EXPECT_FALSE(IP::FromBytes({}).has_value());
}

// The JSON code learns the fields from Describe, and the expected text has them in the order
// listed there.
struct Holder {
  IP Addr;
  std::vector<IP> List;
  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<Holder>("netutils.Holder", Field("Addr", &Holder::Addr),
                                               Field("List", &Holder::List));
  }
};

TEST(IP, JSONUsesTheTextForm) {
  Holder h{IP::V4(1, 2, 3, 4), {*IP::Parse("::ffff:10.0.0.1"), *IP::Parse("2001:db8::7")}};
  auto text = foundation::structs::MarshalJSON(h);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"Addr":"1.2.3.4","List":["10.0.0.1","2001:db8::7"]})");

  Holder back;
  ASSERT_FALSE(foundation::structs::UnmarshalJSON(*text, back));
  EXPECT_EQ(back.Addr, h.Addr);
  EXPECT_EQ(back.List, h.List);

  // In JSON an empty address is the empty string, not the "<nil>" of String, and an empty list is
  // null.
  EXPECT_EQ(*foundation::structs::MarshalJSON(Holder{}), R"({"Addr":"","List":null})");
  IP ip;
  Error err = ip.UnmarshalText("010.0.0.1");
  EXPECT_EQ(err.Message(), "invalid IP address: 010.0.0.1");
}

TEST(IPNet, ParseMasksAndPrints) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: malformed
  };
  const std::vector<Case> cases = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"100.64.0.0/10", "100.64.0.0/10"},
      {"192.168.1.255/31", "192.168.1.254/31"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"fe80::1/10", "fe80::/10"},
      {"2001:db8::ff/128", "2001:db8::ff/128"},
      {"::/0", "::/0"},
      {"1.2.3.4/33", nullptr},
      {"::/129", nullptr},
      {"1.2.3.4/08", nullptr},
      {"1.2.3.4/", nullptr},
      {"1.2.3.4/-1", nullptr},
      {"1.2.3.4", nullptr},
      {"010.0.0.0/8", nullptr},
      {"1.2.3.4/8/8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = IPNet::ParseCIDR(c.text);
    if (c.printed == nullptr) {
      EXPECT_FALSE(n.has_value());
      continue;
    }
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->String(), c.printed);
  }
  EXPECT_EQ(IPNet().String(), "<nil>");
  EXPECT_FALSE(IPNet::Make(IP(), 0).has_value());
}

TEST(IPNet, Containment) {
  auto v4 = *IPNet::ParseCIDR("100.64.0.0/10");
  auto v6 = *IPNet::ParseCIDR("fe80::/10");
  auto mapped6 = *IPNet::ParseCIDR("::ffff:0:0/96");
  auto all4 = *IPNet::ParseCIDR("0.0.0.0/0");
  struct Case {
    const IPNet* net;
    const char* ip;
    bool in;
  };
  // The rows sit on both sides of each border: a /10 on 100.64 fixes the top two bits of the
  // second byte, so 64 to 127 are in, 63 and 128 out. ::6464:101 ends in the bytes 100, 100, 1, 1.
  const std::vector<Case> cases = {
      {&v4, "100.64.0.0", true},
      {&v4, "100.127.255.255", true},
      {&v4, "100.63.255.255", false},
      {&v4, "100.128.0.0", false},
      {&v4, "::ffff:100.100.1.1", true},  // IPv4 in mapped form
      {&v4, "::6464:101", false},         // the same bytes, but IPv6
      {&v6, "febf::1", true},
      {&v6, "fec0::1", false},
      {&v6, "169.254.0.1", false},
      {&mapped6, "1.2.3.4", false},  // an IPv6 network holds no IPv4 address
      {&all4, "8.8.8.8", true},
      {&all4, "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.net->String()) + " " + c.ip);
    EXPECT_EQ(c.net->Contains(*IP::Parse(c.ip)), c.in);
  }
  // An empty address is in no network, and an empty network holds no address.
  EXPECT_FALSE(v4.Contains(IP()));
  EXPECT_FALSE(IPNet().Contains(IP::V4(1, 1, 1, 1)));
}

}  // namespace
}  // namespace firewall::network::netutils
