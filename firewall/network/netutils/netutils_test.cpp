/*
 * Checks address scopes, the scope predicates, domain name validation and record building, mostly
 * with tables whose rows sit on both sides of a border. Scope rows start from text, so they also
 * rely on IP::Parse, and each parsed address is classified through both GetIPScope overloads. The
 * record tests compare the printed record or its separate fields, and for failures the start of
 * the message.
 */
#include "firewall/network/netutils/netutils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace firewall::network::netutils {
namespace {

TEST(GetIPScope, Table) {
  using S = IPScope;
  struct Case {
    const char* ip;
    IPScope scope;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", S::Invalid},
      {"0.1.2.3", S::Invalid},
      {"127.1.2.3", S::HostLocal},
      {"169.254.1.1", S::LinkLocal},
      {"169.255.1.1", S::Global},
      {"10.0.0.1", S::SiteLocal},
      {"100.63.255.255", S::Global},
      {"100.64.0.0", S::SiteLocal},
      {"100.127.255.255", S::SiteLocal},
      {"100.128.0.0", S::Global},
      {"172.15.255.255", S::Global},
      {"172.16.0.1", S::SiteLocal},
      {"172.31.255.255", S::SiteLocal},
      {"172.32.0.1", S::Global},
      {"192.0.2.7", S::Invalid},
      {"192.0.3.1", S::Global},
      {"192.168.0.1", S::SiteLocal},
      {"198.51.100.7", S::Invalid},
      {"203.0.113.7", S::Invalid},
      {"8.8.8.8", S::Global},
      {"223.255.255.255", S::Global},
      {"224.0.0.251", S::LocalMulticast},
      {"225.1.1.1", S::GlobalMulticast},
      {"233.252.0.7", S::Invalid},
      {"233.252.1.7", S::GlobalMulticast},
      {"238.255.255.255", S::GlobalMulticast},
      {"239.255.255.250", S::LocalMulticast},
      {"240.0.0.1", S::Invalid},
      {"255.255.255.254", S::Invalid},
      {"255.255.255.255", S::LocalMulticast},
      // IPv4-mapped IPv6 addresses follow the IPv4 rules.
      {"::ffff:10.1.2.3", S::SiteLocal},
      {"::ffff:0.0.0.0", S::Invalid},
      {"::ffff:100.64.0.0", S::SiteLocal},
      {"::ffff:203.0.113.1", S::Invalid},
      {"::", S::Invalid},
      {"::1", S::HostLocal},
      {"::2", S::Global},
      {"fc00::1", S::SiteLocal},
      {"fd00::1", S::SiteLocal},
      {"fe80::1", S::LinkLocal},
      {"febf::1", S::LinkLocal},
      {"fec0::1", S::Global},
      {"ff02::1", S::LocalMulticast},
      {"ff05::2", S::LocalMulticast},
      {"ff06::2", S::GlobalMulticast},
      {"ff08::1", S::GlobalMulticast},
      {"ff0e::1", S::GlobalMulticast},
      // Any flag bit makes a multicast address global, whatever its scope.
      {"ff12::1", S::GlobalMulticast},
      {"ff32::1", S::GlobalMulticast},
      {"2001:db8::1", S::Global},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = IP::Parse(c.ip);
    // Stops the test here, since the checks below read through ip.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(GetIPScope(*ip), c.scope);
    // Bytes has 4 bytes for dotted text and 16 for the IPv6 rows, so this line reaches both
    // lengths that the span overload accepts.
    EXPECT_EQ(GetIPScope(ip->Bytes()), c.scope) << "by bytes in the parsed form";
    // The 16-byte form of a dotted address must give the same scope as its 4 bytes.
    EXPECT_EQ(GetIPScope(std::span<const uint8_t>(ip->Bytes16())), c.scope) << "16-byte form";
  }

  const uint8_t five[] = {10, 0, 0, 1, 0};
  EXPECT_EQ(GetIPScope(std::span<const uint8_t>(five)), S::Invalid);
  // With no bytes at all the length test has to answer before any byte is read.
  EXPECT_EQ(GetIPScope(std::span<const uint8_t>()), S::Invalid);
  EXPECT_EQ(GetIPScope(IP()), S::Invalid);
}

TEST(IPScope, Tests) {
  using S = IPScope;
  struct Case {
    IPScope s;
    bool localhost, lan, global;
  };
  // Has a row for each scope. No scope satisfies two of the predicates, and Invalid and Undefined
  // satisfy none, so a caller must not read "not global" as "local".
  const std::vector<Case> cases = {
      {S::Invalid, false, false, false},       {S::Undefined, false, false, false},
      {S::HostLocal, true, false, false},      {S::LinkLocal, false, true, false},
      {S::SiteLocal, false, true, false},      {S::Global, false, false, true},
      {S::LocalMulticast, false, true, false}, {S::GlobalMulticast, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.s));
    EXPECT_EQ(IsLocalhost(c.s), c.localhost);
    EXPECT_EQ(IsLAN(c.s), c.lan);
    EXPECT_EQ(IsGlobal(c.s), c.global);
  }
}

