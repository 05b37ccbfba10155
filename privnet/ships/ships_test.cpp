/*
 * Tests how ships are launched, sized, named and sunk, and how TCP piers dock them. Launch order
 * is checked with recording builders that open no connection, base ship behaviour over local
 * socket pairs, and the TCP code over loopback. Builders, the virtual network config, the load and
 * dial time-outs and masking are process-wide state: a test that changes a setting puts it back,
 * while registered builders stay. Where a pier docks on a thread of its own, docking has to be
 * ended before that thread is joined.
 */
#include "privnet/ships/ships.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/concurrency/concurrency.hpp"

namespace privnet::ships {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the text must be a valid address. IPv6 texts such as
// "2001:db8::1" are passed as well.
IP ip4(std::string_view s) { return *IP::Parse(s); }

hub::Transport tcpT(uint16_t port) {
  hub::Transport t;
  t.Protocol = "tcp";
  t.Port = port;
  return t;
}

// An empty v4 or v6 leaves that address unset in the announcement, which gives hubs without IPv6
// or with no address at all. The fixed ID is also the key under which the launch test maps a
// virtual address to this hub.
std::shared_ptr<hub::Hub> makeHub(std::vector<std::string> transports, std::string v4,
                                  std::string v6, bool verified = true) {
  auto h = std::make_shared<hub::Hub>();
  h->ID = "Zwtest";
  h->VerifiedIPs = verified;
  auto info = std::make_shared<hub::Announcement>();
  info->ID = h->ID;
  info->Name = "test";
  info->Transports = std::move(transports);
  if (!v4.empty()) info->IPv4 = ip4(v4);
  if (!v6.empty()) info->IPv6 = ip4(v6);
  h->Info = info;
  return h;
}

// Registers the builder "trace" (and "trace2"), which records each launch
// and connects only to the IP and port set in succeedAt.
struct TraceBuilder {
  std::mutex mu;
  std::vector<std::string> calls;
  std::string succeedAt;

