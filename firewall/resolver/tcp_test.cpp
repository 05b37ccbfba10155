// The TCP and TLS transport against unbound (DNS over TCP and over TLS with
// a certificate made at test time) and against the scripted server
// testdata/tcpserver.py, with the host modules for the answer cache and the
// trusted-authorities option.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/tcp.hpp"
#include "firewall/resolver/testhost_test.hpp"
#include "firewall/resolver/testutil_test.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/log/capture_test.hpp"
#include "foundation/log/line.hpp"
#include "foundation/log/log.hpp"

namespace firewall::resolver {
namespace {

namespace errors = foundation::errors;
namespace concurrency = foundation::concurrency;
namespace config = foundation::config;
namespace structs = foundation::structs;
namespace log = foundation::log;
using namespace std::chrono_literals;
using testing::Child;
using testing::WaitUntil;

// Table of cases for the id assignment, without any connection.
TEST(TCPUnitTest, AssignUniqueID) {
  // One row sets up which ids are taken and what the random source returns, then names the id that
  // must come out.
  struct Case {
    std::string what;
    uint16_t start;
    std::vector<uint16_t> used;     // in flight
    bool allButFew;                 // every id in flight except `free`
    std::vector<uint16_t> free;
    std::vector<uint16_t> draws;    // random ids handed out in turn (last repeats)
    std::optional<uint16_t> want;   // none: no id free
  };
  // In the fourth row the draws keep giving 7, which is taken, so after the last try the count
  // from 0 passes 0 and 1 and stops at 2. In the fifth row the count has to run up to 65535, which
  // shows that the top id is reachable and that the loop ends there.
  const std::vector<Case> cases = {
      {"own id free", 7, {1, 2}, false, {}, {9}, 7},
      {"collision takes a random one", 7, {7}, false, {}, {9}, 9},
      {"random collisions are skipped", 7, {7, 9, 11}, false, {}, {9, 11, 13}, 13},
      {"after all tries the lowest free", 7, {0, 1, 7}, false, {}, {7}, 2},
      {"only the highest free", 0, {}, true, {65535}, {0}, 65535},
      {"nothing free", 3, {}, true, {}, {3}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One flag for each of the 65536 ids. The free list is applied last so that it can open holes
    // in a table that starts out full.
    std::vector<bool> inUse(65536, c.allButFew);
    for (uint16_t u : c.used) inUse[u] = true;
    for (uint16_t f : c.free) inUse[f] = false;
    size_t next = 0;
    int drawn = 0;
    dnsmsg::Message msg;
    msg.SetID(c.start);
    bool ok = assignUniqueID(
        msg, [&](uint16_t id) { return static_cast<bool>(inUse[id]); },
        [&] {
          ++drawn;
          // Clamping the index repeats the last draw for ever, which lets a single listed value
          // stand for a random source that never finds a free id.
          uint16_t id = c.draws[std::min(next, c.draws.size() - 1)];
          ++next;
          return id;
        });
    EXPECT_EQ(ok, c.want.has_value());
    if (c.want) {
      EXPECT_EQ(msg.ID(), *c.want);
    }
    // With a full table the random phase must still stop at its limit, or the call would never get
    // to the point of returning false.
    EXPECT_LE(drawn, uniqueIDTries);
  }
}

// Puts the big-endian length in front of the packed message, as the stream carries it: a message
// of 300 bytes starts with 1 and 44. The message has to be one that packs, as the result is used
// unchecked.
std::vector<uint8_t> framed(const dnsmsg::Message& m) {
  auto wire = m.Pack();
  std::vector<uint8_t> out{static_cast<uint8_t>(wire->size() >> 8),
                           static_cast<uint8_t>(wire->size() & 0xFF)};
  out.insert(out.end(), wire->begin(), wire->end());
  return out;
}

// Builds a question and turns it into a reply, so id and question agree as they would from a real
// server. The answer is an A record whatever type is asked; the tests that pass another type are
// about the question, not the answer.
dnsmsg::Message replyFor(uint16_t id, const std::string& name, uint16_t type = dnsmsg::TypeA) {
  dnsmsg::Message q;
  q.SetID(id);
  (void)q.Append(dnsmsg::Section::Question, dnsmsg::RR::NewQuestion(*dnsmsg::Name::Parse(name), type));
  auto r = dnsmsg::Message::ReplyTo(q);
  std::array<uint8_t, 4> ip{192, 0, 2, 99};
  (void)r.Append(dnsmsg::Section::Answer, dnsmsg::RR::NewA(*dnsmsg::Name::Parse(name), 300, ip));
  return r;
}

TEST(TCPUnitTest, FrameReaderSplitsAnyChunking) {
  std::vector<uint8_t> stream;
  for (uint16_t id : {1, 2, 3}) {
    auto f = framed(replyFor(id, "host" + std::to_string(id) + ".test."));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // A chunk of 1 cuts even the two-byte length in half, while the last size delivers all three
  // messages in one Feed. The sizes between cut frames at varying places.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, stream.size()}) {
    SCOPED_TRACE(chunk);
    tcpFrameReader r;
    std::vector<uint16_t> got;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      r.Feed(std::span<const uint8_t>(stream).subspan(off, std::min(chunk, stream.size() - off)));
      // Drains the reader after each chunk. With small chunks most rounds stop at once, and with
      // the full stream one round yields three messages.
      for (;;) {
        auto m = r.Next();
        ASSERT_TRUE(m.has_value()) << m.error().Message();
        if (!*m) break;
        got.push_back((*m)->ID());
      }
    }
    EXPECT_EQ(got, (std::vector<uint16_t>{1, 2, 3}));
    // Zero here shows that each frame was consumed to its last byte, with the length prefix
    // counted.
    EXPECT_EQ(r.Buffered(), 0u);
  }
  // A frame that is no message is an error; an empty frame as well.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0, 3, 1, 2, 3}, std::vector<uint8_t>{0, 0}}) {
    // The first frame announces three bytes and has them, but a DNS header alone takes twelve. The
    // second is complete with a length of 0, so it must give an error and not be taken for a
    // message still on its way.
    tcpFrameReader r;
    r.Feed(bad);
    auto m = r.Next();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message().rfind("dns: ", 0), 0u) << m.error().Message();
  }
}

