// The tables against what ss from iproute2 lists, for sockets opened here in
// a private network namespace (where they are the only ones).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "firewall/network/state/state.hpp"

namespace firewall::network::state {
namespace {

using netutils::IP;

class Sockets {
 public:
  // TCP sockets reset on close, so that no TIME_WAIT entry is left for the
  // next test that counts what the namespace holds.
  ~Sockets() {
    const linger reset{1, 0};
    for (int fd : fds_) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  }

  // A socket of type bound to ip (port 0); listening for TCP when listen.
  int Bind(int type, const char* ip, bool listen, bool v6only = true) {
    int fd = open(type, ip);
    sockaddr_storage ss{};
    socklen_t len = fill(ip, 0, ss);
    if (isV6(ip)) {
      int on = v6only ? 1 : 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << ip;
    if (listen) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
    return fd;
  }

  // A socket of type connected to ip at the port of the socket listener;
  // for TCP, also accepted (the listener side gets an established socket).
  void Connect(int type, const char* ip, int listener) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    // Both address families keep the port at the same place.
    const uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    sockaddr_storage to{};
    len = fill(ip, port, to);
    int fd = open(type, ip);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), len), 0) << ip;
    if (type == SOCK_STREAM) {
      int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(a, 0);
      fds_.push_back(a);
    }
  }

 private:
  static bool isV6(const char* ip) { return std::string(ip).find(':') != std::string::npos; }
  int open(int type, const char* ip) {
    int fd = ::socket(isV6(ip) ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  static socklen_t fill(const char* ip, uint16_t port, sockaddr_storage& ss) {
    if (isV6(ip)) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip, &a->sin6_addr);
      return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a->sin_addr);
    return sizeof *a;
  }
  std::vector<int> fds_;
};

uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  // Both address families keep the port at the same place.
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

struct SSLine {
  std::string netid, state;
  Address local, peer;
  bool localAny = false;  // "*": every address of both versions
};

// "127.0.0.1:53", "[::1]:53", "*:53", "127.0.0.53%lo:53".
bool parseEndpoint(std::string s, Address& out, bool& any) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = s.substr(0, colon);
  out.Port = static_cast<uint16_t>(std::stoi(s.substr(colon + 1) == "*" ? "0" : s.substr(colon + 1)));
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  any = host == "*";
  if (any) {
    out.IP = IP::V6({});
    return true;
  }
  auto ip = IP::Parse(host);
  if (!ip) return false;
  out.IP = *ip;
  return true;
}

std::vector<SSLine> runSS() {
  std::vector<SSLine> out;
  std::FILE* p = ::popen("ss -tuanH 2>&1", "r");
  if (p == nullptr) return out;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    char netid[16], state[32], local[256], peer[256];
    if (std::sscanf(buf, "%15s %31s %*s %*s %255s %255s", netid, state, local, peer) != 4) {
      ADD_FAILURE() << "ss line: " << buf;
      continue;
    }
    SSLine l{netid, state};
    bool peerAny = false;
    if (!parseEndpoint(local, l.local, l.localAny) || !parseEndpoint(peer, l.peer, peerAny)) {
      ADD_FAILURE() << "ss line: " << buf;
      continue;
    }
    out.push_back(l);
  }
  EXPECT_EQ(::pclose(p), 0);
  return out;
}

#define REQUIRE_NETNS()                                                                  \
  do {                                                                                   \
    if (const char* ns = std::getenv("GW_NETNS"); ns == nullptr || std::string(ns) != "1") \
      GTEST_SKIP() << "needs a private network namespace (run through cmake/netns-run)"; \
  } while (0)