  // The builders keep a pointer to this object, so the two protocols may be launched only while it
  // lives. Making another TraceBuilder registers the names again and points them at the new
  // object.
  TraceBuilder() {
    for (const char* proto : {"trace", "trace2"}) {
      Register(proto, Builder{.LaunchShip = [this](const Context&, const hub::Transport& t,
                                                   const IP& ip) -> Result<std::shared_ptr<Ship>> {
                                std::string call = t.String() + "@" + ip.String();
                                std::lock_guard g(mu);
                                calls.push_back(call);
                                if (call == succeedAt) {
                                  auto s = std::make_shared<ShipBase>();
                                  s->transport_ = t;
                                  s->mine_ = true;
                                  s->initBase();
                                  return s;
                                }
                                return errors::Unexpected(errors::New("refused " + call));
                              },
                              .EstablishPier = nullptr});
    }
  }
};

TEST(Launch, TriesIPsAndTransportsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> transports;
    std::string v4, v6;
    bool verified = true;
    std::shared_ptr<hub::VirtualNetworkConfig> virt;
    // Empty strings mean that nothing is given: Launch then gets a null transport or an empty IP
    // and takes that part from the hub. An empty succeedAt makes the case expect failure.
    std::string givenTransport, givenIP, succeedAt;
    std::vector<std::string> want;
  };
  auto mapping = [](bool force) {
    auto v = std::make_shared<hub::VirtualNetworkConfig>();
    v->Name = "vnet";
    v->Force = force;
    v->Mapping["Zwtest"] = ip4("10.0.0.9");
    v->Mapping["other"] = ip4("10.0.0.7");
    return v;
  };
  // Calls are grouped by address: two transports and two addresses give both transports at the
  // IPv4 address, then both at the IPv6 address, four calls in all. A given transport or IP
  // narrows its side to that single value.
  std::vector<Case> cases = {
      {"given transport and IP", {"trace:1", "trace:2"}, "192.0.2.1", "", true, nullptr, "trace:9",
       "192.0.2.5", "", {"trace:9@192.0.2.5"}},
      {"two transports, no IPv6", {"trace:1", "trace2:2"}, "192.0.2.1", "", true, nullptr, "", "",
       "", {"trace:1@192.0.2.1", "trace2:2@192.0.2.1"}},
      {"IPv4 before IPv6", {"trace:1", "trace:2"}, "192.0.2.1", "2001:db8::1", true, nullptr, "", "",
       "", {"trace:1@192.0.2.1", "trace:2@192.0.2.1", "trace:1@2001:db8::1", "trace:2@2001:db8::1"}},
      {"stops at the first ship", {"trace:1", "trace:2"}, "192.0.2.1", "2001:db8::1", true, nullptr,
       "", "", "trace:2@192.0.2.1", {"trace:1@192.0.2.1", "trace:2@192.0.2.1"}},
      {"given transport, hub's IPs", {"trace:1"}, "192.0.2.1", "2001:db8::1", true, nullptr,
       "trace:7", "", "", {"trace:7@192.0.2.1", "trace:7@2001:db8::1"}},
      {"given IP, hub's transports", {"trace:1", "trace:2"}, "192.0.2.1", "", true, nullptr, "",
       "198.51.100.3", "", {"trace:1@198.51.100.3", "trace:2@198.51.100.3"}},
      {"forced virtual address only", {"trace:1"}, "192.0.2.1", "2001:db8::1", true, mapping(true),
       "", "", "", {"trace:1@10.0.0.9"}},
      {"virtual address first", {"trace:1"}, "192.0.2.1", "2001:db8::1", true, mapping(false), "",
       "", "", {"trace:1@10.0.0.9", "trace:1@192.0.2.1", "trace:1@2001:db8::1"}},
      {"mapping ignored without verified IPs", {"trace:1"}, "192.0.2.1", "", false, mapping(true),
       "", "", "", {"trace:1@192.0.2.1"}},
      {"unparsable transport skipped", {"::bad", "trace:3"}, "192.0.2.1", "", true, nullptr, "", "",
       "", {"trace:3@192.0.2.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so calls starts empty and the registry leads to this object.
    TraceBuilder tb;
    tb.succeedAt = c.succeedAt;
    // Set for each case, also when null, so that the mapping of an earlier case does not carry
    // over.
    SetVirtualNetworkConfig(c.virt);
    auto h = makeHub(c.transports, c.v4, c.v6, c.verified);
    std::optional<hub::Transport> given;
    if (!c.givenTransport.empty()) given = *hub::ParseTransport(c.givenTransport);
    IP givenIP = c.givenIP.empty() ? IP() : ip4(c.givenIP);
    auto ship = Launch(Context(), h, given ? &*given : nullptr, givenIP);
    EXPECT_EQ(tb.calls, c.want);
    if (c.succeedAt.empty()) {
      ASSERT_FALSE(ship);
      // Only the first failure is returned, with its context.
      EXPECT_EQ(ship.error().Message(),
                "failed to connect to " + h->String() + " using " + c.want[0].substr(0, c.want[0].find('@')) +
                    " (" + c.want[0].substr(c.want[0].find('@') + 1) + "): refused " + c.want[0]);
    } else {
      ASSERT_TRUE(ship) << ship.error().Message();
      EXPECT_EQ((*ship)->Transport().String() + "@192.0.2.1", c.succeedAt);
    }
  }
  SetVirtualNetworkConfig(nullptr);
  EXPECT_EQ(GetVirtualNetworkConfig(), nullptr);
}

TEST(Launch, Errors) {
  // Catches launches that should not happen: calls must still be empty at the end, which shows
  // that the errors arose without a trace builder being run.
  TraceBuilder tb;
  auto noInfo = std::make_shared<hub::Hub>();
  noInfo->ID = "Zwbare";
  EXPECT_TRUE(errors::Is(Launch(Context(), noInfo, nullptr, IP()).error(), hub::ErrMissingInfo()));
  hub::Transport t = *hub::ParseTransport("trace:1");
  // A given transport is not enough, as the address would still have to come from the missing
  // announcement.
  EXPECT_TRUE(errors::Is(Launch(Context(), noInfo, &t, IP()).error(), hub::ErrMissingInfo()));

  EXPECT_TRUE(errors::Is(Launch(Context(), makeHub({}, "192.0.2.1", ""), nullptr, IP()).error(),
                         hub::ErrMissingTransports()));
  EXPECT_TRUE(errors::Is(
      Launch(Context(), makeHub({"::bad", "x"}, "192.0.2.1", ""), nullptr, IP()).error(),
      hub::ErrMissingTransports()));
  EXPECT_TRUE(errors::Is(Launch(Context(), makeHub({"trace:1"}, "", ""), nullptr, IP()).error(),
                         hub::ErrMissingIPs()));
  auto unknown = Launch(Context(), makeHub({"nope:1"}, "192.0.2.1", ""), nullptr, IP());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "protocol nope not supported");
  EXPECT_TRUE(tb.calls.empty());
}

TEST(Registry, RegisterAndGetBuilder) {
  InitComponent();
  InitComponent();
  auto tcp = GetBuilder("tcp");
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->LaunchShip && tcp->EstablishPier);
  EXPECT_FALSE(GetBuilder("nothing"));
  int n = 0;
  Builder first, second;
  first.LaunchShip = [&](auto&, auto&, auto&) -> Result<std::shared_ptr<Ship>> {
    ++n;
    return errors::Unexpected(errors::New("a"));
  };
  // The builders add different amounts, so n tells which ran: 1 for the first, 10 for the second,
  // 11 for both. Only 10 shows that registering a name again replaces its builder.
  second.LaunchShip = [&](auto&, auto&, auto&) -> Result<std::shared_ptr<Ship>> {
    n += 10;
    return errors::Unexpected(errors::New("b"));
  };
  Register("counted", first);
  Register("counted", second);
  (void)GetBuilder("counted")->LaunchShip(Context(), hub::Transport{}, IP());
  EXPECT_EQ(n, 10);
}