// The reply path of a connection without a network: a reply for another
// question with an in-flight id is not used; the right one is handed over.
TEST(TCPUnitTest, RepliesMatchTheQuestion) {
  auto info = std::make_shared<ResolverInfo>();
  info->Type = "tcp";
  info->Name = "unit";
  // The stream is null because no handler runs here: the test itself calls enterQuery and
  // onBytesRead, which touch only the in-flight table and the reader.
  auto conn = std::make_shared<tcpResolverConn>(1, nullptr, info, "127.0.0.1:53", "zeroip", 1h);
  auto q = std::make_shared<tcpQuery>();
  q->Query.FQDN = "host.test.";
  q->Query.QType = dnsmsg::TypeA;
  q->Query.NoCaching = true;
  q->name = *dnsmsg::Name::Parse("host.test.");
  auto msg = conn->enterQuery(q);
  ASSERT_TRUE(msg.has_value());
  // The connection chooses the id, so the replies below have to be built from the message that it
  // returned.
  uint16_t id = msg->ID();

  struct Step {
    std::string what;
    dnsmsg::Message reply;
    bool handed;
  };
  dnsmsg::Message notResponse = replyFor(id, "host.test.");
  notResponse.SetResponse(false);
  // The order matters, as all steps run against the same query. Each refused reply must leave it
  // in flight, or the fifth step would find nothing to answer; the fifth then uses it up, so the
  // sixth reply has the right id and question but no taker.
  const std::vector<Step> steps = {
      {"other id", replyFor(static_cast<uint16_t>(id + 1), "host.test."), false},
      {"other name", replyFor(id, "other.test."), false},
      {"other type", replyFor(id, "host.test.", dnsmsg::TypeAAAA), false},
      {"not a response", notResponse, false},
      {"the answer, name in other case", replyFor(id, "HOST.test."), true},
      {"a second answer", replyFor(id, "host.test."), false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A reply that does not match is dropped without an error, since an error would end the
    // connection for the other queries on it.
    ASSERT_FALSE(conn->onBytesRead(framed(s.reply)));
    // Taking the reply out at each step keeps the channel, which has room for one, empty for the
    // next step.
    auto got = q->Response.TryReceive();
    EXPECT_EQ(got.ok(), s.handed);
  }
  EXPECT_EQ(conn->inFlightForTesting(), 0u);
  // Garbage ends the connection's reply path with an error.
  EXPECT_TRUE(conn->onBytesRead(std::vector<uint8_t>{0, 2, 0xff, 0xff}));
  // Normally the handler shuts the connection down when it ends; without one the test has to do
  // it, and Gone closes only then.
  conn->shutdown();
  EXPECT_TRUE(conn->Abandoned());
  EXPECT_TRUE(conn->Gone().IsClosed());
}

// Collects the log lines written while it lives, at the debug level.
class LogCapture : public foundation::log::testing::LogCapture {
 public:
  LogCapture() {
    // Through the option too: every config change sets the level from it.
    EXPECT_FALSE(config::SetConfigOption(config::CfgLogLevel, structs::Value(std::string("debug"))));
    log::SetLogLevel(log::DebugLevel);
  }
};

// unbound serving DNS over TCP and over TLS with a self-signed certificate
// for dns.test and 127.0.0.1, made with openssl.
class TLSUnbound {
 public:
  ~TLSUnbound() {
    // The server is stopped before its directory goes, because its key, certificate and
    // configuration live there.
    child_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Start() {
    dir_ = testing::makeTempDir("tcpunbound");
    // The certificate carries the name and the address as alternative names, so a client may
    // verify either. Being self-signed, it is also its own authority, which is why CertFile can be
    // given as the trusted file. The key is left unencrypted so that the server can load it
    // without a passphrase.
    std::string cmd = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                      "-nodes -days 2 -subj /CN=dns.test -addext "
                      "subjectAltName=DNS:dns.test,IP:127.0.0.1 -keyout '" +
                      dir_ + "/key.pem' -out '" + dir_ + "/cert.pem' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    port_ = testing::freePort();
    tlsPort_ = testing::freePort(SOCK_STREAM);
    std::ofstream conf(dir_ + "/unbound.conf");
    // The root zone is refused, so no query leaves the machine. The static zone answers a name
    // without data with NXDOMAIN, which the missing.test. check relies on, and blocked.test. has
    // the zero address that the block detection looks for.
    conf << "server:\n"
         << "  interface: 127.0.0.1@" << port_ << "\n"
         << "  interface: 127.0.0.1@" << tlsPort_ << "\n"
         << "  port: " << port_ << "\n"
         << "  tls-port: " << tlsPort_ << "\n"
         << "  tls-service-key: \"" << dir_ << "/key.pem\"\n"
         << "  tls-service-pem: \"" << dir_ << "/cert.pem\"\n"
         << "  do-ip6: no\n  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n"
         << "  directory: \"" << dir_ << "\"\n  pidfile: \"\"\n  use-syslog: no\n"
         << "  logfile: \"\"\n  verbosity: 0\n  module-config: \"iterator\"\n"
         << "  access-control: 127.0.0.0/8 allow\n"
         << "  local-zone: \".\" refuse\n"
         << "  local-zone: \"test.\" static\n"
         << "  local-data: 'host.test. 300 IN A 192.0.2.10'\n"
         << "  local-data: 'blocked.test. 300 IN A 0.0.0.0'\n"
         << "remote-control:\n  control-enable: no\n";
    // Closing flushes the file, so the server started next reads a complete configuration.
    conf.close();
    if (!child_.Start({"/usr/sbin/unbound", "-d", "-c", dir_ + "/unbound.conf"}, false)) return false;
    // Both sides have to be up: the UDP answer covers the plain port and the connect covers the
    // TLS port, which may open at a different moment.
    return WaitUntil([this] { return testing::answersUDP(port_, "probe.invalid.") && tlsListens(); },
                     5s);
  }
  uint16_t Port() const { return port_; }
  uint16_t TLSPort() const { return tlsPort_; }
  std::string CertFile() const { return dir_ + "/cert.pem"; }

 private:
  bool tlsListens() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(tlsPort_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A finished TCP connect is enough to show that the port is open; no TLS is spoken, so a bad
    // certificate would not show up here.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  Child child_;
  std::string dir_;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
};

// A self-signed certificate for dns.test and 127.0.0.1, made with openssl.
struct TestCert {
  ~TestCert() {
    // Whoever uses the files must be finished first, so a test declares the certificate before the
    // server that reads it and it is destroyed after that server.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  bool Make() {
    dir = testing::makeTempDir("tcpcert");
    std::string cmd = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                      "-nodes -days 2 -subj /CN=dns.test -addext "
                      "subjectAltName=DNS:dns.test,IP:127.0.0.1 -keyout '" +
                      dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  std::string CertFile() const { return dir + "/cert.pem"; }
  std::string KeyFile() const { return dir + "/key.pem"; }
  std::string dir;
};

// The scripted server (testdata/tcpserver.py), over TLS with a certificate.
class ScriptServer {
 public:
  bool Start(const TestCert* tls = nullptr) {
    std::vector<std::string> args = {"/usr/bin/python3", GW_RESOLVER_TESTDATA "/tcpserver.py"};
    if (tls != nullptr) args.insert(args.end(), {"--tls", tls->CertFile(), tls->KeyFile()});
    if (!child_.Start(args, true)) return false;
    // The script prints its port as the first line. If it fails and prints something else or
    // nothing, atoi gives 0 and Start reports failure.
    port_ = static_cast<uint16_t>(std::atoi(child_.ReadLine().c_str()));
    return port_ != 0;
  }
  uint16_t Port() const { return port_; }
  // Connections accepted and message ids seen so far, asked over UDP.
  std::pair<int, std::vector<uint16_t>> Stats() const {
    // Asking over UDP leaves the TCP side undisturbed: the question adds neither a connection nor
    // an id to the counts that the tests compare.
    dnsmsg::Message m;
    m.SetID(99);
    (void)m.Append(dnsmsg::Section::Question,
                   dnsmsg::RR::NewQuestion(*dnsmsg::Name::Parse("stats.test."), dnsmsg::TypeTXT));
    auto wire = m.Pack();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A lost datagram must not hang the test. After two seconds the result is a count of -1 with
    // no ids, and a caller inside WaitUntil simply asks again.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::sendto(fd, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<uint8_t> buf(65535);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ::close(fd);
    std::pair<int, std::vector<uint16_t>> out{-1, {}};
    if (n <= 0) return out;
    auto reply = dnsmsg::Message::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!reply) return out;
    for (const auto& rr : reply->Records(dnsmsg::Section::Answer)) {
      // Each text string holds one statistic. For example, "conns=2" gives 2, and "ids=7,0,1"
      // gives the three ids in the order listed.
      for (const auto& t : rr.TXT()) {
        if (t.rfind("conns=", 0) == 0) out.first = std::atoi(t.c_str() + 6);
        if (t.rfind("ids=", 0) == 0) {
          std::string list = t.substr(4);
          size_t start = 0;
          while (start < list.size()) {
            size_t comma = list.find(',', start);
            // The last number has no comma after it, so the end of the string takes its place;
            // start then lands behind the end and the loop stops.
            if (comma == std::string::npos) comma = list.size();
            out.second.push_back(static_cast<uint16_t>(std::atoi(list.substr(start, comma - start).c_str())));
            start = comma + 1;
          }
        }
      }
    }
    return out;
  }

 private:
  Child child_;
  uint16_t port_ = 0;
};

// The host modules, started once per process.
struct Host : testing::ProcessHost<Host> {
  Host() { Start("tcp-host", "nameserver 192.168.7.1\n"); }
};

// Nothing reads this variable. It exists so that its initialiser runs before the tests start.
[[maybe_unused]] ::testing::Environment* const stopTCPHost =
    testing::StopAfterLastTest<Host>();

// Gives null after a recorded failure, so callers check for it before going on. The cast is tested
// here because transport dereferences the same cast without a check.
ResolverPtr makeResolver(const std::string& url) {
  auto r = createResolver(url, "config");
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r) return nullptr;
  EXPECT_NE(std::dynamic_pointer_cast<TCPResolver>(r->resolver->Conn), nullptr);
  return r->resolver;
}

TCPResolver& transport(const ResolverPtr& r) { return *std::dynamic_pointer_cast<TCPResolver>(r->Conn); }

// Goes straight to the resolver's transport, so asking the same name again puts a new query on the
// connection. The tests that count connections depend on that.
Result<RRCachePtr> ask(const ResolverPtr& r, const std::string& name, const Context& ctx = Context::Background(),
                       bool noCaching = false) {
  Query q;
  q.FQDN = name;
  q.QType = dnsmsg::TypeA;
  q.NoCaching = noCaching;
  return r->Conn->Query(ctx, q);
}

// An error and an answer without A records both give an empty list, so tests that must tell them
// apart check the result itself first.
std::vector<std::string> addresses(const Result<RRCachePtr>& a) {
  std::vector<std::string> out;
  if (!a) return out;
  for (const auto& ip : (*a)->ExportAllARecords()) out.push_back(ip.String());
  return out;
}

class TCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_REQUIRE_NETNS();
    h = &Host::Get();
    ASSERT_FALSE(h->startErr) << h->startErr.Message();
    // The id source is shared by the whole process, so each test starts from the normal one.
    tcpResolverConn::setRandomIDForTesting(nullptr);
  }
  void TearDown() override {
    // Runs even when an ASSERT left the test early, so a fixed id source or a trusted file that is
    // soon deleted cannot reach the next test.
    tcpResolverConn::setRandomIDForTesting(nullptr);
    (void)config::SetConfigOption(CfgOptionTrustedCAFileKey, structs::Value(std::string()));
  }
  Host* h = nullptr;
};

