#include "privnet/hub/transport.hpp"

#include <gtest/gtest.h>

// The case tables name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "privnet/hub/testutil_test.hpp"

namespace privnet::hub {
namespace {

TEST(Transports, ParseAndWriteBack) {
  struct Case {
    std::string in;
    std::string protocol, domain;
    uint16_t port;
    std::string path, option;
    std::string out;  // String(); empty: same as in
  };
  const Case cases[] = {
      {"tcp:17", "tcp", "", 17, "", "", ""},
      {"tcp:17/some/path", "tcp", "", 17, "/some/path", "", ""},
      {"tcp:17?q=1", "tcp", "", 17, "?q=1", "", ""},
      {"https://example.com:443/", "https", "example.com", 443, "", "", "https://example.com:443"},
      {"https://example.com:443/x?a=b", "https", "example.com", 443, "/x?a=b", "", ""},
      {"tcp://1.2.3.4:17#opt", "tcp", "1.2.3.4", 17, "", "opt", ""},
      {"tcp://[2001:db8::1]:17", "tcp", "2001:db8::1", 17, "", "", ""},
      {"tcp://[2001:db8::1]:17/p#o", "tcp", "2001:db8::1", 17, "/p", "o", ""},
      {"TCP://Host:65535", "tcp", "Host", 65535, "", "", "tcp://Host:65535"},
      // The path is kept escaped; one that is not validly escaped is
      // escaped anew. The short form keeps what follows the port.
      {"tcp://h:17/a b", "tcp", "h", 17, "/a%20b", "", "tcp://h:17/a%20b"},
      {"tcp://h:17/a b%41\xc3\xa9", "tcp", "h", 17, "/a%20bA%C3%A9", "", "tcp://h:17/a%20bA%C3%A9"},
      {"tcp://h:17/a%2Fb%41", "tcp", "h", 17, "/a%2Fb%41", "", ""},
      {"tcp://h:17/x;y=1@z,$!*(')", "tcp", "h", 17, "/x;y=1@z,$!*(')", "", ""},
      {"tcp:17/a b", "tcp", "", 17, "/a b", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTransport(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->Protocol, c.protocol);
    EXPECT_EQ(t->Domain, c.domain);
    EXPECT_EQ(t->Port, c.port);
    EXPECT_EQ(t->Path, c.path);
    EXPECT_EQ(t->Option, c.option);
    const std::string out = t->String();
    EXPECT_EQ(out, c.out.empty() ? c.in : c.out);
    auto back = ParseTransport(out);
    ASSERT_TRUE(back.has_value()) << out << ": " << back.error().Message();
    EXPECT_EQ(back->String(), out);
  }

  // An option without domain writes the empty domain in place.
  Transport t{"tcp", "", 17, "", "x"};
  EXPECT_EQ(t.String(), "tcp://:17#x");
  auto back = ParseTransport(t.String());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->String(), "tcp://:17#x");
}

TEST(Transports, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"tcp:", "missing port"},
      {"tcp://host", "missing port"},
      {"tcp://host/x", "missing port"},
      {"tcp:0", "invalid port"},
      {"tcp:70000", "invalid port"},
      {"tcp:abc", "invalid port"},
      {"tcp://host:0", "invalid port"},
      {"tcp://user@host:17", "user/pass is not allowed"},
      {"tcp://user:pass@host:17", "user/pass is not allowed"},
      {"//host:17", "missing scheme/protocol"},
      {":17", "parse \":17\": missing protocol scheme"},
      {"tcp://host:x7", "parse \"tcp://host:x7\": invalid port \":x7\" after host"},
      {"tcp://[::1:17", "parse \"tcp://[::1:17\": missing ']' in host"},
      {"tcp://h:17/%zz", "parse \"tcp://h:17/%zz\": invalid URL escape \"%zz\""},
      {"", "missing port"},
  };
  for (const auto& [in, want] : cases) {
    auto t = ParseTransport(in);
    ASSERT_FALSE(t.has_value()) << in;
    EXPECT_EQ(t.error().Message(), want) << in;
  }
}

TEST(Transports, BootstrapHubs) {
  const std::string id = testutil::MakeHubID("Ed25519", {1, 2, 3});
  struct Case {
    std::string def;
    std::string err;
    std::string transport;
    IP v4, v6;
  };
  const Case cases[] = {
      {"tcp://1.2.3.4:17#" + id, "", "tcp:17", IP::V4(1, 2, 3, 4), IP()},
      {"tcp://[::ffff:1.2.3.4]:17/p#" + id, "", "tcp:17/p", IP::V4(1, 2, 3, 4), IP()},
      {"tcp://[2001:db8::1]:17#" + id, "", "tcp:17", IP(), *IP::Parse("2001:db8::1")},
      {"tcp://example.com:17#" + id,
       "invalid IP address (domains are not supported for bootstrapping)"},
      {"tcp://1.2.3.4:17", "missing hub ID in URL fragment"},
      {"tcp://1.2.3.4#" + id, "failed to parse transport: missing port"},
      {"tcp://1.2.3.4:17#0OIl", "hub ID is invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    auto h = ParseBootstrapHub(c.def, "main");
    if (!c.err.empty()) {
      ASSERT_FALSE(h.has_value());
      EXPECT_TRUE(h.error().Message().starts_with(c.err)) << h.error().Message();
      continue;
    }
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_EQ((*h)->ID, id);
    EXPECT_EQ((*h)->Map, "main");
    EXPECT_FALSE((*h)->PublicKey);
    ASSERT_TRUE((*h)->GetStatus());
    auto info = (*h)->GetInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ID, id);
    EXPECT_EQ(info->Transports, std::vector<std::string>{c.transport});
    EXPECT_EQ(info->IPv4, c.v4);
    EXPECT_EQ(info->IPv4.Len(), c.v4.Len());
    EXPECT_EQ(info->IPv6, c.v6);
  }
}

}  // namespace
}  // namespace privnet::hub