TEST(IsValidFqdn, Table) {
  const std::string label63(63, 'a');
  const std::string xn59 = "xn--" + std::string(59, 'b');  // 63 in all
  // The pattern lets this label through, as "xn--" is matched apart and 60 characters remain. It
  // is refused for its full length of 64.
  const std::string xn60 = "xn--" + std::string(60, 'b');  // 64 in all
  // 256 and 257 bytes, ending in ".local.".
  const std::string local256 = std::string(249, 'x') + ".local.";
  const std::string local257 = std::string(250, 'x') + ".local.";
  // Four labels of 63 bytes, each with its dot, make 4 * 64 = 256, the longest name allowed.
  const std::string plain256 = label63 + "." + label63 + "." + label63 + "." + label63 + ".";
  // 2 + 3 * 64 + 63 = 257 bytes. Each label is within its limit, so the total length alone makes
  // the name invalid.
  const std::string plain257 =
      "a." + label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a') + ".";
  struct Case {
    // A std::string rather than a C string, because one row has a NUL byte inside the name.
    std::string name;
    bool valid;
  };
  // Backslash rows are C++ literals: "com\\." holds one backslash, which escapes the dot, and
  // "com\\\\." holds two, which leave the dot closing but are no label characters. Under ".local."
  // the allowed range starts at 0x07 and ends at "~", so 0x06 and 0x7f are the first bytes outside
  // it. The row with the NUL passes the length 10, or the string would end after "a".
  const std::vector<Case> cases = {
      {".", true},
      {"", false},
      {"example.com.", true},
      {"example.com", false},
      {"Example.com.", false},
      {"a.co.", true},
      {"example.c.", false},  // last label of one character
      {"com.", true},
      {"a..com.", false},
      {"under_score-and-hyphen.example.", true},
      {"ex ample.com.", false},
      {label63 + ".com.", true},
      {label63 + "a.com.", false},
      {xn59 + ".com.", true},
      {xn60 + ".com.", false},
      {"sub." + xn59 + ".", true},
      {"sub." + xn60 + ".", false},
      {plain256, true},
      {plain257, false},
      {"com\\.", false},    // escaped closing dot
      {"com\\\\.", false},  // backslash is no label character outside .local.
      // Names under ".local.".
      {"local.", true},
      {".local.", true},
      {"My Printer.local.", true},
      {"my \"printer\"; 'x' <y> `z` \\ (a)=b.local.", true},
      {"Ω.local.", false},
      {"Š Œ Ž Ÿ ¡ ¿ À ß ÿ.local.", true},
      {"é.local.", true},
      {"ĉ.local.", false},
      {"\x07\x1f.local.", true},
      {"\x06.local.", false},
      {"\x7f.local.", false},
      {std::string("a\0b.local.", 10), false},
      {"\xff.local.", false},  // not UTF-8
      {"a.local\\.", false},   // escaped closing dot
      {"a\\\\.local.", true},  // an escaped backslash before the dot
      {local256, true},
      {local257, false},
      {"printer.LOCAL.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidFqdn(c.name), c.valid);
  }
  // Guards the table itself: the length rows prove something only if these names are exactly at
  // the limit or one past it.
  EXPECT_EQ(local256.size(), 256u);
  EXPECT_EQ(plain256.size(), 256u);
  EXPECT_EQ(plain257.size(), 257u);
}

TEST(IPsToRRs, OneRecordPerAddressInOrder) {
  // One address of each kind: IPv4, IPv6 and IPv4 in mapped form, the last of which must come out
  // as an A record.
  std::vector<IP> ips = {IP::V4(192, 0, 2, 1), *IP::Parse("2001:db8::1"),
                         *IP::Parse("::ffff:10.0.0.1")};
  auto rrs = IPsToRRs("example.com.", ips);
  ASSERT_TRUE(rrs.has_value()) << rrs.error().Message();
  ASSERT_EQ(rrs->size(), 3u);
  EXPECT_EQ((*rrs)[0].String(), "example.com.\t17\tIN\tA\t192.0.2.1");
  EXPECT_EQ((*rrs)[1].String(), "example.com.\t17\tIN\tAAAA\t2001:db8::1");
  EXPECT_EQ((*rrs)[2].Type(), dnsmsg::TypeA);
  EXPECT_EQ((*rrs)[2].TTL(), 17u);
  EXPECT_EQ((*rrs)[2].Class(), dnsmsg::ClassINET);

  // No addresses means success with an empty list, not an error.
  auto none = IPsToRRs("example.com.", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(IPsToRRs, NamesFromOutsideCannotChangeTheRecord) {
  // In zone text this name would end the owner and append its own record.
  std::vector<IP> ips = {IP::V4(10, 0, 0, 1)};
  // The name ends in a dot and has no empty label, so it parses. Its dots still split labels,
  // while a blank prints as \032, its decimal code.
  auto rrs = IPsToRRs("evil.com. 3600 IN A 6.6.6.6 ;x.", ips);
  ASSERT_TRUE(rrs.has_value()) << rrs.error().Message();
  ASSERT_EQ(rrs->size(), 1u);
  EXPECT_EQ((*rrs)[0].TTL(), 17u);
  ASSERT_EQ((*rrs)[0].RDataCount(), 1u);
  // The first data byte is 10, from the address passed in, not 6 from the address written in the
  // name.
  EXPECT_EQ((*rrs)[0].RData(0)[0], 10);
  EXPECT_EQ((*rrs)[0].Type(), dnsmsg::TypeA);
  // Blanks and ";" stay inside the owner's labels.
  EXPECT_EQ((*rrs)[0].Owner().String(), "evil.com.\\0323600\\032IN\\032A\\0326.6.6.6\\032\\;x.");

  // The two dots enclose an empty label, which makes the name invalid. The message still names the
  // address whose record was being made.
  auto bad = IPsToRRs("a..b.", ips);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to create record for 10.0.0.1: "))
      << bad.error().Message();

  // A good address before the empty one does not save the call: the result is an error, not a
  // shorter list. The empty address appears as "<nil>", its String form.
  std::vector<IP> withEmpty = {IP::V4(10, 0, 0, 1), IP()};
  auto empty = IPsToRRs("example.com.", withEmpty);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Message().starts_with("failed to create record for <nil>: "));
}

}  // namespace
}  // namespace firewall::network::netutils