TEST_F(TCPTest, UnboundOverTCPAndTLS) {
  TLSUnbound u;
  ASSERT_TRUE(u.Start()) << "unbound did not start";
  // Set before any resolver dials, since the handshake loads the trusted file when the connection
  // is made.
  ASSERT_FALSE(config::SetConfigOption(CfgOptionTrustedCAFileKey, structs::Value(u.CertFile())));
  ASSERT_EQ(trustedCAFile(), u.CertFile());

  const std::string tcpURL = "tcp://127.0.0.1:" + std::to_string(u.Port());
  // The host part is the name that the certificate must carry, and the ip parameter is where to
  // connect, so dns.test never has to be looked up.
  const std::string dotURL = "dot://dns.test:" + std::to_string(u.TLSPort()) + "?ip=127.0.0.1";
  for (const auto& url : {tcpURL, dotURL}) {
    SCOPED_TRACE(url);
    auto r = makeResolver(url);
    ASSERT_NE(r, nullptr);
    // Two queries at once on an idle resolver dial once.
    std::vector<Result<RRCachePtr>> got(2, errors::Unexpected(errors::New("not run")));
    // Each thread writes its own element and the vector keeps its size, so no lock is needed; the
    // joins make both results visible here.
    std::thread a([&] { got[0] = ask(r, "host.test."); });
    std::thread b([&] { got[1] = ask(r, "host.test."); });
    a.join();
    b.join();
    for (const auto& g : got) {
      ASSERT_TRUE(g.has_value()) << g.error().Message();
      EXPECT_EQ(addresses(g), std::vector<std::string>{"192.0.2.10"});
      EXPECT_EQ((*g)->Domain, "host.test.");
      EXPECT_EQ((*g)->Resolver->ID(), r->Info->ID());
    }
    // One connection for two callers shows that the later one waited for or found the first one's
    // connection and did not dial its own.
    EXPECT_EQ(transport(r).connectionsMadeForTesting(), 1u);
    // Later queries reuse it; a blocked answer is an error.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ask(r, "host.test.").has_value());
    auto blocked = ask(r, "blocked.test.");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(errors::As<BlockedUpstreamError>(blocked.error()) != nullptr);
    // A name that does not exist is an answer and not a failure: the result has a value and
    // carries code 3, NXDOMAIN.
    auto nx = ask(r, "missing.test.");
    ASSERT_TRUE(nx.has_value());
    EXPECT_EQ((*nx)->RCode, 3);
    // The blocked and the missing name were both answered on the same connection, so neither
    // outcome costs a redial.
    EXPECT_EQ(transport(r).connectionsMadeForTesting(), 1u);
  }

  // A certificate that is not for the resolver's name fails the dial, and
  // so does one that the trusted authorities do not vouch for.
  struct Case {
    std::string what;
    std::string url;
    std::string caFile;
    std::string want;
  };
  // The second row dials by address but verifies dns.test, so it must succeed. The fifth speaks
  // TLS to the plain port, where the exact text depends on the library, so only the prefix is
  // checked. The last leaves out the first letter to match either spelling.
  const std::vector<Case> cases = {
      {"wrong name", "dot://other.test:" + std::to_string(u.TLSPort()) + "?ip=127.0.0.1",
       u.CertFile(), "failed to verify certificate"},
      {"verify name", "dot://127.0.0.1:" + std::to_string(u.TLSPort()) + "?verify=dns.test",
       u.CertFile(), ""},
      {"system authorities", dotURL, "", "failed to verify certificate"},
      {"missing authorities file", dotURL, "/nonexistent/ca.pem", "trusted certificate authorities"},
      {"no TLS on the port", "dot://dns.test:" + std::to_string(u.Port()) + "?ip=127.0.0.1",
       u.CertFile(), "tls: "},
      {"nothing listens", "tcp://127.0.0.1:" + std::to_string(testing::freePort(SOCK_STREAM)), "",
       "onnection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(config::SetConfigOption(CfgOptionTrustedCAFileKey, structs::Value(c.caFile)));
    // A new resolver for each row starts without a connection, so the option set just above takes
    // effect and no earlier handshake can hide a failure.
    auto r = makeResolver(c.url);
    ASSERT_NE(r, nullptr);
    auto a = ask(r, "host.test.");
    if (c.want.empty()) {
      ASSERT_TRUE(a.has_value()) << a.error().Message();
      continue;
    }
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(errors::Is(a.error(), ErrFailure()));
    EXPECT_NE(a.error().Message().find("query failed: failed to connect to " + r->String() + ": "),
              std::string::npos)
        << a.error().Message();
    EXPECT_NE(a.error().Message().find(c.want), std::string::npos) << a.error().Message();
    // The counter covers completed connections only; a dial that fails in the connect or the
    // handshake leaves it at 0.
    EXPECT_EQ(transport(r).connectionsMadeForTesting(), 0u);
  }
}

TEST_F(TCPTest, ServerCloseFailsQueriesInFlightAndRedials) {
  ScriptServer s;
  ASSERT_TRUE(s.Start());
  LogCapture logs;
  auto r = makeResolver("tcp://127.0.0.1:" + std::to_string(s.Port()) + "?blockedif=disabled");
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(ask(r, "q3.test.").has_value());

  std::optional<Result<RRCachePtr>> held;
  std::thread t([&] { held = ask(r, "q1.hold.test."); });
  // Waits until the server has seen both ids, that of q3 and that of the held query. Otherwise the
  // close could arrive first and the held query would go to a new connection.
  ASSERT_TRUE(WaitUntil([&] { return s.Stats().second.size() == 2; }));
  auto closed = ask(r, "close.test.");
  // held is written by the thread, so it may be read only after the join.
  t.join();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(errors::Is(closed.error(), ErrFailure())) << closed.error().Message();
  ASSERT_TRUE(held.has_value());
  ASSERT_FALSE(held->has_value());
  EXPECT_TRUE(errors::Is(held->error(), ErrFailure())) << held->error().Message();
  // Two queries failed but the line appears once, because it is logged for the connection and not
  // for each query on it.
  EXPECT_EQ(logs.Count("resolver: connection to " + r->String() + " was closed"), 1u);

  // The next query finds the connection abandoned and dials anew.
  auto again = ask(r, "q4.test.");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(addresses(again), std::vector<std::string>{"192.0.2.4"});
  EXPECT_EQ(transport(r).connectionsMadeForTesting(), 2u);
  // The server's own count agrees with the client's, so the old connection was really replaced.
  EXPECT_EQ(s.Stats().first, 2);

  // A frame that is no DNS message is a read error: the connection ends.
  auto bad = ask(r, "garbage.test.");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::Is(bad.error(), ErrFailure())) << bad.error().Message();
  EXPECT_EQ(logs.Count("resolver: read error from " + r->String() + ": dns: "), 1u);
  ASSERT_TRUE(ask(r, "q5.test.").has_value());
  // The garbage query used the second connection and ended it, which makes q5 the first query on
  // the third.
  EXPECT_EQ(transport(r).connectionsMadeForTesting(), 3u);
}