// Checks the load size for an address given as an IP, as a NetAddr or not at all. An address that
// is not IP based, such as a unix one, counts like no address and leaves the largest value, 1400.
TEST(ShipBase, LoadSizes) {
  struct Case {
    const char* name;
    std::optional<IP> ip;
    std::optional<NetAddr> addr;
    int want;
  };
  // Built from the 16-byte form of an IPv4 address, and it keeps that length. The size must still
  // be the IPv4 one, 1380, so the choice can't rest on the byte count alone.
  IP mapped = *IP::FromBytes(ip4("192.0.2.1").Bytes16());
  ASSERT_EQ(mapped.Len(), 16u);
  std::vector<Case> cases = {
      {"IPv4", ip4("192.0.2.1"), std::nullopt, 1380},
      {"IPv4-mapped", mapped, std::nullopt, 1380},
      {"IPv6", ip4("2001:db8::1"), std::nullopt, 1360},
      {"none", std::nullopt, std::nullopt, 1400},
      {"TCP address", std::nullopt, NetAddr::TCP(ip4("::1"), 4), 1360},
      {"unix address", std::nullopt, NetAddr::Other("unix", "@x"), 1400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShipBase s;
    // The size has to be calculated before initBase, which takes the buffer size from it and falls
    // back to the default if there is none.
    s.calculateLoadSize(c.ip ? &*c.ip : nullptr, c.addr ? &*c.addr : nullptr, {TCPHeaderMTUSize});
    s.initBase();
    EXPECT_EQ(s.LoadSize(), c.want);
    EXPECT_EQ(s.bufSize_, c.want);
  }
  ShipBase unset;
  unset.initBase();
  EXPECT_EQ(unset.LoadSize(), defaultLoadSize);
  EXPECT_EQ(unset.bufSize_, defaultLoadSize);
}

// A ship over one end of a socket pair; the other end is returned.
std::pair<std::shared_ptr<ShipBase>, std::shared_ptr<Conn>> pairShip() {
  // One descriptor goes to each end. The ship gets its connection and transport before initBase
  // runs.
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto s = std::make_shared<ShipBase>();
  s->conn_ = std::make_shared<FdConn>(fds[0]);
  s->transport_ = tcpT(17);
  s->initBase();
  return {s, std::make_shared<FdConn>(fds[1])};
}

// The span only points into the given text, which must outlive its use.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Ten initial bytes read through a 4-byte buffer come out as 4, 4 and 2. The third read returns
// short rather than topping itself up from the connection, so the peer's 3 bytes arrive in a
// fourth.
TEST(ShipBase, UnloadToReturnsInitialBytesFirst) {
  auto [ship, peer] = pairShip();
  ship->initial_ = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Written up front, so that the fourth read finds data and does not block. The largest time
  // point serves as a deadline that is not reached.
  ASSERT_TRUE(peer->Write(bytes("xyz"), std::chrono::steady_clock::time_point::max()));
  std::array<uint8_t, 4> buf{};
  std::vector<size_t> counts;
  std::vector<uint8_t> got;
  for (int i = 0; i < 4; ++i) {
    auto n = ship->UnloadTo(buf);
    ASSERT_TRUE(n) << n.error().Message();
    counts.push_back(*n);
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2, 3}));
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 'x', 'y', 'z'}));
  peer->Close();
  EXPECT_TRUE(errors::Is(ship->UnloadTo(buf).error(), ErrEOF()));
}