TEST(StateNetnsTest, TablesMatchSS) {
  REQUIRE_NETNS();
  Sockets s;
  int l4 = s.Bind(SOCK_STREAM, "127.0.0.1", true);
  int l6 = s.Bind(SOCK_STREAM, "::1", true);
  int lAny = s.Bind(SOCK_STREAM, "::", true, false);
  s.Connect(SOCK_STREAM, "127.0.0.1", l4);
  s.Connect(SOCK_STREAM, "::1", l6);
  s.Connect(SOCK_STREAM, "::1", lAny);
  s.Connect(SOCK_STREAM, "127.0.0.1", lAny);  // IPv4-mapped on the IPv6 table
  s.Bind(SOCK_STREAM, "0.0.0.0", true);
  int u4 = s.Bind(SOCK_DGRAM, "127.0.0.1", false);
  int u6 = s.Bind(SOCK_DGRAM, "::1", false);
  s.Connect(SOCK_DGRAM, "127.0.0.1", u4);
  s.Connect(SOCK_DGRAM, "::1", u6);
  s.Bind(SOCK_DGRAM, "0.0.0.0", false);
  s.Bind(SOCK_DGRAM, "::", false, false);

  auto lines = runSS();
  auto info = GetInfo();
  ASSERT_NE(info->GetMeta(), nullptr);

  size_t tcpConns = 0, tcpListeners = 0, udp = 0;
  for (const auto& l : lines) {
    SCOPED_TRACE(l.netid + " " + l.state + " " + l.local.String() + " " + l.peer.String());
    auto sameLocal = [&](const Address& a) {
      if (l.localAny) return a.Port == l.local.Port && a.IP.Bytes16() == std::array<uint8_t, 16>{};
      return a == l.local;
    };
    if (l.netid == "tcp" && l.state == "LISTEN") {
      ++tcpListeners;
      int found = 0;
      for (const auto* list : {&info->TCP4Listeners, &info->TCP6Listeners}) {
        for (const auto& b : *list) {
          if (!sameLocal(b->Local)) continue;
          ++found;
          const bool any = b->Local.IP.Bytes16() == std::array<uint8_t, 16>{} ||
                           b->Local.IP == IP::V4(0, 0, 0, 0);
          EXPECT_EQ(b->ListensAny, any);
        }
      }
      EXPECT_EQ(found, 1);
    } else if (l.netid == "tcp") {
      ++tcpConns;
      int found = 0;
      for (const auto* list : {&info->TCP4Connections, &info->TCP6Connections}) {
        for (const auto& c : *list) found += c->Local == l.local && c->Remote == l.peer;
      }
      EXPECT_EQ(found, 1);
      EXPECT_TRUE(tcp4Table().exists(l.local, l.peer) || tcp6Table().exists(l.local, l.peer));
    } else if (l.netid == "udp") {
      ++udp;
      int found = 0;
      for (const auto* list : {&info->UDP4Binds, &info->UDP6Binds}) {
        for (const auto& b : *list) {
          if (!sameLocal(b->Local)) continue;
          ++found;
          const bool any = b->Local.IP.Bytes16() == std::array<uint8_t, 16>{} ||
                           b->Local.IP == IP::V4(0, 0, 0, 0);
          EXPECT_EQ(b->ListensAny, any);
        }
      }
      EXPECT_EQ(found, 1);
    } else {
      ADD_FAILURE() << "unexpected netid";
    }
  }
  // And nothing more than ss lists.
  EXPECT_EQ(tcpListeners, 4u);
  EXPECT_EQ(tcpConns, 8u);
  EXPECT_EQ(udp, 6u);
  int udpAny = 0;
  for (const auto* list : {&info->UDP4Binds, &info->UDP6Binds}) {
    for (const auto& b : *list) udpAny += b->ListensAny;
  }
  EXPECT_EQ(udpAny, 2);
  EXPECT_EQ(info->TCP4Listeners.size() + info->TCP6Listeners.size(), tcpListeners);
  EXPECT_EQ(info->TCP4Connections.size() + info->TCP6Connections.size(), tcpConns);
  EXPECT_EQ(info->UDP4Binds.size() + info->UDP6Binds.size(), udp);

  // Exists answers for a connection from the last reading, chosen by the
  // packet's version; a listener's address pair is not a connection.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(l4, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port4 = ntohs(a.sin_port);
  for (const auto& l : lines) {
    if (l.netid != "tcp" || l.state == "LISTEN" || l.local.Port != port4) continue;
    packet::Info p;
    p.Protocol = packet::IPProtocol::TCP;
    p.Inbound = true;
    p.Dst = *IP::Parse("127.0.0.1");
    p.DstPort = l.local.Port;
    p.Src = l.peer.IP.To4();
    p.SrcPort = l.peer.Port;
    EXPECT_TRUE(Exists(p, Clock::now()));
    p.Version = packet::IPVersion::IPv6;
    EXPECT_FALSE(Exists(p, Clock::now()));  // not on the IPv6 table
  }
}