TEST_F(TCPTest, UnsolicitedAndWrongQuestionRepliesAreDropped) {
  ScriptServer s;
  ASSERT_TRUE(s.Start());
  LogCapture logs;
  auto r = makeResolver("tcp://127.0.0.1:" + std::to_string(s.Port()));
  ASSERT_NE(r, nullptr);
  for (const char* name : {"unsolicited.test.", "wrongq.test."}) {
    SCOPED_TRACE(name);
    auto a = ask(r, name);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    // The stray reply must neither be taken as the answer nor use up the query, so each name still
    // gets its own address afterwards.
    EXPECT_EQ(addresses(a), std::vector<std::string>{"192.0.2.1"});
    ASSERT_FALSE((*a)->Answer.empty());
    EXPECT_EQ((*a)->Answer[0].Owner().String(), name);
  }
  EXPECT_EQ(logs.Count("resolver: received possibly unsolicited reply from " + r->String() + ": txid="),
            2u)
      << logs.All();
  // Only wrongq.test. brings a reply about other.test., so this line appears once, while the count
  // of two above covers both names.
  EXPECT_EQ(logs.Count("q=[{Name:other.test. Qtype:1 Qclass:1}]"), 1u);
  EXPECT_EQ(transport(r).connectionsMadeForTesting(), 1u);
}

