/*
 * Exercises the socket tables on fixture files and on binds made by hand, then the package-level
 * functions on the process's own tables. The table tests build a table around a fetch function,
 * refresh it and query it. Times are passed in as arguments, so expiry is tested without waiting.
 * The fixtures are found through GW_STATE_TESTDATA, which the build has to define as a string.
 */
#include "firewall/network/state/state.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace firewall::network::state {
namespace {

using namespace std::chrono_literals;
using netutils::IP;

std::string fixture(const char* name) { return std::string(GW_STATE_TESTDATA) + "/" + name; }

// Dereferences the parse result unchecked, so it must be given valid literals.
Address addr(const char* ip, uint16_t port) { return Address{*IP::Parse(ip), port}; }

// The closure holds its own copy of the path and parses the file again on each call, so every
// refresh is a real reading. A parse error is passed on as the fetch error.
tcpTable::FetchFunc tcpFrom(proc::Stack s, std::string file) {
  return [s, file]() -> foundation::Result<proc::TCPTable> {
    auto t = proc::getTableFromSource(s, file);
    if (!t) return std::unexpected(t.error());
    return proc::TCPTable{t->connections, t->binds};
  };
}

// Keeps just the binds, which is all that a UDP table takes.
udpTable::FetchFunc udpFrom(proc::Stack s, std::string file) {
  return [s, file]() -> foundation::Result<Binds> {
    auto t = proc::getTableFromSource(s, file);
    if (!t) return std::unexpected(t.error());
    return t->binds;
  };
}

// Asks each table directly: tcpTable::exists does not follow dualStack, so the IPv6 rows need t6
// refreshed as well.
TEST(TCPTableTest, ExistsFindsConnectionsOnly) {
  tcpTable t6(6, tcpFrom(proc::Stack::TCP6, fixture("tcp6")), nullptr);
  tcpTable t4(4, tcpFrom(proc::Stack::TCP4, fixture("tcp")), &t6);
  EXPECT_EQ(t4.dualStack, &t6);
  // Empty until the first refresh.
  EXPECT_FALSE(t4.exists(addr("127.0.0.1", 0xA2B4), addr("192.168.0.2", 443)));
  t4.updateTables();
  t6.updateTables();

  // The first two rows spell the same connection in plain and IPv4-mapped form and must meet one
  // key. The rows after them change one part of it at a time. The listener rows must fail because
  // only connections are indexed. The 50001 row finds an IPv4 connection that the IPv6 table
  // lists.
  struct Case {
    tcpTable* t;
    Address local, remote;
    bool want;
  } cases[] = {
      {&t4, addr("127.0.0.1", 0xA2B4), addr("192.168.0.2", 443), true},
      {&t4, addr("::ffff:127.0.0.1", 0xA2B4), addr("::ffff:192.168.0.2", 443), true},
      {&t4, addr("127.0.0.1", 0xA2B4), addr("192.168.0.2", 444), false},
      {&t4, addr("127.0.0.1", 0xA2B5), addr("192.168.0.2", 443), false},  // 13 fields
      {&t4, addr("127.0.0.1", 0xA2B4), addr("192.168.0.3", 443), false},
      {&t4, addr("127.0.0.1", 631), addr("0.0.0.0", 0), false},  // a listener
      {&t6, addr("::1", 50000), addr("::1", 631), true},
      {&t6, addr("127.0.0.1", 50001), addr("127.0.0.1", 80), true},
      {&t6, addr("::1", 631), addr("::", 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t->exists(c.local, c.remote), c.want)
        << c.local.String() << " " << c.remote.String();
  }

  auto [conns, listeners] = t4.lists();
  // Asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_FALSE(listeners[0]->ListensAny);
  EXPECT_TRUE(listeners[1]->ListensAny);  // 0.0.0.0
  auto [conns6, listeners6] = t6.lists();
  ASSERT_EQ(listeners6.size(), 2u);
  EXPECT_FALSE(listeners6[0]->ListensAny);
  EXPECT_TRUE(listeners6[1]->ListensAny);  // ::
}

// The fetch function captures fail by reference, so flipping it makes the second refresh of the
// same table fail.
TEST(TCPTableTest, FailedRefreshKeepsPreviousLists) {
  bool fail = false;
  auto read = tcpFrom(proc::Stack::TCP4, fixture("tcp"));
  tcpTable t(4, [&]() -> foundation::Result<proc::TCPTable> {
    if (fail) return std::unexpected(foundation::errors::New("gone"));
    return read();
  }, nullptr);
  t.updateTables();
  fail = true;
  t.updateTables();
  // The list and the index are separate members, so both are checked: the list by its size, the
  // index through exists.
  EXPECT_EQ(t.lists().first.size(), 2u);
  EXPECT_TRUE(t.exists(addr("127.0.0.1", 0xA2B4), addr("192.168.0.2", 443)));
}

TEST(UDPTableTest, StatesExpireAfterTenMinutes) {
  udpTable t(4, udpFrom(proc::Stack::UDP4, fixture("udp")), nullptr);
  t.updateTable();
  const TimePoint now = Clock::now();
  // Taken from the table so that the state is recorded under the address form the table itself
  // uses.
  const Address bind = t.binds()[0]->Local;  // 127.0.0.1:53 in 16-byte form
  const Address remote = addr("10.0.0.7", 4000);

  EXPECT_FALSE(t.exists(addr("127.0.0.1", 53), remote, now));  // no state
  // Exactly ten minutes old, which already counts as expired; the renewal below is one second
  // younger and counts as alive.
  t.setConnState(bind, remote, true, now - UDPConnectionTTL);
  EXPECT_FALSE(t.exists(addr("127.0.0.1", 53), remote, now));
  t.setConnState(bind, remote, true, now - UDPConnectionTTL + 1s);
  EXPECT_TRUE(t.exists(addr("127.0.0.1", 53), remote, now));
  // Both forms of the IPv4 addresses meet the state.
  EXPECT_TRUE(t.exists(addr("::ffff:127.0.0.1", 53), addr("::ffff:10.0.0.7", 4000), now));
  EXPECT_FALSE(t.exists(addr("127.0.0.1", 53), addr("10.0.0.7", 4001), now));
  // No bind on that port.
  EXPECT_FALSE(t.exists(addr("127.0.0.1", 54), remote, now));
  // Recorded with 4-byte addresses, found with the bind from the table.
  t.setConnState(addr("127.0.0.1", 53), addr("10.0.0.8", 4000), false, now);
  // getConnState checks neither age nor the list of binds, so this tests the keys alone.
  auto s = t.getConnState(bind, addr("::ffff:10.0.0.8", 4000));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->inbound);
  EXPECT_EQ(makeUDPStateKey(addr("127.0.0.1", 53)), makeUDPStateKey(bind));
}

TEST(UDPTableTest, BindsToEveryAddressListenAny) {
  udpTable t4(4, udpFrom(proc::Stack::UDP4, fixture("udp")), nullptr);
  t4.updateTable();
  auto b4 = t4.binds();
  ASSERT_EQ(b4.size(), 2u);
  EXPECT_FALSE(b4[0]->ListensAny);  // 127.0.0.1:53
  EXPECT_TRUE(b4[1]->ListensAny);   // 0.0.0.0:5353
  // Made by hand to have both ::1 and :: on one port: they differ in the last byte alone, and just
  // the all-zero one listens on any address.
  udpTable t6(6, [] () -> foundation::Result<Binds> {
    return Binds{std::make_shared<socket::BindInfo>(addr("::1", 53), -1, 0, 1),
                 std::make_shared<socket::BindInfo>(addr("::", 53), -1, 0, 2)};
  }, nullptr);
  t6.updateTable();
  EXPECT_FALSE(t6.binds()[0]->ListensAny);
  EXPECT_TRUE(t6.binds()[1]->ListensAny);
}

// Several sockets on one port: the first in table order whose address
// begins with a zero byte or equals the local one holds the states.
TEST(UDPTableTest, FirstMatchingBindOnThePortDecides) {
  // Port 53 gets the chain 0 → 2 → 3 → 4, and position 1 is alone on port 54. Looking up ::1
  // passes position 0, whose first byte is 0x20, and stops at position 2, the :: bind, before it
  // reaches ::1 itself.
  Binds binds{std::make_shared<socket::BindInfo>(addr("2001:db8::5", 53), -1, 0, 1),
              std::make_shared<socket::BindInfo>(addr("2001:db8::6", 54), -1, 0, 2),
              std::make_shared<socket::BindInfo>(addr("::", 53), -1, 0, 3),
              std::make_shared<socket::BindInfo>(addr("::1", 53), -1, 0, 4),
              std::make_shared<socket::BindInfo>(addr("2001:db8::7", 53), -1, 0, 5)};
  udpTable t(6, [&]() -> foundation::Result<Binds> { return binds; }, nullptr);
  t.updateTable();
  const TimePoint now = Clock::now();
  const Address remote = addr("2001:db8::99", 7000);
  // Recorded under ::1 although lookups stop at ::, so the second case below shows that a state on
  // a later bind is not found.
  t.setConnState(addr("::1", 53), remote, false, now);
  t.setConnState(addr("2001:db8::5", 53), remote, false, now);
  t.setConnState(addr("2001:db8::7", 53), addr("2001:db8::98", 7000), false, now);

  struct Case {
    Address local, remote;
    bool want;
  } cases[] = {
      {addr("2001:db8::5", 53), remote, true},   // equal address, first on the port
      {addr("::1", 53), remote, false},          // "::" comes first and has no state
      {addr("2001:db8::7", 53), addr("2001:db8::98", 7000), false},  // "::" again
      {addr("2001:db8::6", 53), remote, false},  // no bind of that address on 53
      {addr("2001:db8::6", 55), remote, false},  // no bind on the port
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.exists(c.local, c.remote, now), c.want) << c.local.String();
  }
  // Now the bind that lookups stop at has the state, so the same question about ::1 gets the other
  // answer.
  t.setConnState(addr("::", 53), remote, false, now);
  EXPECT_TRUE(t.exists(addr("::1", 53), remote, now));
  EXPECT_TRUE(t.lists(addr("::1", 53)));
  // A lookup of ::2 on this port would match the :: bind, but lists wants an equal address.
  EXPECT_FALSE(t.lists(addr("::2", 53)));
  EXPECT_FALSE(t.lists(addr("::1", 54)));
}