// The packet facts of a connection as seen from one of its ends.
packet::Info pktFrom(packet::IPProtocol proto, const char* localIP, uint16_t localPort,
                     const char* remoteIP, uint16_t remotePort, bool inbound) {
  packet::Info p;
  p.Version = packet::IPVersion::IPv4;
  p.Protocol = proto;
  p.Inbound = inbound;
  IP local = *IP::Parse(localIP), remote = *IP::Parse(remoteIP);
  if (inbound) {
    p.Dst = local, p.DstPort = localPort, p.Src = remote, p.SrcPort = remotePort;
  } else {
    p.Src = local, p.SrcPort = localPort, p.Dst = remote, p.DstPort = remotePort;
  }
  return p;
}

// An IPv4 client of a dual-stack listener on [::]: the kernel lists the
// accepted socket in the IPv6 table with IPv4-mapped addresses, the client's
// in the IPv4 table. Both ends are found, in either direction.
TEST(StateNetnsTest, DualStackTCPConnectionExistsFromBothEnds) {
  REQUIRE_NETNS();
  Sockets s;
  int listener = s.Bind(SOCK_STREAM, "::", true, false);
  const uint16_t server = localPort(listener);
  s.Connect(SOCK_STREAM, "127.0.0.1", listener);
  uint16_t client = 0;
  for (const auto& l : runSS()) {
    if (l.netid == "tcp" && l.state == "ESTAB" && l.peer.Port == server) client = l.local.Port;
  }
  ASSERT_NE(client, 0);
  // As ss sees it: the server's end is IPv4-mapped.
  std::string listing;
  if (std::FILE* p = ::popen("ss -tanHe state established 2>&1", "r")) {
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p) != nullptr) listing += buf;
    ::pclose(p);
  }
  EXPECT_NE(listing.find("[::ffff:127.0.0.1]:" + std::to_string(server) + " "), std::string::npos)
      << listing;

  (void)GetInfo();
  const TimePoint now = Clock::now();
  using packet::IPProtocol;
  for (bool inbound : {false, true}) {
    SCOPED_TRACE(inbound ? "inbound" : "outbound");
    EXPECT_TRUE(Exists(pktFrom(IPProtocol::TCP, "127.0.0.1", client, "127.0.0.1", server, inbound), now));
    EXPECT_TRUE(Exists(pktFrom(IPProtocol::TCP, "127.0.0.1", server, "127.0.0.1", client, inbound), now));
    EXPECT_FALSE(Exists(pktFrom(IPProtocol::TCP, "127.0.0.1", server, "127.0.0.1", client + 1, inbound), now));
  }
  EXPECT_TRUE(tcp6Table().exists({*IP::Parse("127.0.0.1"), server}, {*IP::Parse("127.0.0.1"), client}));
  EXPECT_FALSE(tcp4Table().exists({*IP::Parse("127.0.0.1"), server}, {*IP::Parse("127.0.0.1"), client}));
}