TEST_F(TCPTest, LateReplyIsCachedUnlessNoCaching) {
  ScriptServer s;
  ASSERT_TRUE(s.Start());
  auto r = makeResolver("tcp://127.0.0.1:" + std::to_string(s.Port()));
  ASSERT_NE(r, nullptr);
  auto askLate = [&](const std::string& name, bool noCaching) {
    // The 200 ms deadline runs out before the server replies to these names, so the asker has gone
    // while its query stays in flight. The error must be that of the context and not a failure of
    // the connection.
    auto [ctx, cancel] = concurrency::WithTimeout(Context::Background(), 200ms);
    auto a = ask(r, name, ctx, noCaching);
    cancel();
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(errors::Is(a.error(), concurrency::ErrDeadlineExceeded())) << a.error().Message();
  };
  askLate("nocache.late.test.", true);
  // A late answer that the block detection flags is not kept either.
  askLate("zero.late.test.", false);
  std::this_thread::sleep_for(1s);  // their replies come before the next one's
  askLate("late.test.", false);
  // Nobody waits for the late answer any more, so the cache is the only place where it can be
  // seen; it is polled until the reply has come in.
  ASSERT_TRUE(WaitUntil([] { return GetRRCache("late.test.", dnsmsg::TypeA).has_value(); }, 5s));
  auto cached = GetRRCache("late.test.", dnsmsg::TypeA);
  EXPECT_EQ(addresses(cached), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ((*cached)->Resolver->ID(), r->Info->ID());
  // These two are checked last on purpose: their replies were due before that of late.test., so a
  // missing entry means that it was not kept and not that it is still to come.
  EXPECT_FALSE(GetRRCache("nocache.late.test.", dnsmsg::TypeA).has_value());
  EXPECT_FALSE(GetRRCache("zero.late.test.", dnsmsg::TypeA).has_value());
}

TEST_F(TCPTest, CollidingIDsAreReassigned) {
  ScriptServer s;
  ASSERT_TRUE(s.Start());
  // With each draw the same, queries in flight together are certain to collide, which real random
  // ids would hardly ever do.
  tcpResolverConn::setRandomIDForTesting([] { return uint16_t{7}; });
  auto r = makeResolver("tcp://127.0.0.1:" + std::to_string(s.Port()));
  ASSERT_NE(r, nullptr);
  std::vector<std::optional<Result<RRCachePtr>>> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value because the loop changes it while the threads run; got is captured by
    // reference and has its full size already.
    threads.emplace_back([&, i] { got[i] = ask(r, "q" + std::to_string(i + 1) + ".hold.test."); });
  }
  // All four must be in flight at the same time, or an id would be free again and there would be
  // no collision to resolve.
  ASSERT_TRUE(WaitUntil([&] { return s.Stats().second.size() == 4; }));
  auto rel = ask(r, "release.test.");
  for (auto& t : threads) t.join();
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].has_value());
    ASSERT_TRUE(got[i]->has_value()) << got[i]->error().Message();
    EXPECT_EQ(addresses(*got[i]), std::vector<std::string>{"192.0.2." + std::to_string(i + 1)});
  }
  auto ids = s.Stats().second;
  // The threads reach the connection in any order, so which name got which id varies; only the set
  // of ids is fixed.
  std::sort(ids.begin(), ids.end());
  // Every draw says 7: the first keeps it, the others get the lowest free ids.
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1, 2, 3, 7}));
}

