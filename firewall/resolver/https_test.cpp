/*
 * Runs HTTPSResolver against real DNS over HTTPS servers, started as child processes on loopback,
 * and checks answers, errors, connection reuse and the exact requests sent. One Certificate is
 * made for the suite; each server reads its files, so it must outlive them. A test starts its
 * server, builds a resolver with doh(), sends queries with ask() and looks at the reply, the error
 * or the Python server's log. The trusted CA file and the clock offset are shared by the whole
 * process, so the fixture sets them before and after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firewall/resolver/https.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/testutil_test.hpp"
#include "foundation/utils/base64.hpp"

namespace firewall::resolver {
namespace {

namespace errors = foundation::errors;
namespace cc = foundation::concurrency;
using namespace std::chrono_literals;
using testing::Child;

// Whether something accepts TCP connections on 127.0.0.1:port.
bool acceptsTCP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing is sent: a completed handshake is enough to show that the server listens, and the
  // connection is closed again at once.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The servers start in the background, so a query sent right after their launch could be refused.
// 200 tries with a pause of 25 ms wait about 5 s before giving up.
bool waitForTCP(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (acceptsTCP(port)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// A file that cannot be opened gives an empty text, so it is the checks on line counts that fail
// then, not the read.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Picks one kind of entry from the Python server's log: "conn " lines for connections, "get "
// lines for requests.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// A self-signed certificate for dns.test and 127.0.0.1, made for the run.
struct Certificate {
  std::string dir, cert, key;

  // dir is set before the command runs, so the destructor removes the directory even when openssl
  // fails. PyDoH puts its log there too.
  bool Make() {
    dir = testing::makeTempDir("https-cert");
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    // The certificate carries both the name and the address as subject alternative names, so
    // either can be verified. -nodes leaves the key unencrypted, as the servers start with nobody
    // there to type a passphrase.
    std::string cmd = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                      " -nodes -days 2 -subj /CN=dns.test"
                      " -addext subjectAltName=DNS:dns.test,IP:127.0.0.1 -keyout " +
                      key + " -out " + cert + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  ~Certificate() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// unbound serving DNS over HTTPS (HTTP/2 only) on "/dns-query" and plain
// DNS on a UDP port for dnsdist.
class UnboundDoH {
 public:
  ~UnboundDoH() {
    // The child goes first, because it keeps its log in the directory that is removed next.
    child_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Start(const Certificate& c) {
    dir_ = testing::makeTempDir("unbound-doh");
    port_ = testing::freePort(SOCK_STREAM);
    udpPort_ = testing::freePort(SOCK_DGRAM);
    std::ofstream conf(dir_ + "/unbound.conf");
    // The interface whose port is also the https-port speaks DNS over HTTPS, the other one plain
    // DNS. The root zone is refused and "test." is static, so the answers come from this file
    // alone: host.test. has an A and an AAAA record, and a name without data, such as gone.test.,
    // gets NXDOMAIN (3).
    conf << "server:\n"
         << "  interface: 127.0.0.1@" << port_ << "\n"
         << "  interface: 127.0.0.1@" << udpPort_ << "\n"
         << "  https-port: " << port_ << "\n"
         << "  tls-service-key: \"" << c.key << "\"\n"
         << "  tls-service-pem: \"" << c.cert << "\"\n"
         << "  http-endpoint: \"/dns-query\"\n"
         // Room for every connection of the concurrent test; unbound's 10
         // closes the rest during their handshake.
         << "  incoming-num-tcp: 64\n"
         << "  do-ip6: no\n  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n"
         << "  directory: \"" << dir_ << "\"\n"
         << "  pidfile: \"\"\n  use-syslog: no\n  verbosity: 0\n"
         << "  logfile: \"" << dir_ << "/unbound.log\"\n"
         << "  module-config: \"iterator\"\n"
         << "  access-control: 127.0.0.0/8 allow\n"
         << "  local-zone: \".\" refuse\n"
         << "  local-zone: \"test.\" static\n"
         << "  local-data: 'host.test. 300 IN A 192.0.2.10'\n"
         << "  local-data: 'host.test. 300 IN AAAA 2001:db8::10'\n"
         << "remote-control:\n  control-enable: no\n";
    // Closing writes out what the stream still buffers. Without it unbound could read a cut-off
    // configuration.
    conf.close();
    if (!child_.Start({"/usr/sbin/unbound", "-d", "-c", dir_ + "/unbound.conf"}, false)) return false;
    return waitForTCP(port_);
  }
  uint16_t Port() const { return port_; }
  uint16_t UDPPort() const { return udpPort_; }

 private:
  Child child_;
  std::string dir_;
  uint16_t port_ = 0, udpPort_ = 0;
};

// testdata/https_server.py: HTTP/1.1 only, logs connections and requests.
class PyDoH {
 public:
  ~PyDoH() {
    child_.Stop();
    if (!log_.empty()) std::filesystem::remove(log_);
  }
  bool Start(const Certificate& c) {
    log_ = c.dir + "/py-requests.log";
    if (!child_.Start({"/usr/bin/python3", GW_RESOLVER_TESTDATA "/https_server.py", c.cert, c.key, log_},
                      true)) {
      return false;
    }
    // The server is given no port; it prints the one it uses as its first line, and reading that
    // line waits for it. atoi gives 0 for text that is not a number, which Start reports as a
    // failure.
    port_ = static_cast<uint16_t>(std::atoi(child_.ReadLine().c_str()));
    return port_ != 0;
  }
  uint16_t Port() const { return port_; }
  std::string Log() const { return readFile(log_); }
  // Opening with trunc empties the file, and the temporary stream closes it at once. Connections
  // made earlier stay open but no longer show in the counts.
  void ClearLog() const { std::ofstream(log_, std::ios::trunc); }

 private:
  Child child_;
  std::string log_;
  uint16_t port_ = 0;
};

// dnsdist serving DNS over HTTPS in front of unbound, with rules for
// server failures, drops and slow answers.
class Dnsdist {
 public:
  ~Dnsdist() {
    child_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // backendPort is unbound's plain DNS port and gets the queries no rule catches; silentPort forms
  // the pool "silent", used for slow.test. alone. The UDP timeout of 10 s is far longer than the
  // 500 ms the test allows, so the query's own deadline ends the wait.
  bool Start(const Certificate& c, uint16_t backendPort, uint16_t silentPort) {
    dir_ = testing::makeTempDir("dnsdist");
    port_ = testing::freePort(SOCK_STREAM);
    std::ofstream conf(dir_ + "/dnsdist.conf");
    conf << "setSecurityPollSuffix('')\n"
         << "setLocal('127.0.0.1:" << testing::freePort(SOCK_DGRAM) << "')\n"
         << "addDOHLocal('127.0.0.1:" << port_ << "', '" << c.cert << "', '" << c.key
         << "', '/dns-query')\n"
         << "setUDPTimeout(10)\n"
         // Marked up for good: the silent one never passes a health check.
         << "newServer({address='127.0.0.1:" << backendPort << "'}):setUp()\n"
         << "newServer({address='127.0.0.1:" << silentPort << "', pool='silent'}):setUp()\n"
         << "addAction(QNameRule('fail.test.'), RCodeAction(DNSRCode.SERVFAIL))\n"
         << "addAction(QNameRule('drop.test.'), DropAction())\n"
         << "addAction(QNameRule('slow.test.'), PoolAction('silent'))\n";
    conf.close();
    if (!child_.Start({"/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C",
                       dir_ + "/dnsdist.conf"},
                      false)) {
      return false;
    }
    return waitForTCP(port_);
  }
  uint16_t Port() const { return port_; }

 private:
  Child child_;
  std::string dir_;
  uint16_t port_ = 0;
};

// Both schemes, "doh" and "https", must lead to the connection type that conn() casts to. A URL
// that createResolver refuses is recorded as a failure and gives null, so callers assert on the
// pointer before they use it.
ResolverPtr doh(const std::string& url) {
  auto r = createResolver(url, "config");
  EXPECT_TRUE(r.has_value()) << url << ": " << r.error().Message();
  if (!r.has_value()) return nullptr;
  EXPECT_NE(dynamic_cast<HTTPSResolver*>(r->resolver->Conn.get()), nullptr) << url;
  return r->resolver;
}

// The query goes straight to the resolver's connection, so an error seen here is the one
// HTTPSResolver::Query returned. Fields of Query other than the name and the type keep their
// defaults.
Result<RRCachePtr> ask(const ResolverPtr& r, const std::string& name, uint16_t type = dnsmsg::TypeA,
                       const Context& ctx = Context::Background()) {
  Query q;
  q.FQDN = name;
  q.QType = type;
  return r->Conn->Query(ctx, q);
}

// Sorted, so that comparisons do not depend on the order of the records in the reply.
std::vector<std::string> addresses(const RRCache& a) {
  std::vector<std::string> out;
  for (const auto& ip : a.ExportAllARecords()) out.push_back(ip.String());
  std::sort(out.begin(), out.end());
  return out;
}

// A cast to a reference throws when the type is wrong, where a pointer cast would give null.
HTTPSResolver& conn(const ResolverPtr& r) { return dynamic_cast<HTTPSResolver&>(*r->Conn); }

std::string port(uint16_t p) { return std::to_string(p); }

// The request URL is built without a server.
TEST(HTTPSURLTest, RequestURL) {
  // The bits 11111011 11111111 10111111 split into the digits 62, 63, 62, 63, the two in which
  // base64url differs from plain base64.
  const std::vector<uint8_t> dashes = {0xfb, 0xff, 0xbf};  // "-_-_" in base64url
  // 16 bits make two full digits and four bits over, which two zero bits fill up: 62, 63, 0.
  const std::vector<uint8_t> short2 = {0xfb, 0xf0};        // "-_A", no fill characters
  struct Case {
    std::string resolverURL;
    std::vector<uint8_t> packed;
    std::string want;
  } cases[] = {
      {"doh://dns.test/dns-query", dashes, "https://dns.test:443/dns-query?dns=-_-_"},
      {"doh://dns.test:8443", dashes, "https://dns.test:8443?dns=-_-_"},
      {"https://dns.test:8443/", short2, "https://dns.test:8443/?dns=-_A"},
      {"doh://127.0.0.1/q?verify=dns.test", short2, "https://127.0.0.1:443/q?dns=-_A"},
      {"doh://[::1]:8443/dns-query?verify=dns.test", dashes, "https://[::1]:8443/dns-query?dns=-_-_"},
      {"doh://dns.test/dns-query?ip=192.0.2.1", dashes, "https://192.0.2.1:443/dns-query?dns=-_-_"},
  };
  for (const auto& c : cases) {
    auto r = doh(c.resolverURL);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(conn(r).RequestURL(c.packed), c.want) << c.resolverURL;
  }
}

// Tests such as UnboundOverHTTP2 and ExactRequests change the CA file or the clock offset; without
// the resets in SetUp and TearDown the next test would run with their values.
class HTTPSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = new Certificate();
    // A failure is kept as a null cert_, so that each test reports it in SetUp, where ASSERT_NE
    // stops it before Cert() dereferences the pointer.
    if (!cert_->Make()) {
      delete cert_;
      cert_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }
  void SetUp() override {
    GW_REQUIRE_NETNS();
    ASSERT_NE(cert_, nullptr) << "openssl could not make the test certificate";
    SetTrustedCAFile(cert_->cert);
    detail::setClockOffsetForTesting(0s);
  }
  void TearDown() override {
    SetTrustedCAFile("");
    detail::setClockOffsetForTesting(0s);
  }
  static const Certificate& Cert() { return *cert_; }

 private:
  static Certificate* cert_;
};
Certificate* HTTPSTest::cert_ = nullptr;

// unbound speaks only HTTP/2; the resolver is an address with a verify
// name, or a name with an address to connect to.
TEST_F(HTTPSTest, UnboundOverHTTP2) {
  UnboundDoH server;
  ASSERT_TRUE(server.Start(Cert())) << "unbound did not start";
  std::string p = port(server.Port());
  struct Case {
    std::string url;
    std::string ca;  // "" keeps the system's
    bool ok;
    std::string errPart;
  } cases[] = {
      {"doh://127.0.0.1:" + p + "/dns-query?verify=dns.test", Cert().cert, true, ""},
      {"https://dns.test:" + p + "/dns-query?ip=127.0.0.1", Cert().cert, true, ""},
      // The certificate names dns.test and 127.0.0.1; the verify name is
      // what counts.
      {"doh://127.0.0.1:" + p + "/dns-query?verify=other.test", Cert().cert, false, "hostname mismatch"},
      {"doh://other.test:" + p + "/dns-query?ip=127.0.0.1", Cert().cert, false, "hostname mismatch"},
      // Not trusted by the system's store.
      {"doh://127.0.0.1:" + p + "/dns-query?verify=dns.test", "", false, "certificate"},
      // unbound serves only its endpoint.
      {"doh://127.0.0.1:" + p + "/other?verify=dns.test", Cert().cert, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.ca.empty() ? " (system CAs)" : ""));
    SetTrustedCAFile(c.ca);
    // Each case gets a new resolver without an open connection, so the handshake and its
    // certificate check run again under the CA file just set.
    auto r = doh(c.url);
    ASSERT_NE(r, nullptr);
    auto a = ask(r, "host.test.");
    if (!c.ok) {
      ASSERT_FALSE(a.has_value());
      EXPECT_NE(a.error().Message().find(c.errPart), std::string::npos) << a.error().Message();
      // A failed transfer must not look like a query its caller gave up.
      EXPECT_FALSE(errors::Is(a.error(), cc::ErrCanceled()));
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ((*a)->RCode, 0);
    EXPECT_EQ((*a)->Domain, "host.test.");
    EXPECT_EQ((*a)->Question, dnsmsg::TypeA);
    EXPECT_EQ((*a)->Resolver->ID(), r->Info->ID());
    EXPECT_EQ(addresses(**a), std::vector<std::string>{"192.0.2.10"});
    auto six = ask(r, "host.test.", dnsmsg::TypeAAAA);
    ASSERT_TRUE(six.has_value()) << six.error().Message();
    EXPECT_EQ(addresses(**six), std::vector<std::string>{"2001:db8::10"});
    // NXDOMAIN is a reply like any other: the result holds a value, with 3 in RCode.
    auto gone = ask(r, "gone.test.");
    ASSERT_TRUE(gone.has_value()) << gone.error().Message();
    EXPECT_EQ((*gone)->RCode, 3);
    // One handle, with its connection, served the queries one by one.
    EXPECT_EQ(conn(r).idleHandlesForTesting(), 1u);
  }
}

// Concurrent queries share the resolver; idle handles stay bounded.
TEST_F(HTTPSTest, ConcurrentQueries) {
  UnboundDoH server;
  ASSERT_TRUE(server.Start(Cert())) << "unbound did not start";
  auto r = doh("doh://127.0.0.1:" + port(server.Port()) + "/dns-query?verify=dns.test");
  ASSERT_NE(r, nullptr);
  // 16 threads with 5 queries each make 80 answers. Up to 16 handles can be in use at once, yet at
  // most 8 may be kept idle afterwards, which the last check tests.
  constexpr int kThreads = 16;
  std::atomic<int> ok{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The threads only collect results, failures under mu and ok as an atomic; the checks run
    // after the joins.
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto a = ask(r, "host.test.");
        if (a.has_value() && addresses(**a) == std::vector<std::string>{"192.0.2.10"}) {
          ++ok;
        } else {
          std::lock_guard l(mu);
          failures.push_back(a.has_value() ? "unexpected answer" : a.error().Message());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * 5) << ::testing::PrintToString(failures);
  EXPECT_GE(conn(r).idleHandlesForTesting(), 1u);
  EXPECT_LE(conn(r).idleHandlesForTesting(), 8u);
}

// What the server receives: the exact target with and without a path,
// "-" and "_" unescaped, the address as host, the verify name as server
// name; connections are reused until they idled for 180 s.
TEST_F(HTTPSTest, ExactRequests) {
  PyDoH server;
  ASSERT_TRUE(server.Start(Cert())) << "the python server did not start";
  std::string p = port(server.Port());
  // These labels put "-" and "_" into the base64url form of any message.
  const std::string name = "~~~~~.?????.test.";
  for (std::string path : {"/dns-query", ""}) {
    SCOPED_TRACE("path \"" + path + "\"");
    server.ClearLog();
    auto r = doh("doh://127.0.0.1:" + p + path + "?verify=dns.test");
    ASSERT_NE(r, nullptr);
    auto a = ask(r, name);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(addresses(**a), std::vector<std::string>{"192.0.2.1"});
    auto b = ask(r, "host.test.", dnsmsg::TypeAAAA);
    ASSERT_TRUE(b.has_value()) << b.error().Message();

    std::string log = server.Log();
    auto gets = linesStartingWith(log, "get ");
    ASSERT_EQ(gets.size(), 2u) << log;
    std::smatch m;
    // The character class has no "=" and no "%", so padding or an escaped character in the message
    // would fail the match.
    std::regex re("get ([^?]*)\\?dns=([A-Za-z0-9_-]+) host=(.*)");
    ASSERT_TRUE(std::regex_match(gets[0], m, re)) << gets[0];
    EXPECT_EQ(m[1].str(), path.empty() ? "/" : path);
    EXPECT_EQ(m[3].str(), "127.0.0.1:" + p);
    std::string b64 = m[2].str();
    // "~" is 0x7e and "?" is 0x3f. Three "~" at the start of a base64 group give the digits 31,
    // 39, 57, 62, the last being "-"; three "?" give 15, 51, 60, 63, the last being "_". A run of
    // five holds such a group wherever it starts in the message.
    EXPECT_NE(b64.find('-'), std::string::npos) << b64;
    EXPECT_NE(b64.find('_'), std::string::npos) << b64;
    auto raw = foundation::utils::Base64Decode(b64, foundation::utils::Base64Encoding::kRawURL);
    ASSERT_TRUE(raw.has_value()) << b64;
    auto msg = dnsmsg::Message::Unpack(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
    ASSERT_TRUE(msg.has_value());
    EXPECT_TRUE(msg->RecursionDesired());
    ASSERT_EQ(msg->Count(dnsmsg::Section::Question), 1u);
    EXPECT_EQ(msg->At(dnsmsg::Section::Question, 0).Owner().String(), name);
    EXPECT_EQ(msg->At(dnsmsg::Section::Question, 0).Type(), dnsmsg::TypeA);
    // An empty path goes on the wire as "/".
    EXPECT_EQ(gets[0], "get " + (path.empty() ? "/" : path) + "?dns=" + b64 + " host=127.0.0.1:" + p)
        << "the message as the only parameter";
    // RequestURL on the received bytes gives the URL that was asked for. Only the empty path
    // differs from the log, as RequestURL leaves it empty.
    EXPECT_EQ(conn(r).RequestURL(std::span<const uint8_t>(
                  reinterpret_cast<const uint8_t*>(raw->data()), raw->size())),
              "https://127.0.0.1:" + p + path + "?dns=" + b64);
    // Two queries, one connection, the verify name sent as server name.
    EXPECT_EQ(linesStartingWith(log, "conn "), std::vector<std::string>{"conn sni=dns.test"}) << log;
  }

  // A connection idle for 180 s is not used again.
  server.ClearLog();
  auto r = doh("doh://127.0.0.1:" + p + "/dns-query?verify=dns.test");
  ASSERT_TRUE(ask(r, "host.test.").has_value());
  // The connection has been idle for 179 s, one less than the limit, so it is used again and its
  // idle time starts anew.
  detail::setClockOffsetForTesting(179s);
  ASSERT_TRUE(ask(r, "host.test.").has_value());
  EXPECT_EQ(linesStartingWith(server.Log(), "conn ").size(), 1u) << server.Log();
  // Idle time counts from the last use at 179 s, so the offset of 359 s makes it exactly 180 s:
  // reaching the limit is enough. The log then shows two connections, and one handle is left.
  detail::setClockOffsetForTesting(179s + 180s);
  ASSERT_TRUE(ask(r, "host.test.").has_value());
  EXPECT_EQ(linesStartingWith(server.Log(), "conn ").size(), 2u) << server.Log();
  EXPECT_EQ(conn(r).idleHandlesForTesting(), 1u);
}

// The status is not looked at; the body must be a DNS message of at most
// 65,535 bytes.
TEST_F(HTTPSTest, ReplyBodies) {
  PyDoH server;
  ASSERT_TRUE(server.Start(Cert())) << "the python server did not start";
  std::string p = port(server.Port());
  std::string text400 = "Bad Request: missing or malformed dns parameter\n";
  // The expected text comes from running the same body through Unpack, so the test holds when the
  // wording of its errors changes.
  auto unpackError = [](const std::string& body) {
    auto m = dnsmsg::Message::Unpack(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    return m.has_value() ? std::string("(unpacks)") : m.error().Message();
  };
  // A text body fails as a message under status 400, while a valid message under status 500 is
  // accepted. A body over 65,535 bytes fails while it is read; one of exactly 65,535 gets past
  // that and fails in Unpack.
  struct Case {
    std::string path;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {"/status400", unpackError(text400)},
      {"/status500", ""},
      {"/big", "reading the response body: more than 65535 bytes"},
      {"/bigchunked", "reading the response body: more than 65535 bytes"},
      // The largest body passes the cap and fails as a message.
      {"/max", unpackError(std::string(65535, '\xff'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = doh("doh://127.0.0.1:" + p + c.path + "?verify=dns.test");
    ASSERT_NE(r, nullptr);
    auto a = ask(r, "host.test.");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(a.has_value()) << a.error().Message();
      EXPECT_EQ((*a)->RCode, 0);
      EXPECT_EQ(addresses(**a), std::vector<std::string>{"192.0.2.5"});
      continue;
    }
    ASSERT_FALSE(a.has_value());
    EXPECT_NE(c.wantErr, "(unpacks)");
    EXPECT_NE(a.error().Message().find(c.wantErr), std::string::npos)
        << a.error().Message() << " / want " << c.wantErr;
  }
}

// A query ends with its context: cancelled, or at its deadline.
TEST_F(HTTPSTest, CancelSlowQuery) {
  PyDoH server;
  ASSERT_TRUE(server.Start(Cert())) << "the python server did not start";
  auto r = doh("doh://127.0.0.1:" + port(server.Port()) + "/slow?verify=dns.test");
  ASSERT_NE(r, nullptr);

  auto [ctx, cancel] = cc::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto a = ask(r, "host.test.", dnsmsg::TypeA, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that was not joined ends the program.
  canceller.join();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(errors::Is(a.error(), cc::ErrCanceled())) << a.error().Message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);

  auto [dctx, dcancel] = cc::WithTimeout(Context::Background(), 400ms);
  start = std::chrono::steady_clock::now();
  a = ask(r, "host.test.", dnsmsg::TypeA, dctx);
  took = std::chrono::steady_clock::now() - start;
  dcancel();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(errors::Is(a.error(), cc::ErrDeadlineExceeded())) << a.error().Message();
  EXPECT_LT(took, 5s);

  // An ended context fails at once.
  a = ask(r, "host.test.", dnsmsg::TypeA, ctx);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(errors::Is(a.error(), cc::ErrCanceled()));

  // A refused connection is the resolver's failure, not the context's.
  auto closed = doh("doh://127.0.0.1:" + port(testing::freePort(SOCK_STREAM)) + "/dns-query?verify=dns.test");
  a = ask(closed, "host.test.");
  ASSERT_FALSE(a.has_value());
  EXPECT_FALSE(errors::Is(a.error(), cc::ErrCanceled()));
  EXPECT_FALSE(errors::Is(a.error(), cc::ErrDeadlineExceeded()));
  // The error names the request and its URL, which shows the server it was meant for.
  EXPECT_TRUE(a.error().Message().starts_with("Get \"https://127.0.0.1:")) << a.error().Message();
}

// dnsdist in front of unbound: answers, server failures, drops and a
// backend that never answers.
TEST_F(HTTPSTest, Dnsdist) {
  UnboundDoH backend;
  ASSERT_TRUE(backend.Start(Cert())) << "unbound did not start";
  Dnsdist server;
  // A backend that takes queries and never answers.
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then puts the real port into sa for dnsdist's
  // configuration.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t salen = sizeof sa;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &salen);
  // Closes the socket on each later way out of the test, a failed ASSERT included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeSilent{silent};
  ASSERT_TRUE(server.Start(Cert(), backend.UDPPort(), ntohs(sa.sin_port)))
      << "dnsdist did not start";
  auto r = doh("doh://127.0.0.1:" + port(server.Port()) + "/dns-query?verify=dns.test");
  ASSERT_NE(r, nullptr);

  auto a = ask(r, "host.test.");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(addresses(**a), std::vector<std::string>{"192.0.2.10"});

  // A server failure is an answer for the resolve path to judge.
  auto fail = ask(r, "fail.test.");
  ASSERT_TRUE(fail.has_value()) << fail.error().Message();
  EXPECT_EQ((*fail)->RCode, 2);

  auto drop = ask(r, "drop.test.");
  ASSERT_FALSE(drop.has_value());
  // dnsdist answers a dropped query with status 403 and a text body.
  const std::string forbidden = "dns query not allowed";
  // As the status is ignored, the text body goes to Unpack, and the error must be exactly what
  // Unpack gives for those bytes, with nothing put in front.
  EXPECT_EQ(drop.error().Message(),
            dnsmsg::Message::Unpack(std::span<const uint8_t>(
                                        reinterpret_cast<const uint8_t*>(forbidden.data()), forbidden.size()))
                .error()
                .Message());

  auto [ctx, cancel] = cc::WithTimeout(Context::Background(), 500ms);
  auto start = std::chrono::steady_clock::now();
  auto slow = ask(r, "slow.test.", dnsmsg::TypeA, ctx);
  cancel();
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(errors::Is(slow.error(), cc::ErrDeadlineExceeded())) << slow.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The connection still serves.
  a = ask(r, "host.test.");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
}

}  // namespace
}  // namespace firewall::resolver