// A flood of remotes on one socket keeps at most the cap, the newest ones.
TEST(UDPTableTest, StatesPerSocketAreCapped) {
  udpTable t(4, udpFrom(proc::Stack::UDP4, fixture("udp")), nullptr);
  t.updateTable();
  const TimePoint t0 = Clock::now();
  const Address bind = addr("127.0.0.1", 53), other = addr("0.0.0.0", 5353);
  // Spreads i over the last three bytes, so remotes stay distinct below 2^24: 5000 is 0x1388 and
  // gives 10.0.19.136.
  auto remote = [](size_t i) {
    return Address{IP::V4(10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)), 9};
  };
  // A second socket with a single state, to show later that the cap is applied per socket.
  t.setConnState(other, remote(0), false, t0);
  // 12288 remotes: the first 4096 fill the map, and the other 8192 make sixteen rounds of 512,
  // each beginning with a drop. The map ends full, holding remotes 8192 to 12287.
  const size_t n = 3 * MaxUDPStatesPerSocket;
  for (size_t i = 0; i < n; ++i) {
    // One millisecond apart, so the order of age is the order of insertion and it is known which
    // remotes are dropped.
    t.setConnState(bind, remote(i), true, t0 + std::chrono::milliseconds(i));
    ASSERT_LE(t.countStates(bind), MaxUDPStatesPerSocket) << i;
  }
  EXPECT_GT(t.countStates(bind), MaxUDPStatesPerSocket * 7 / 8);
  const TimePoint now = t0 + std::chrono::milliseconds(n);
  EXPECT_TRUE(t.exists(bind, remote(n - 1), now));
  EXPECT_FALSE(t.exists(bind, remote(0), now));
  // Remote 8191, the youngest one that the last drop removed.
  EXPECT_FALSE(t.exists(bind, remote(n - MaxUDPStatesPerSocket - 1), now));
  // Renewing a known remote drops nothing; other sockets keep theirs.
  const size_t before = t.countStates(bind);
  // The map is full here, so this would shrink it if the cap were checked before looking for a
  // known remote.
  t.setConnState(bind, remote(n - 1), false, now);
  EXPECT_EQ(t.countStates(bind), before);
  EXPECT_EQ(t.countStates(other), 1u);
  // The oldest remote, renewed, outlives the next drop; the one after it,
  // now the oldest, does not.
  size_t oldest = 0;
  while (!t.getConnState(bind, remote(oldest))) ++oldest;
  // Remote 8192 becomes one of the newest, which leaves 8193 as the oldest.
  t.setConnState(bind, remote(oldest), true, now);
  // Tops the map up to the cap if it is not there yet, so that the next new remote is sure to
  // cause a drop.
  for (size_t i = n; t.countStates(bind) < MaxUDPStatesPerSocket; ++i) {
    t.setConnState(bind, remote(i), true, now + std::chrono::milliseconds(i - n + 1));
  }
  // This index lies beyond those the loop can reach, so the remote is new and makes the full map
  // drop its oldest 512.
  t.setConnState(bind, remote(n + MaxUDPStatesPerSocket), true, now + std::chrono::hours(1));
  EXPECT_LT(t.countStates(bind), MaxUDPStatesPerSocket);
  EXPECT_TRUE(t.getConnState(bind, remote(oldest)).has_value());
  EXPECT_FALSE(t.getConnState(bind, remote(oldest + 1)).has_value());
}