TEST(ShipBase, LoadWritesAllAndEmptyLoadSinks) {
  auto [ship, peer] = pairShip();
  // More than a socket buffer takes at once, read while it is written.
  std::string big(4 << 20, 'a');
  std::string got;
  // Reads at the same time, since Load would otherwise stall once the socket buffers are full. The
  // loop ends at the first failed read, which comes when the ship sinks; without that the join
  // below would hang.
  std::thread reader([&, peer = peer] {
    std::array<uint8_t, 65536> buf;
    for (;;) {
      auto n = peer->Read(buf);
      if (!n) return;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  });
  EXPECT_FALSE(ship->Load(bytes(big)));
  EXPECT_FALSE(ship->Load({}));  // sinks: the reader sees the end
  reader.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(ship->sinking_.load());
  ship->Sink();  // a second sink does nothing
  EXPECT_TRUE(errors::Is(ship->Load(bytes("x")), ErrClosed()));
  std::array<uint8_t, 4> buf;
  EXPECT_FALSE(ship->UnloadTo(buf));
}

TEST(ShipBase, SinkWakesABlockedReader) {
  auto [ship, peer] = pairShip();
  cc::Signal done;
  // Written by the reader before it closes done and looked at only after the join, so it needs no
  // lock. It stays empty if the read succeeds, which fails the last check.
  Error readErr;
  std::thread reader([&, ship = ship] {
    std::array<uint8_t, 16> buf;
    auto n = ship->UnloadTo(buf);
    if (!n) readErr = n.error();
    done.Close();
  });
  EXPECT_FALSE(done.WaitFor(50ms));
  ship->Sink();
  EXPECT_TRUE(done.WaitFor(5s));
  reader.join();
  EXPECT_TRUE(errors::Is(readErr, ErrClosed()));
}

// A peer that stops reading: the load fails once its time-out passed
// (the bytes written so far stay written), and a sink wakes a writer
// waiting for room before that.
TEST(ShipBase, LoadToAPeerThatStopsReadingEndsAtItsTimeOut) {
  // Puts the process-wide time-out back however the test ends, so the 300 ms and the hour set
  // below do not reach other tests.
  struct Reset {
    ~Reset() { SetLoadTimeout({}); }
  } reset;
  EXPECT_EQ(LoadTimeout(), kDefaultLoadTimeout);
  SetLoadTimeout(300ms);
  EXPECT_EQ(LoadTimeout(), 300ms);
  std::string big(16 << 20, 'a');  // far more than the socket buffers take
  {
    // The peer is held but never read from. Closing it early would make the load fail for another
    // reason than the time-out.
    auto [ship, peer] = pairShip();
    auto start = std::chrono::steady_clock::now();
    Error err = ship->Load(bytes(big));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(errors::Is(err, ErrTimeout())) << err.Message();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }
  {
    // An hour keeps the time-out out of play, so only the sink can end this load within the waits
    // below.
    SetLoadTimeout(1h);
    auto [ship, peer] = pairShip();
    cc::Signal done;
    Error err;
    std::thread writer([&, ship = ship] {
      err = ship->Load(bytes(big));
      done.Close();
    });
    EXPECT_FALSE(done.WaitFor(100ms));
    ship->Sink();
    EXPECT_TRUE(done.WaitFor(5s));
    writer.join();
    EXPECT_TRUE(errors::Is(err, ErrClosed())) << err.Message();
  }
}

struct MaskingReset {
  // Masking is process-wide, so it is switched off again when the test leaves.
  ~MaskingReset() { SetMasking(false, {}); }
};

TEST(ShipBase, Masking) {
  MaskingReset reset;
  auto [ship, peer] = pairShip();
  IP a = ip4("192.0.2.1");
  NetAddr tcpAddr = NetAddr::TCP(a, 443);
  NetAddr unixAddr = NetAddr::Other("unix", "/run/x");
  EXPECT_EQ(ship->MaskIP(a), "192.0.2.1");
  EXPECT_EQ(ship->MaskAddress(tcpAddr), "192.0.2.1:443");

  SetMasking(true, {1, 2, 3});
  std::regex masked("^masked:[1-9A-HJ-NP-Za-km-z]{8}$");
  std::string m = ship->MaskIP(a);
  EXPECT_TRUE(std::regex_match(m, masked)) << m;
  EXPECT_EQ(ship->MaskIP(a), m);
  EXPECT_EQ(ship->MaskIP(ip4("192.0.2.1")), m);
  EXPECT_EQ(ship->MaskAddress(tcpAddr), m);  // the port is dropped
  EXPECT_EQ(ship->MaskIP(*IP::FromBytes(a.Bytes16())), m);  // mapped form
  EXPECT_NE(ship->MaskIP(ip4("192.0.2.2")), m);
  EXPECT_TRUE(std::regex_match(ship->MaskAddress(unixAddr), masked));
  EXPECT_EQ(ship->MaskAddress(unixAddr), ship->Mask(bytes("/run/x")));
  EXPECT_EQ(ship->Mask(a.Bytes()), m);

  SetMasking(true, {9});
  EXPECT_NE(ship->MaskIP(a), m);  // the masking bytes take part

  // Masking is still switched on here: a public ship shows its addresses in clear regardless.
  ship->MarkPublic();
  EXPECT_TRUE(ship->Public());
  EXPECT_EQ(ship->MaskIP(a), "192.0.2.1");
  EXPECT_EQ(ship->MaskAddress(tcpAddr), "192.0.2.1:443");
}

bool haveIPv6Loopback() {
  auto l = TCPListener::ListenOn(ip4("::1"), 0, 1);
  return l.has_value();
}

// A loopback listener whose accept queue is full, with the connections
// that fill it.
struct FullListener {
  std::shared_ptr<TCPListener> listener;
  std::vector<std::shared_ptr<Conn>> fillers;
  uint16_t port = 0;
};

// The backlog is 0, but the system may still queue a connection, so the loop dials until an
// attempt times out after 200 ms, the sign of a full queue. Accept is not called, so the queue
// stays full. If 32 dials succeed, the helper reports a failure.
FullListener fullListener() {
  FullListener f;
  auto l = TCPListener::ListenOn(ip4("127.0.0.1"), 0, 0);
  EXPECT_TRUE(l);
  f.listener = *l;
  f.port = f.listener->Addr().Port;
  for (int i = 0; i < 32; ++i) {
    auto c = DialTCP(Context(), ip4("127.0.0.1"), f.port, 200ms);
    if (!c) {
      EXPECT_NE(c.error().Message().find("i/o timeout"), std::string::npos) << c.error().Message();
      return f;
    }
    f.fillers.push_back(*c);
  }
  ADD_FAILURE() << "the accept queue never filled";
  return f;
}

TEST(TCP, DialTimesOutAtAFullListener) {
  FullListener f = fullListener();
  SetTCPDialTimeoutForTesting(150ms);
  hub::Transport t = tcpT(f.port);
  auto start = std::chrono::steady_clock::now();
  auto ship = launchTCPShip(Context(), t, ip4("127.0.0.1"));
  auto took = std::chrono::steady_clock::now() - start;
  // Zero brings the 30 s default back. This comes before the assertion, which would leave the test
  // on failure with the override still in force.
  SetTCPDialTimeoutForTesting(0ns);
  ASSERT_FALSE(ship);
  EXPECT_EQ(ship.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", f.port));
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 5s);
}

TEST(TCP, CancelledContextAbortsDial) {
  FullListener f = fullListener();
  hub::Transport t = tcpT(f.port);
  // The 30 s time-out is in force; the context ends the dial.
  auto [ctx, cancel] = cc::WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto ship = launchTCPShip(ctx, t, ip4("127.0.0.1"));
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions, because leaving the test with a joinable thread would end the
  // whole process.
  canceller.join();
  ASSERT_FALSE(ship);
  EXPECT_TRUE(errors::Is(ship.error(), cc::ErrCanceled())) << ship.error().Message();
  // Ten seconds is well under the 30 s time-out, so a dial that ignored the context would fail
  // here.
  EXPECT_LT(took, 10s);

  // Already ended: no dial at all.
  auto again = launchTCPShip(ctx, t, ip4("127.0.0.1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), cc::ErrCanceled()));
}

TEST(TCP, RefusedDialReportsItsCause) {
  // A port that was just free: nothing listens there.
  uint16_t port = 0;
  {
    // The inner scope lets go of the listener before the dial; only its port number is kept.
    auto l = TCPListener::ListenOn(ip4("127.0.0.1"), 0, 1);
    ASSERT_TRUE(l);
    port = (*l)->Addr().Port;
  }
  auto ship = launchTCPShip(Context(), tcpT(port),
                            ip4("127.0.0.1"));
  ASSERT_FALSE(ship);
  EXPECT_EQ(ship.error().Message(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", port));
}

// Runs Docking on a thread of its own.
struct DockingRun {
  std::shared_ptr<Pier> pier;
  // Shares its queue with the copy handed to the pier, so what the pier sends can be received
  // here.
  DockingRequests requests;
  cc::CancelableContext ctx = cc::WithCancel(Context());
  std::thread th;
  cc::Signal ended;

  // The thread starts in the constructor body, when all members exist, ended included although it
  // is declared after th, and when pier has been set for the thread to use.
  explicit DockingRun(size_t queue) : requests(queue) {
    auto p = establishTCPPier(tcpT(0), requests);
    EXPECT_TRUE(p) << p.error().Message();
    pier = *p;
    th = std::thread([this] {
      EXPECT_FALSE(pier->Docking(ctx.ctx));
      ended.Close();
    });
  }
  // Docking goes on until its context ends or the pier stops, so without the cancel the join could
  // wait for ever.
  ~DockingRun() {
    ctx.cancel();
    th.join();
    // A request left in the queue holds the pier, which holds the queue.
    while (requests.TryReceive().item) {
    }
  }
  // Asks the pier's address, since the transport it was built with says port 0.
  uint16_t Port() const { return pier->Addr().Port; }
};

TEST(TCP, ShipsDockAtAPierAndCarryData) {
  InitComponent();
  DockingRun run(4);
  std::vector<IP> targets = {ip4("127.0.0.1")};
  if (haveIPv6Loopback()) {
    targets.push_back(ip4("::1"));
  } else {
    std::cout << "IPv6 loopback unavailable: IPv6 case skipped\n";
  }
  for (const IP& target : targets) {
    SCOPED_TRACE(target.String());
    int want = target.Is4() ? 1380 : 1360;
    hub::Transport t = tcpT(run.Port());
    auto launched = GetBuilder("tcp")->LaunchShip(Context(), t, target);
    ASSERT_TRUE(launched) << launched.error().Message();
    auto req = run.requests.ReceiveFor(5s);
    ASSERT_TRUE(req);
    ASSERT_FALSE(req.item->Err);
    EXPECT_EQ(req.item->Pier, run.pier);
    std::shared_ptr<Ship> docked = req.item->Ship;
    ASSERT_TRUE(docked);

    EXPECT_TRUE((*launched)->IsMine());
    EXPECT_FALSE(docked->IsMine());
    EXPECT_FALSE((*launched)->IsSecure());
    EXPECT_FALSE(docked->IsSecure());
    // The launched ship derives its size from the dialled IP, the docked one from the remote
    // address of its connection; both must agree.
    EXPECT_EQ((*launched)->LoadSize(), want);
    EXPECT_EQ(docked->LoadSize(), want);
    EXPECT_EQ((*launched)->RemoteAddr().Port, run.Port());
    EXPECT_EQ((*launched)->String(),
              fmt::format("<Ship to {} using tcp:{}>", (*launched)->RemoteAddr().String(), run.Port()));
    // Port 0 comes from the pier's transport, which is passed on unchanged to its ships, and is
    // not the port the system chose.
    EXPECT_EQ(docked->String(),
              fmt::format("<Ship from {} using tcp:0>", docked->RemoteAddr().String()));

    ASSERT_FALSE((*launched)->Load(bytes("hello")));
    std::array<uint8_t, 16> buf;
    std::string got;
    // A stream may hand the five bytes over in pieces, so reads are collected until all have come.
    while (got.size() < 5) {
      auto n = docked->UnloadTo(buf);
      ASSERT_TRUE(n) << n.error().Message();
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "hello");
    (*launched)->Sink();
    EXPECT_TRUE(errors::Is(docked->UnloadTo(buf).error(), ErrEOF()));
  }
  EXPECT_EQ(run.pier->String(), "<Pier tcp:0>");
}

TEST(TCP, MaskedShipName) {
  // Declared before run and so destroyed after it, which keeps masking on while the pier docks.
  MaskingReset reset;
  SetMasking(true, {7});
  DockingRun run(1);
  auto ship = launchTCPShip(Context(), tcpT(run.Port()),
                            ip4("127.0.0.1"));
  ASSERT_TRUE(ship);
  std::string name = (*ship)->String();
  EXPECT_EQ(name, fmt::format("<Ship to {} using tcp:{}>", (*ship)->MaskIP(ip4("127.0.0.1")),
                              run.Port()));
  EXPECT_TRUE(name.starts_with("<Ship to masked:")) << name;
}

TEST(TCP, DockingEndsWithItsContextAndSinksTheWaitingShip) {
  auto run = std::make_unique<DockingRun>(1);
  hub::Transport t = tcpT(run->Port());
  auto first = launchTCPShip(Context(), t, ip4("127.0.0.1"));
  // Both dials succeed although the queue has room for one request, because the system completes a
  // connection before the pier accepts it.
  auto second = launchTCPShip(Context(), t, ip4("127.0.0.1"));
  ASSERT_TRUE(first && second);
  // The first fills the queue; the pier waits with the second.
  for (int i = 0; i < 500 && run->requests.Len() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(run->requests.Len(), 1u);
  EXPECT_FALSE(run->ended.WaitFor(30ms));
  run->ctx.cancel();
  EXPECT_TRUE(run->ended.WaitFor(5s));
  // The waiting ship was sunk: the second launched ship sees the end.
  std::array<uint8_t, 4> buf;
  auto r = (*second)->UnloadTo(buf);
  ASSERT_FALSE(r);
  // Abolishing closed the listener without a request for its failure.
  auto req = run->requests.TryReceive();
  // What is left is the first ship's request alone; the second ship never got into the queue.
  ASSERT_TRUE(req);
  EXPECT_TRUE(req.item->Ship);
  EXPECT_FALSE(run->requests.TryReceive());
  EXPECT_FALSE(launchTCPShip(Context(), t, ip4("127.0.0.1")));
  run.reset();
}

TEST(TCP, EndedPierInAQueueNobodyReadsIsFreed) {
  // Watches the pier without keeping it alive. The pier holds the queue and the queued request
  // holds the pier, a cycle that must come undone once docking has ended and the last outside
  // handle is gone.
  std::weak_ptr<Pier> weak;
  std::shared_ptr<Ship> launched;
  {
    DockingRequests requests(1);
    auto p = establishTCPPier(tcpT(0), requests);
    ASSERT_TRUE(p) << p.error().Message();
    weak = *p;
    auto ctx = cc::WithCancel(Context());
    std::thread th([pier = *p, ctx = ctx.ctx] { EXPECT_FALSE(pier->Docking(ctx)); });
    auto ship = launchTCPShip(Context(), tcpT((*p)->Addr().Port), ip4("127.0.0.1"));
    ASSERT_TRUE(ship);
    launched = *ship;
    for (int i = 0; i < 500 && requests.Len() == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(requests.Len(), 1u);
    ctx.cancel();
    th.join();
  }
  // The queue still holds its request with the pier, and nobody holds the
  // queue: both are gone (the context's callback may let go just after).
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(weak.expired());
  // The docked ship went with them.
  std::array<uint8_t, 4> buf;
  EXPECT_FALSE(launched->UnloadTo(buf));
}

TEST(TCP, AbolishEndsDockingWithoutARequest) {
  // With room for two requests, an empty queue at the end shows that none was sent, not that none
  // would fit.
  DockingRun run(2);
  EXPECT_FALSE(run.ended.WaitFor(20ms));
  run.pier->Abolish();
  run.pier->Abolish();
  EXPECT_TRUE(run.ended.WaitFor(5s));
  EXPECT_EQ(run.requests.Len(), 0u);
}

TEST(TCP, AcceptFailureIsReportedOnce) {
  DockingRequests requests(1);
  // Put together by hand, so that dockShip_ can fail at will while the listener is a real one
  // whose closing can be checked.
  auto pier = std::make_shared<PierBase>();
  auto l = TCPListener::ListenOn(ip4("127.0.0.1"), 0, 1);
  ASSERT_TRUE(l);
  pier->listener_ = *l;
  pier->dockingRequests_ = requests;
  int calls = 0;
  pier->dockShip_ = [&]() -> Result<std::shared_ptr<Ship>> {
    ++calls;
    return errors::Unexpected(errors::New("accept failed"));
  };
  // Runs on the test's own thread, so it has to return by itself after the failure. The failure
  // goes into the queue, while the returned error stays empty.
  EXPECT_FALSE(pier->Docking(Context()));
  EXPECT_EQ(calls, 1);
  auto req = requests.TryReceive();
  ASSERT_TRUE(req);
  EXPECT_EQ(req.item->Err.Message(), "accept failed");
  EXPECT_FALSE(req.item->Ship);
  EXPECT_FALSE(requests.TryReceive());
  // The listener is closed.
  EXPECT_TRUE(errors::Is(pier->listener_->Accept().error(), ErrClosed()));
}

TEST(TCP, EstablishPierFailsOnATakenPort) {
  // Held until the end of the test, which keeps the port taken while the pier tries to bind it.
  auto l = TCPListener::Listen(0);
  ASSERT_TRUE(l);
  auto p = establishTCPPier(tcpT((*l)->Addr().Port),
                            DockingRequests(1));
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("Address already in use"), std::string::npos)
      << p.error().Message();
}

}  // namespace
}  // namespace privnet::ships
