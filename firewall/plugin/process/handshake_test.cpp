/*
 * Exercises the start-up agreement from both ends with literal inputs and exact expected text. The
 * plugin end is covered by version negotiation, the cookie check and the rendered line, the host
 * end by parsing and by the environment it builds. One test feeds a negotiated version through the
 * formatter into the parser, so the two ends are also checked against each other. Error messages
 * are compared whole, so rewording one means changing it here too.
 */
#include "firewall/plugin/process/handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/plugin/process/text.hpp"
#include "firewall/plugin/shared/handshake.hpp"
#include "foundation/utils/quote.hpp"

namespace firewall::plugin::process {
namespace {

// Version 1 alone, so a line announcing 2 is refused and the message prints the list as [1].
const std::vector<uint32_t> kHostVersions = {1};
const std::vector<std::string> kGRPCOnly = {"grpc"};

// A self-signed certificate in DER, standard base64 without padding.
constexpr std::string_view kCertB64 =
    "MIIBfjCCASOgAwIBAgIUMwd5kPdr/"
    "2tTbfdEKkOZ4tBX8bcwCgYIKoZIzj0EAwIwFDESMBAGA1UEAwwJbG9jYWxob3N0MB4X"
    "DTI2MTIxNDE0NDMwM1oXDTM2MTIxMTE0NDMwM1owFDESMBAGA1UEAwwJbG9jYWxob3N0MFkwEwYHKoZIzj0CAQYIKoZIzj"
    "0D"
    "AQcDQgAEAaXTsSc2pxgmYeh+zrzZVYqtDH+S/yeooZNvPPMusG8pNzzKIhImTmMv185kE/BbPWK9fdLhoEacZNkZuDk/"
    "xaNT"
    "MFEwHQYDVR0OBBYEFGRtDprk/5ijAl2FvH5/hr1FgerAMB8GA1UdIwQYMBaAFGRtDprk/5ijAl2FvH5/"
    "hr1FgerAMA8GA1Ud"
    "EwEB/"
    "wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhALLK9l26Ys7JNo03aoI9XWpnmp+TrX7tkUlsCOX4jWzMAiEAhmoBPXce"
    "+d6r1p/B5IbKuFgPbP2Kjg3x8KZ8/yo7njs";

// An empty certificate still leaves its separator, so the line ends in a bar before the line feed.
TEST(HandshakeLineTest, FormatMatchesTheWireForm) {
  EXPECT_EQ(FormatHandshakeLine(1, "unix", "/tmp/plugin123", "grpc", ""),
            "1|1|unix|/tmp/plugin123|grpc|\n");
}

// The leading spaces and the line feed must not disturb the first and last fields; the tcp line
// shows that both the certificate field and the line feed may be absent.
TEST(HandshakeLineTest, ParsesAPluginsLine) {
  auto r = ParseHandshakeLine("  1|1|unix|/tmp/plugin123|grpc|\n", kHostVersions, kGRPCOnly);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->core_version, 1);
  EXPECT_EQ(r->app_version, 1u);
  EXPECT_EQ(r->network, "unix");
  EXPECT_EQ(r->address, "/tmp/plugin123");
  EXPECT_EQ(r->protocol, "grpc");
  EXPECT_TRUE(r->server_cert_der.empty());