// The state is recorded under ::1, so this passes only if the first bind that matches on port 53
// in the fixture is ::1 itself.
TEST(UDPTableTest, IPv6BindsMatchByAddress) {
  udpTable t(6, udpFrom(proc::Stack::UDP6, fixture("udp6")), nullptr);
  t.updateTable();
  const TimePoint now = Clock::now();
  t.setConnState(addr("::1", 53), addr("::1", 5000), false, now);
  EXPECT_TRUE(t.exists(addr("::1", 53), addr("::1", 5000), now));
}

TEST(UDPTableTest, CleaningStates) {
  udpTable t(4, udpFrom(proc::Stack::UDP4, fixture("udp")), nullptr);
  t.updateTable();
  const TimePoint now = Clock::now();
  // Both addresses have to be binds in the fixture, or cleaning would drop their states whatever
  // their age.
  const Address big = addr("127.0.0.1", 53), mid = addr("0.0.0.0", 5353);
  const Address gone = addr("127.0.0.1", 9999);
  auto remote = [](int i) { return Address{IP::V4(10, 1, uint8_t(i >> 8), uint8_t(i)), 7}; };
  // 300 states of which 100 are between 3 and 72 hours old.
  for (int i = 0; i < 300; ++i) t.setConnState(big, remote(i), false, now - (i < 100 ? 5h : 1h));
  // 250 states, some between 3 and 72 hours old, one older than 72 hours.
  for (int i = 0; i < 251; ++i) {
    // The state 73 hours old goes in the first pass, which leaves 250. That is not above the
    // threshold of 256, so the 49 states five hours old stay.
    t.setConnState(mid, remote(i), false, i == 0 ? now - 73h : i < 50 ? now - 5h : now - 1min);
  }
  t.setConnState(gone, remote(1), false, now);

  t.cleanStates(now);
  int bigLeft = 0, midLeft = 0;
  // Counted through getConnState because it ignores age: a state that is merely expired would
  // still be counted, so a missing one was really removed.
  for (int i = 0; i < 300; ++i) bigLeft += t.getConnState(big, remote(i)).has_value();
  for (int i = 0; i < 251; ++i) midLeft += t.getConnState(mid, remote(i)).has_value();
  // All 300 are within 72 hours and exceed 256, so the three-hour limit applies and removes the
  // 100 that are five hours old.
  EXPECT_EQ(bigLeft, 200);
  EXPECT_EQ(midLeft, 250);
  EXPECT_FALSE(t.getConnState(mid, remote(0)));
  EXPECT_FALSE(t.getConnState(gone, remote(1)));  // its socket is gone
}