// The same for UDP: the states that the socket lookup records for an IPv4
// packet on a dual-stack socket go to the IPv6 table, which lists the bind,
// and are found there, also after cleaning.
TEST(StateNetnsTest, DualStackUDPStatesExistFromBothEnds) {
  REQUIRE_NETNS();
  Sockets s;
  int serverFd = s.Bind(SOCK_DGRAM, "::", false, false);
  const uint16_t server = localPort(serverFd);
  int clientFd = s.Bind(SOCK_DGRAM, "127.0.0.1", false);
  const uint16_t client = localPort(clientFd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::sendto(clientFd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  sockaddr_in6 from{};
  socklen_t fromLen = sizeof from;
  char buf[4];
  ASSERT_EQ(::recvfrom(serverFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 1);
  ASSERT_EQ(ntohs(from.sin6_port), client);
  ASSERT_TRUE(IN6_IS_ADDR_V4MAPPED(&from.sin6_addr));

  auto info = GetInfo();
  Address serverBind, clientBind;
  for (const auto& b : info->UDP6Binds) if (b->Local.Port == server) serverBind = b->Local;
  for (const auto& b : info->UDP4Binds) if (b->Local.Port == client) clientBind = b->Local;
  ASSERT_EQ(serverBind.Port, server);
  ASSERT_EQ(clientBind.Port, client);
  const TimePoint now = Clock::now();
  const Address lo4{*IP::Parse("127.0.0.1"), 0};
  RecordUDPState(packet::IPVersion::IPv4, serverBind, {lo4.IP, client}, true, now);
  RecordUDPState(packet::IPVersion::IPv4, clientBind, {lo4.IP, server}, false, now);
  EXPECT_EQ(udp6Table().countStates(serverBind), 1u);
  EXPECT_EQ(udp4Table().countStates(serverBind), 0u);
  EXPECT_EQ(udp4Table().countStates(clientBind), 1u);

  CleanUDPStates(now);
  using packet::IPProtocol;
  for (bool inbound : {false, true}) {
    SCOPED_TRACE(inbound ? "inbound" : "outbound");
    EXPECT_TRUE(Exists(pktFrom(IPProtocol::UDP, "127.0.0.1", client, "127.0.0.1", server, inbound), now));
    EXPECT_TRUE(Exists(pktFrom(IPProtocol::UDP, "127.0.0.1", server, "127.0.0.1", client, inbound), now));
    EXPECT_FALSE(Exists(pktFrom(IPProtocol::UDP, "127.0.0.1", server, "127.0.0.1", client + 1, inbound), now));
    EXPECT_FALSE(Exists(pktFrom(IPProtocol::UDP, "127.0.0.1", server, "127.0.0.1", client, inbound),
                        now + UDPConnectionTTL));
  }
}

// The snapshot is written out while the socket lookup sets PIDs on the
// tables' entries.
TEST(StateNetnsTest, SnapshotWhileOwnersAreSet) {
  REQUIRE_NETNS();
  Sockets s;
  int l = s.Bind(SOCK_STREAM, "127.0.0.1", true);
  for (int i = 0; i < 4; ++i) s.Connect(SOCK_STREAM, "127.0.0.1", l);
  s.Bind(SOCK_DGRAM, "127.0.0.1", false);
  (void)GetInfo();
  ASSERT_GE(tcp4Table().lists().first.size(), 8u);
  // The setter works on the entries of the latest reading, which are the
  // ones each snapshot is taken from.
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int64_t pid = 1; !stop.load(); ++pid) {
      auto [conns, listeners] = tcp4Table().lists();
      for (const auto& c : conns) c->SetPID(pid);
      for (const auto& b : listeners) b->SetPID(pid);
      for (const auto& b : udp4Table().binds()) b->SetPID(pid);
    }
  });
  for (int i = 0; i < 50; ++i) {
    auto info = GetInfo();
    auto body = info->Marshal(foundation::formats::dsd::JSON);
    ASSERT_TRUE(body) << body.error().Message();
  }
  stop = true;
  setter.join();
}

}  // namespace
}  // namespace firewall::network::state