TEST_F(TCPTest, RecycledAtItsTime) {
  ScriptServer s;
  ASSERT_TRUE(s.Start());
  LogCapture logs;
  auto r = makeResolver("tcp://127.0.0.1:" + std::to_string(s.Port()));
  ASSERT_NE(r, nullptr);
  // A connection takes its lifetime when it is made, so this has to come before the first query.
  transport(r).setClientTTLForTesting(300ms);

  // Idle: recycled right at its time; the next query dials anew.
  ASSERT_TRUE(ask(r, "q1.test.").has_value());
  // Holding the pointer keeps the connection object alive after the resolver lets go of it, so its
  // Gone signal can still be waited for.
  auto first = transport(r).currentConnForTesting();
  ASSERT_TRUE(first->Gone().WaitFor(3s));
  EXPECT_EQ(logs.Count("resolver: recycling connection to " + r->String()), 1u);
  ASSERT_TRUE(ask(r, "q2.test.").has_value());
  EXPECT_EQ(transport(r).connectionsMadeForTesting(), 2u);

  // Busy: it waits for the last reply in flight, still taking queries.
  transport(r).setClientTTLForTesting(1s);
  auto second = transport(r).currentConnForTesting();
  // The second connection was made with 300 ms and keeps that; the new second applies from the
  // third on. The wait result is not needed, as the comparison with the third connection below
  // would show a connection that stayed.
  second->Gone().WaitFor(3s);
  ASSERT_TRUE(ask(r, "q3.test.").has_value());
  auto third = transport(r).currentConnForTesting();
  ASSERT_NE(third, second);
  std::optional<Result<RRCachePtr>> held;
  std::thread t([&] { held = ask(r, "q4.hold.test."); });
  // Not recycled while the held query is in flight.
  EXPECT_FALSE(third->Gone().WaitFor(1500ms));
  // The release query itself has to travel on the overdue connection, which shows that it still
  // takes queries. Once both replies are in, nothing is in flight and it can end.
  auto rel = ask(r, "release.test.");
  t.join();
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_TRUE(third->Gone().WaitFor(3s));
  EXPECT_EQ(transport(r).connectionsMadeForTesting(), 3u);
  EXPECT_EQ(logs.Count("resolver: recycling connection to " + r->String()), 3u);
}