TEST(StateTest, ExistsChoosesTableByVersionAndProtocol) {
  packet::Info p;
  p.Src = *IP::Parse("127.0.0.1");
  p.Dst = *IP::Parse("127.0.0.1");
  p.SrcPort = 1;
  p.DstPort = 2;
  for (auto proto : {packet::IPProtocol::ICMP, packet::IPProtocol::ICMPv6,
                     packet::IPProtocol::UDPLite, packet::IPProtocol::TCP}) {
    // The first three protocols end in the default case. TCP does reach a table, and the answer
    // relies on no connection from port 1 to port 2 on loopback.
    p.Protocol = proto;
    EXPECT_FALSE(Exists(p, Clock::now()));
  }
  // A version that is neither IPv4 nor IPv6. The protocol is still TCP from the last round of the
  // loop.
  p.Version = static_cast<packet::IPVersion>(5);
  EXPECT_FALSE(Exists(p, Clock::now()));
}

TEST(StateTest, ConcurrentRefreshLookupAndCleaning) {
  tcpTable t4(4, tcpFrom(proc::Stack::TCP4, fixture("tcp")), nullptr);
  udpTable u4(4, udpFrom(proc::Stack::UDP4, fixture("udp")), nullptr);
  const TimePoint now = Clock::now();
  std::vector<std::thread> threads;
  // Four threads mix refreshes, lookups, recordings and cleanings on shared tables, so that a
  // missing lock can show up, above all under a thread sanitizer.
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        t4.updateTables();
        u4.updateTable();
        (void)t4.exists(addr("127.0.0.1", 0xA2B4), addr("192.168.0.2", 443));
        // Each worker has its own third byte, which makes 800 distinct remotes, well below the
        // cap. All are seen at now, so cleaning removes none of them, even with the shorter limit.
        u4.setConnState(addr("127.0.0.1", 53), Address{IP::V4(10, 0, uint8_t(w), uint8_t(i)), 1},
                        true, now);
        (void)u4.exists(addr("127.0.0.1", 53), addr("10.0.0.1", 1), now);
        if (i % 50 == 0) u4.cleanStates(now);
        // Changes entries that the table and other threads share. Reading and setting are two
        // calls, so increments may be lost; the final PIDs are not checked.
        for (const auto& c : t4.lists().first) c->SetPID(c->GetPID() + 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(t4.exists(addr("127.0.0.1", 0xA2B4), addr("192.168.0.2", 443)));
  // The last remote that worker 3 records, at i = 199.
  EXPECT_TRUE(u4.exists(addr("127.0.0.1", 53), addr("10.0.3.199", 1), now));
}

// Reads the tables of the machine that runs the test, so sizes are compared with the table and not
// with fixed numbers.
TEST(StateTest, InfoSnapshot) {
  auto info = GetInfo();
  // Copies: the tables' entries may get their PIDs while the snapshot is
  // written out.
  auto [tableConns, tableListeners] = tcp4Table().lists();
  // No refresh happens in this test after GetInfo, so the table still holds the entries that were
  // copied and the positions correspond.
  ASSERT_EQ(info->TCP4Connections.size(), tableConns.size());
  for (size_t i = 0; i < tableConns.size(); ++i) {
    // Compares pointers: the snapshot must hold objects of its own, with the same contents as
    // checked below.
    EXPECT_NE(info->TCP4Connections[i], tableConns[i]);
    EXPECT_EQ(info->TCP4Connections[i]->Local, tableConns[i]->Local);
    EXPECT_EQ(info->TCP4Connections[i]->GetUIDandInode(), tableConns[i]->GetUIDandInode());
  }
  ASSERT_NE(info->GetMeta(), nullptr);
  EXPECT_GT(info->GetMeta()->Modified, 0);
  EXPECT_FALSE(info->KeyIsSet());
  // Adds a known connection so that the JSON check does not depend on which sockets the machine
  // has open.
  info->TCP4Connections.push_back(std::make_shared<socket::ConnectionInfo>(
      addr("::ffff:127.0.0.1", 631), addr("::ffff:127.0.0.1", 40000), 7, 1000, 99));
  auto body = info->Marshal(foundation::formats::dsd::JSON);
  ASSERT_TRUE(body) << body.error().Message();
  std::string json(body->begin(), body->end());
  // The IPv4-mapped addresses must be written in plain IPv4 form. Searching for a substring allows
  // for other connections in the output.
  EXPECT_NE(json.find(R"({"Local":{"IP":"127.0.0.1","Port":631},"Remote":{"IP":"127.0.0.1","Port":40000},"PID":7,"UID":1000,"Inode":99})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("UDP6Binds":)"), std::string::npos);
}

}  // namespace
}  // namespace firewall::network::state