  auto tcp = ParseHandshakeLine("1|1|tcp|127.0.0.1:1234|grpc", kHostVersions, kGRPCOnly);
  ASSERT_TRUE(tcp.has_value());
  EXPECT_EQ(tcp->network, "tcp");
  auto cert =
      ParseHandshakeLine("1|1|unix|/p|grpc|" + std::string(kCertB64), kHostVersions, kGRPCOnly);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  // 386 bytes are 128 groups of three plus two, so the unpadded text has 512 + 3 = 515 characters,
  // and the size shows that the incomplete last group is decoded too.
  EXPECT_EQ(cert->server_cert_der.size(), 386u);
  // A short sixth field is not a certificate.
  EXPECT_TRUE(ParseHandshakeLine("1|1|unix|/p|grpc|short", kHostVersions, kGRPCOnly).has_value());
}

// Where a line has enough fields, those before the bad one are valid, so the text also shows which
// check fails first. Three fields are too few, four are enough: the protocol then counts as
// netrpc, whereas a fifth field that is present but empty stays empty. Sixty asterisks are long
// enough to be taken as a certificate and fail in base64; 120 characters of the real one decode to
// exactly 90 bytes and fail one step later, as DER.
TEST(HandshakeLineTest, ErrorsNameWhatIsWrong) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::string unrecognized_tail =
      "\n\nThis usually means that the plugin is either invalid or simply\n"
      "needs to be recompiled to support the latest protocol.";
  const std::vector<Case> cases = {
      {"", "Unrecognized remote plugin message: " + unrecognized_tail},
      {"hello world\n", "Unrecognized remote plugin message: hello world" + unrecognized_tail},
      {"1|1|unix", "Unrecognized remote plugin message: 1|1|unix" + unrecognized_tail},
      {"x|1|unix|/p|grpc|", "Error parsing core protocol version: parsing \"x\": invalid syntax"},
      {"2|1|unix|/p|grpc|",
       "Incompatible core API version with plugin. Plugin version: 2, Core version: 1"
       "\n\nTo fix this, the plugin usually only needs to be recompiled.\n"
       "Please report this to the plugin author."},
      {"1|one|unix|/p|grpc|",
       "Error parsing protocol version \"one\": parsing \"one\": invalid syntax"},
      {"1|2|unix|/p|grpc|",
       "Incompatible API version with plugin. Plugin version: 2, Client versions: [1]"},
      {"1|1|udp|/p|grpc|", "Unknown address type: udp"},
      {"1|1|unix|/p", "Unsupported plugin protocol \"netrpc\". Supported: [grpc]"},
      {"1|1|unix|/p|netrpc|", "Unsupported plugin protocol \"netrpc\". Supported: [grpc]"},
      {"1|1|unix|/p||", "Unsupported plugin protocol \"\". Supported: [grpc]"},
      {"1|1|unix|/p|grpc|" + std::string(60, '*'),
       "error parsing server cert: illegal base64 data at input byte 0"},
      {"1|1|unix|/p|grpc|" + std::string(kCertB64.substr(0, 120)),
       "error parsing server cert: malformed DER certificate"},
      // A long line is echoed in part only: 200 bytes and its length.
      {std::string(64 * 1024, 'x'),
       "Unrecognized remote plugin message: " + std::string(200, 'x') + "... (65536 bytes)" +
           unrecognized_tail},
      {"1|1|" + std::string(5000, 'u') + "|/p|grpc|",
       "Unknown address type: " + std::string(200, 'u') + "... (5000 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = ParseHandshakeLine(c.line, kHostVersions, kGRPCOnly);
    ASSERT_FALSE(r.has_value()) << foundation::utils::Quote(c.line);
    EXPECT_EQ(r.error().Message(), c.want) << foundation::utils::Quote(c.line);
  }
}

// With 3,5 offered and 2,4 owned nothing is shared, so the lowest own version, 2, comes back; with
// 1,2,3 offered, the order 3, 1, 2 of the own versions does not matter and 3 wins. An empty list
// gives no warning, but an empty entry between commas does.
TEST(NegotiateVersionTest, PicksHighestSharedElseLowestOwn) {
  struct Case {
    std::string env;
    std::vector<uint32_t> own;
    uint32_t want;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"1", {1}, 1, {}},
      {"", {1}, 1, {}},
      {"1,2,3", {3, 1, 2}, 3, {}},
      {"1,2", {2, 1}, 2, {}},
      {"2,abc", {1}, 1, {"server sent invalid plugin version \"abc\""}},
      {"3,5", {2, 4}, 2, {}},
      {"1,,x y",
       {1},
       1,
       {"server sent invalid plugin version \"\"", "server sent invalid plugin version \"x y\""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    uint32_t got =
        NegotiateVersion(c.env, c.own, [&](std::string_view w) { warnings.emplace_back(w); });
    EXPECT_EQ(got, c.want) << c.env;
    EXPECT_EQ(warnings, c.warnings) << c.env;
  }
}

// The invalid entry together with a null callback also requires that warnings can go unreported
// without a crash.
TEST(NegotiateVersionTest, HostRefusesTheFallbackVersion) {
  // The host offers 2; the plugin can only announce 1, which the host refuses.
  uint32_t v = NegotiateVersion("2,abc", std::vector<uint32_t>{1}, nullptr);
  auto line = FormatHandshakeLine(v, "unix", "/p", "grpc", "");
  std::vector<uint32_t> host = {2};
  auto r = ParseHandshakeLine(line, host, kGRPCOnly);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Incompatible API version with plugin. Plugin version: 1, Client versions: [2]");
}

TEST(HandshakeEnvTest, CookieAndVariables) {
  const auto& hs = shared::Handshake;
  // cookie_value is a view with no promised terminator, hence the copy before c_str().
  EXPECT_TRUE(CookieMatches(hs, std::string(hs.cookie_value).c_str()));
  EXPECT_FALSE(CookieMatches(hs, nullptr));
  EXPECT_FALSE(CookieMatches(hs, ""));
  EXPECT_FALSE(CookieMatches(hs, "other"));
  std::vector<uint32_t> versions = {1};
  EXPECT_EQ(EnvironmentFor(hs, versions),
            (std::vector<std::string>{"GATEWRIGHT_PLUGIN=" + std::string(hs.cookie_value),
                                      "PLUGIN_MIN_PORT=10000", "PLUGIN_MAX_PORT=25000",
                                      "PLUGIN_PROTOCOL_VERSIONS=1"}));
}

TEST(TextTest, Decimal) {
  std::string err;
  EXPECT_EQ(ParseDecimal("+12", &err), 12);
  EXPECT_EQ(ParseDecimal("-3", &err), -3);
  // Twenty nines, about 1e20, exceed even an unsigned 64-bit integer, which ends near 1.8e19.
  EXPECT_FALSE(ParseDecimal("99999999999999999999", &err).has_value());
  EXPECT_EQ(err, "parsing \"99999999999999999999\": value out of range");
}

}  // namespace
}  // namespace firewall::plugin::process