// A server that answers a few queries and then goes silent on its
// connection, keeping it open: the connection is abandoned once a query on
// it timed out with no reply since it was written, and later queries are answered again by a new
// connection within two time-outs. Over TCP and over TLS.
TEST_F(TCPTest, SilentConnectionIsAbandonedAndRedialed) {
  TestCert cert;
  ASSERT_TRUE(cert.Make());
  // Set once for both rounds; the plain TCP round does not use it.
  ASSERT_FALSE(config::SetConfigOption(CfgOptionTrustedCAFileKey, structs::Value(cert.CertFile())));
  constexpr auto timeout = 1s;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "dot" : "tcp");
    ScriptServer s;
    ASSERT_TRUE(s.Start(tls ? &cert : nullptr));
    LogCapture logs;
    auto r = makeResolver(tls ? "dot://dns.test:" + std::to_string(s.Port()) + "?ip=127.0.0.1"
                              : "tcp://127.0.0.1:" + std::to_string(s.Port()));
    ASSERT_NE(r, nullptr);
    // Like the lifetime, the time-out is fixed when a connection is made, so it is set before the
    // first query.
    transport(r).setRequestTimeoutForTesting(timeout);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ask(r, "q" + std::to_string(i) + ".test.").has_value());
    auto first = transport(r).currentConnForTesting();

    // The clock starts before the query that is lost, so the limit covers its full time-out of one
    // second as well as the new dial and the answer to q4.
    const auto silence = std::chrono::steady_clock::now();
    auto lost = ask(r, "silent.test.");
    ASSERT_FALSE(lost.has_value());
    // The asker's time-out and the connection's own silence check fall close together, so either
    // may end the query first.
    EXPECT_TRUE(errors::Is(lost.error(), ErrTimeout()) || errors::Is(lost.error(), ErrFailure()))
        << lost.error().Message();
    auto again = ask(r, "q4.test.");
    const auto took = std::chrono::steady_clock::now() - silence;
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(addresses(again), std::vector<std::string>{"192.0.2.4"});
    EXPECT_LE(took, 2 * timeout);
    EXPECT_EQ(transport(r).connectionsMadeForTesting(), 2u);
    // The server still answers this over UDP while it is silent on the old connection, so the
    // count confirms that the second connection arrived.
    EXPECT_EQ(s.Stats().first, 2);
    // The old connection's worker logs as it ends.
    ASSERT_TRUE(WaitUntil([&] { return first->Gone().IsClosed(); }));
    // One line with this reason shows that the connection ended because of the silence and not
    // through a close or a recycling.
    EXPECT_EQ(logs.Count("resolver: no reply from " + r->String() + " for "), 1u) << logs.All();
  }
}

// A query that never gets its reply while others do keeps the connection
// alive only until it waited a time-out plus the connection's life.
TEST_F(TCPTest, NeverAnsweredQueryEndsTheConnectionAfterItsLife) {
  ScriptServer s;
  ASSERT_TRUE(s.Start());
  LogCapture logs;
  auto r = makeResolver("tcp://127.0.0.1:" + std::to_string(s.Port()));
  ASSERT_NE(r, nullptr);
  // Together these allow the oldest query 300 + 300 = 600 ms before the connection is given up,
  // which keeps the test short.
  transport(r).setRequestTimeoutForTesting(300ms);
  transport(r).setClientTTLForTesting(300ms);
  ASSERT_TRUE(ask(r, "q1.test.").has_value());
  auto first = transport(r).currentConnForTesting();
  std::optional<Result<RRCachePtr>> held;
  std::thread t([&] { held = ask(r, "q2.hold.test."); });  // never released
  // The held query must be on the first connection before the loop starts, since it is the one
  // whose age ends it.
  ASSERT_TRUE(WaitUntil([&] { return s.Stats().second.size() == 2; }));
  // Answers keep coming, so the connection is never silent; it ends anyway.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Fresh names from q3 on keep replies coming. The deadline only stops the loop if the connection
  // never ends, and the check after the join then fails.
  for (int n = 3; !first->Gone().IsClosed() && std::chrono::steady_clock::now() < deadline; ++n) {
    (void)ask(r, "q" + std::to_string(n) + ".test.");  // the one in flight at the end fails
    // At roughly one reply every 20 ms the gap stays far below the 300 ms that would count as
    // silence.
    std::this_thread::sleep_for(20ms);
  }
  t.join();
  EXPECT_TRUE(first->Gone().IsClosed());
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has_value());
  // The two counts tell the reasons apart: the connection ended because a query had waited too
  // long, while the silence message never appeared.
  EXPECT_EQ(logs.Count("resolver: a query to " + r->String() + " waited "), 1u) << logs.All();
  EXPECT_EQ(logs.Count("resolver: no reply from "), 0u) << logs.All();
  // The stuck query must not harm the resolver itself: the next question is answered, on the
  // second connection.
  ASSERT_TRUE(ask(r, "q99.test.").has_value());
  EXPECT_EQ(transport(r).connectionsMadeForTesting(), 2u);
}

}  // namespace
}  // namespace firewall::resolver
