// The crane: IDs, target sizes, the terminal map, Stop, and two cranes
// exchanging frames over a socket pair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "foundation/concurrency/context.hpp"
#include "privnet/docks/crane.hpp"
#include "privnet/docks/testutil_test.hpp"
#include "privnet/terminal/msg.hpp"
#include "privnet/terminal/testutil_test.hpp"

namespace privnet::docks {
namespace {

using foundation::container::Slice;
using terminal::testing::Hex;

// A connection to nothing: reads see the end of the stream.
class NoConn final : public ships::Conn {
 public:
  // Reports the end at once instead of blocking, so a crane over this connection can be built and
  // stopped without a peer.
  foundation::Result<size_t> Read(std::span<uint8_t>) override {
    return foundation::errors::Unexpected(ships::ErrEOF());
  }
  foundation::Result<size_t> Write(std::span<const uint8_t>, std::chrono::steady_clock::time_point) override {
    return foundation::errors::Unexpected(ships::ErrClosed());
  }
  void Close() override {}
  ships::NetAddr LocalAddr() const override { return {}; }
  ships::NetAddr RemoteAddr() const override { return {}; }
};

// A ship over one end of a socket pair (fd -1: over nothing), with a
// remote address given by the test.
class FdShip final : public ships::ShipBase {
 public:
  // The default load size of 1380 gives a target of 4113 bytes, which the socket pair tests rely
  // on. The flag mine decides two things the tests check: "to" or "from" in the crane's name, and
  // which terminal IDs the crane hands out.
  FdShip(int fd, bool mine, int loadSize = 1380, ships::NetAddr remote = {}) : remote_(std::move(remote)) {
    if (fd >= 0) {
      conn_ = std::make_shared<ships::FdConn>(fd);
    } else {
      conn_ = std::make_shared<NoConn>();
    }
    mine_ = mine;
    // A secure ship lets the crane send and accept plain shipments with no session set. That is
    // why tests over this ship can write and read shipment bytes by hand.
    secure_ = true;
    loadSize_ = loadSize;
  }
  // Sinks here and not only in the base, while sinks and the rest of this object still exist. This
  // adds one to the count, so a test has to read sinks while it still holds the ship.
  ~FdShip() override { Sink(); }
  ships::NetAddr RemoteAddr() const override { return remote_; }
  void Sink() override {
    // Counts calls, not effects. A second Sink from the crane would show up even if the base
    // ignored it.
    sinks.fetch_add(1);
    ShipBase::Sink();
  }
  std::atomic<int> sinks{0};

 private:
  ships::NetAddr remote_;
};

// Stands in for a terminal in a crane's map: it records what the crane delivers and why the crane
// ended it. Workers call it from their own threads, so its records are guarded by mu, and cv wakes
// a waiting test.
class FakeTerminal final : public terminal::TerminalInterface {
 public:
  FakeTerminal(uint32_t id, std::shared_ptr<Crane> crane = nullptr) : id_(id), crane_(std::move(crane)) {}
  // Acts once, like a terminal's abandon, then tells the crane it is gone.
  void Abandon(Error err) override {
    {
      // The lock covers just the record and is dropped before the call to the crane.
      // AbandonTerminal calls Abandon on a terminal it finds in its map, so the call can come back
      // here on the same thread. Holding mu would then deadlock, and the check for an earlier
      // abandon ends the recursion.
      std::lock_guard g(mu);
      if (!abandons.empty()) return;
      abandons.push_back(err);
    }
    cv.notify_all();
    // Without a crane, or once the crane is gone, the lock yields null and the terminal just keeps
    // its record.
    if (auto c = crane_.lock()) c->AbandonTerminal(id_, Error());
  }
  Context Ctx() const override { return foundation::concurrency::Context::Background(); }
  Error Deliver(Container c) override {
    std::lock_guard g(mu);
    // What arrives is the payload alone: the crane has already taken off the length and the ID, so
    // a frame made from "abc" is stored as "61 62 63".
    delivered.push_back(Hex(c));
    cv.notify_all();
    return {};
  }
  void Flush() override {}
  std::string FmtID() const override { return "x#" + std::to_string(id_); }
  uint32_t ID() const override { return id_; }

  // Waits for at least n units and returns false after ten seconds. More than n also passes, so
  // callers compare the whole list afterwards to catch duplicates.
  bool WaitDelivered(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return delivered.size() >= n; });
  }

  // Public so that tests can hold it while they read delivered or abandons with workers still
  // running.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> delivered;
  std::vector<Error> abandons;

 private:
  uint32_t id_;
  // Weak, because the crane's map owns the terminal. A shared pointer back would form a cycle and
  // keep both alive.
  std::weak_ptr<Crane> crane_;
};

// The test random source is put in place before the crane is made. A failure is reported with
// EXPECT, since ASSERT can't be used in a function that returns a value; the caller then gets
// null.
std::shared_ptr<Crane> newCrane(std::shared_ptr<ships::Ship> ship) {
  testing::UseTestRandomSource();
  auto c = Crane::NewCrane(foundation::concurrency::Context::Background(), std::move(ship), nullptr, nullptr, {});
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

TEST(Crane, TargetLoadSizeAndString) {
  // Each target is a whole number of loads less 27: 3 * 1380 - 27 = 4113, 3 * 1460 - 27 = 4353 and
  // 4096 - 27 = 4069. A load size of 0 gives the same target as 1460.
  struct Case {
    int loadSize;
    int target;
  } cases[] = {{1380, 4113}, {1460, 4353}, {4096, 4069}, {0, 4353}};
  for (const auto& c : cases) {
    auto crane = newCrane(std::make_shared<FdShip>(-1, true, c.loadSize));
    EXPECT_EQ(crane->TargetLoadSize(), c.target) << c.loadSize;
    EXPECT_TRUE(std::regex_match(crane->ID(), std::regex("^[0-9a-f]{6}$"))) << crane->ID();
  }
  auto remote = ships::NetAddr::TCP(*ships::IP::Parse("1.2.3.4"), 17);
  auto to = newCrane(std::make_shared<FdShip>(-1, true, 0, remote));
  EXPECT_EQ(to->String(), "crane " + to->ID() + " to 1.2.3.4:17");
  auto from = newCrane(std::make_shared<FdShip>(-1, false, 0, remote));
  EXPECT_EQ(from->String(), "crane " + from->ID() + " from 1.2.3.4:17");
  // The remote address is left at its default here, so the name ends after the ID, with neither
  // direction nor address.
  auto none = newCrane(std::make_shared<FdShip>(-1, false));
  EXPECT_EQ(none->String(), "crane " + none->ID());
  // The ship masks the address.
  ships::SetMasking(true, {1, 2, 3});
  auto ship = std::make_shared<FdShip>(-1, true, 0, remote);
  auto maskedCrane = newCrane(ship);
  // The name is built while masking is on. The expected text has no port, so a masked name must
  // drop the 17 as well.
  std::string masked = maskedCrane->String();
  std::string want = "crane " + maskedCrane->ID() + " to " + ship->MaskIP(remote.ip);
  // Masking is shared by the whole process, so it is switched off again before the checks, and
  // later tests see plain addresses.
  ships::SetMasking(false, {});
  EXPECT_EQ(masked, want);
  EXPECT_EQ(masked.rfind("crane " + maskedCrane->ID() + " to masked:", 0), 0u) << masked;
}

TEST(Crane, TerminalIDs) {
  auto client = newCrane(std::make_shared<FdShip>(-1, true));
  auto server = newCrane(std::make_shared<FdShip>(-1, false));
  // The side that launched starts at 8 and goes up in steps of 8, while the other side starts at
  // 12, which is not a multiple of 8. The low bits stay free for the message type, which shares a
  // varint with the ID: 8 with the data type is 0x0a.
  EXPECT_EQ(client->getNextTerminalID(), 8u);
  EXPECT_EQ(server->getNextTerminalID(), 12u);
  client->setTerminal(std::make_shared<FakeTerminal>(24));
  EXPECT_EQ(client->getNextTerminalID(), 16u);
  EXPECT_EQ(client->getNextTerminalID(), 32u);  // 24 is taken
  EXPECT_EQ(client->terminalCount(), 1u);
  EXPECT_TRUE(client->getTerminal(24).second);
  EXPECT_TRUE(client->deleteTerminal(24).second);
  // A second delete finds nothing and says so in the second field, so a caller can tell whether it
  // was the one that removed the terminal.
  EXPECT_FALSE(client->deleteTerminal(24).second);
  EXPECT_EQ(client->allTerms().size(), 0u);
}

TEST(Crane, StopActsOnce) {
  auto ship = std::make_shared<FdShip>(-1, true);
  auto crane = newCrane(ship);
  // A crane is listed under its ID from its creation on, and Stop must take it off the list.
  EXPECT_EQ(getAllCranes().count(crane->ID()), 1u);
  auto term = std::make_shared<FakeTerminal>(8, crane);
  auto controller = std::make_shared<FakeTerminal>(0, crane);
  crane->setTerminal(term);
  crane->setTerminal(controller);
  std::vector<std::thread> ts;
  // Four callers race, and both terminals call back into the crane while it stops. The counts
  // below must still be one each, whichever caller wins.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { crane->Stop(terminal::ErrStopping()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ship->sinks.load(), 1);
  EXPECT_EQ(getAllCranes().count(crane->ID()), 0u);
  // Read without the lock, which is fine here because all stopping threads have been joined.
  EXPECT_EQ(term->abandons.size(), 1u);
  EXPECT_EQ(controller->abandons.size(), 1u);
  EXPECT_EQ(crane->terminalCount(), 0u);
  EXPECT_TRUE(crane->Stopped());
  EXPECT_TRUE(crane->Ctx().Err());
  // Nothing is queued once the crane ended.
  EXPECT_TRUE(crane->submitTerminalMsg(Container(), false).Is(terminal::ErrCanceled()));
  EXPECT_TRUE(crane->submitImportantTerminalMsg(Container(), false).Is(terminal::ErrCanceled()));
}

TEST(Crane, AbandonTerminalByPeerEndsWithoutError) {
  auto crane = newCrane(std::make_shared<FdShip>(-1, true));
  auto term = std::make_shared<FakeTerminal>(8);
  crane->setTerminal(term);
  // The peer's own "stopping" is a normal end, so the terminal is handed an empty error. This
  // terminal knows no crane and can't report back, so the empty map below shows that the crane
  // removed it by itself.
  crane->AbandonTerminal(8, terminal::ErrStopping().AsExternal());
  ASSERT_EQ(term->abandons.size(), 1u);
  EXPECT_FALSE(term->abandons[0]);
  EXPECT_EQ(crane->terminalCount(), 0u);
  // A marked-stopping crane retires once only the controller is left.
  crane->setTerminal(std::make_shared<FakeTerminal>(0, crane));
  crane->MarkStopping();
  // Terminal 8 has already left the map, so there is nothing to end. The call must still notice
  // that just the controller, ID 0, is left and stop the crane.
  crane->AbandonTerminal(8, Error());
  EXPECT_TRUE(crane->Stopped());
}

// Two connected cranes and their worker threads. Creation and Start are separate so that a test
// can set sessions, options and terminals before any frame moves.
struct Pair {
  std::shared_ptr<ships::Ship> shipA, shipB;
  std::shared_ptr<Crane> a, b;
  std::vector<std::thread> threads;
  Pair(std::shared_ptr<ships::Ship> launched, std::shared_ptr<ships::Ship> docked)
      : shipA(std::move(launched)), shipB(std::move(docked)) {
    a = newCrane(shipA);
    b = newCrane(shipB);
  }
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    shipA = std::make_shared<FdShip>(fds[0], true);
    shipB = std::make_shared<FdShip>(fds[1], false);
    a = newCrane(shipA);
    b = newCrane(shipB);
  }
  void Start() {
    for (auto& c : {a, b}) {
      // Each thread holds its own shared pointer to the crane, so the crane outlives its workers.
      threads.emplace_back([c] { (void)c->RunUnloader(c->Ctx()); });
      threads.emplace_back([c] { (void)c->RunHandler(c->Ctx()); });
      threads.emplace_back([c] { (void)c->RunLoader(c->Ctx()); });
    }
  }
  ~Pair() {
    // Both cranes are stopped before any join, because workers wait on the stream or the queue
    // until their crane ends. This also runs when an ASSERT leaves the test early; a thread
    // destroyed unjoined would end the process.
    a->Stop(Error());
    b->Stop(Error());
    for (auto& t : threads) t.join();
  }
};

// Puts the length and the ID with its type in front of a copy of data. "abc" for ID 8 as data
// becomes 04 0a 61 62 63, where 04 counts the ID byte and the three letters.
Container frame(std::string_view data, uint32_t id, terminal::MsgType t) {
  Container c = Container::New({Slice::Copy(data)});
  terminal::MakeMsg(c, id, t);
  return c;
}

TEST(Crane, ExchangeOverSocketPair) {
  Pair p;
  auto recv = std::make_shared<FakeTerminal>(8, p.b);
  p.b->setTerminal(recv);
  terminal::TerminalOpts opts;
  opts.Padding = 8;
  p.a->SetOpts(opts);
  p.Start();
  // Small frames, and large ones that span shipments.
  std::string big(10000, 'x');
  ASSERT_FALSE(p.a->submitTerminalMsg(frame("abc", 8, terminal::MsgTypeData), false));
  // At a target of 4113 bytes, 10000 bytes need at least three shipments, which the receiver has
  // to join again.
  ASSERT_FALSE(p.a->submitTerminalMsg(frame(big, 8, terminal::MsgTypeData), false));
  ASSERT_FALSE(p.a->submitImportantTerminalMsg(frame("d", 8, terminal::MsgTypeData), false));
  ASSERT_TRUE(recv->WaitDelivered(3));
  // The important message may overtake the others; each arrives once, intact.
  std::lock_guard g(recv->mu);
  // The guard is declared after p, so it is released before p's destructor stops the cranes. Stop
  // abandons recv, which takes the same mutex.
  std::vector<std::string> got = recv->delivered;
  std::vector<std::string> want = {"61 62 63", Hex(Container::New({Slice::Copy(std::string_view(big))})), "64"};
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want);
}

TEST(Crane, ExchangeOverLoopbackTCPSealed) {
  auto ships = testing::DockOverLoopback();
  ASSERT_TRUE(ships) << ships.error().Message();
  auto sessions = testing::NewW1Sessions();
  ASSERT_TRUE(sessions) << sessions.error().Message();
  Pair p(ships->launched, ships->docked);
  // This ship gives no protection of its own, so the shipments are sealed with the sessions set
  // below. They are set before Start, so no worker ever runs without one.
  EXPECT_FALSE(p.shipA->IsSecure());
  EXPECT_EQ(p.a->TargetLoadSize(), 4113);
  p.a->SetSession(std::move(sessions->client));
  p.b->SetSession(std::move(sessions->server));
  terminal::TerminalOpts opts;
  opts.Padding = 16;
  p.a->SetOpts(opts);
  p.b->SetOpts(opts);
  // A frame carries the ID under which the receiver knows the terminal: A sends to 8 in B's map, B
  // sends to 12 in A's.
  auto atB = std::make_shared<FakeTerminal>(8, p.b);
  auto atA = std::make_shared<FakeTerminal>(12, p.a);
  p.b->setTerminal(atB);
  p.a->setTerminal(atA);
  p.Start();

  // Both ways at once, small frames and frames spanning shipments, in order.
  const int n = 200;
  std::vector<std::string> wantB, wantA;
  std::thread sendA([&] {
    for (int i = 0; i < n; ++i) {
      // Lengths run from 1 up to below 9000 and then wrap: i = 92 gives 8925 bytes and i = 93
      // gives 22. Tiny frames therefore follow ones that fill more than two shipments.
      std::string d(static_cast<size_t>(i * 97 % 9000 + 1), static_cast<char>('a' + i % 26));
      ASSERT_FALSE(p.a->submitTerminalMsg(frame(d, 8, terminal::MsgTypeData), false));
    }
  });
  for (int i = 0; i < n; ++i) {
    // At most 3000 bytes, below the target, so a frame in this direction spans shipments just when
    // it starts near the end of one.
    std::string d(static_cast<size_t>(i * 31 % 3000 + 1), static_cast<char>('A' + i % 26));
    ASSERT_FALSE(p.b->submitTerminalMsg(frame(d, 12, terminal::MsgTypeData), false));
    wantA.push_back(Hex(Container::New({Slice::Copy(std::string_view(d))})));
  }
  sendA.join();
  for (int i = 0; i < n; ++i) {
    // Must use the same formula as the sending thread. The list is built here, after the join, so
    // the two threads share nothing.
    std::string d(static_cast<size_t>(i * 97 % 9000 + 1), static_cast<char>('a' + i % 26));
    wantB.push_back(Hex(Container::New({Slice::Copy(std::string_view(d))})));
  }
  ASSERT_TRUE(atB->WaitDelivered(n));
  ASSERT_TRUE(atA->WaitDelivered(n));
  {
    std::lock_guard g(atB->mu);
    EXPECT_TRUE(atB->delivered == wantB);
  }
  std::lock_guard g(atA->mu);
  EXPECT_TRUE(atA->delivered == wantA);
  EXPECT_FALSE(p.a->Stopped());
  EXPECT_FALSE(p.b->Stopped());
}

TEST(Crane, SealedShipmentFromTheWrongSessionStopsTheCrane) {
  auto ships = testing::DockOverLoopback();
  ASSERT_TRUE(ships) << ships.error().Message();
  auto ours = testing::NewW1Sessions();
  auto other = testing::NewW1Sessions();
  ASSERT_TRUE(ours && other);
  Pair p(ships->launched, ships->docked);
  // The client half comes from one pair and the server half from another, so B can't open what A
  // seals.
  p.a->SetSession(std::move(other->client));
  p.b->SetSession(std::move(ours->server));
  auto controller = std::make_shared<FakeTerminal>(0, p.b);
  p.b->setTerminal(controller);
  p.Start();
  // Submitting still succeeds, since it just queues the frame. The failure appears at B, whose
  // controller is told the reason.
  ASSERT_FALSE(p.a->submitTerminalMsg(frame("abc", 8, terminal::MsgTypeData), false));
  std::unique_lock l(controller->mu);
  ASSERT_TRUE(controller->cv.wait_for(l, std::chrono::seconds(10), [&] { return !controller->abandons.empty(); }));
  EXPECT_TRUE(controller->abandons[0].Is(terminal::ErrIntegrity())) << controller->abandons[0].Message();
}

TEST(Crane, EndOfStreamStopsTheCrane) {
  // An empty stream ends between shipments, a normal stop. "05 04 0a" announces 5 bytes but brings
  // 2. "00 00" starts with a length of 0, and "80 80 01" is a three-byte varint for 16384; both
  // are refused as malformed.
  struct Case {
    std::string bytes;
    const terminal::Error& want;
  } cases[] = {
      {"", terminal::ErrStopping()},
      {"05 04 0a", terminal::ErrInternalError()},
      {"00 00", terminal::ErrMalformedData()},
      {"80 80 01", terminal::ErrMalformedData()},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto ship = std::make_shared<FdShip>(fds[0], true);
    auto crane = newCrane(ship);
    auto controller = std::make_shared<FakeTerminal>(0, crane);
    crane->setTerminal(controller);
    auto bytes = terminal::testing::Bytes(c.bytes);
    // The bytes wait in the socket buffer before the unloader starts. Closing the write side then
    // makes the end of the stream follow them.
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fds[1], SHUT_WR);
    (void)crane->RunUnloader(crane->Ctx());  // returns: never spins on the end of the stream
    EXPECT_TRUE(crane->Stopped());
    ASSERT_EQ(controller->abandons.size(), 1u) << c.bytes;
    EXPECT_TRUE(controller->abandons[0].Is(c.want)) << c.bytes << ": " << controller->abandons[0].Message();
    ::close(fds[1]);
  }
}

// Frames queued faster than they are sent leave in shared writes, yet the
// stream is the same: shipments cut at the target size, the last one when
// the queue ran dry, the frames in order.
TEST(Crane, ShipmentsWrittenTogetherKeepTheirCut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto ship = std::make_shared<FdShip>(fds[0], true);
  auto crane = newCrane(ship);
  const size_t target = static_cast<size_t>(crane->TargetLoadSize());
  // Takes a copy of the container and flattens it, so the frame itself can still be submitted
  // afterwards.
  auto bytes = [](Container c) {
    auto d = c.CompileData();
    return std::string(reinterpret_cast<const char*>(d.span().data()), d.span().size());
  };
  // Everything is queued before the loader starts.
  std::string want;
  // The payloads add up to 115065 bytes, and 3 bytes of length and ID per frame make 115335. Cut
  // at 4113, that is 28 full shipments and a last one of 171 bytes.
  for (int i = 0; i < 90; ++i) {
    std::string d(static_cast<size_t>(700 + i * 13), static_cast<char>('a' + i % 26));
    Container f = frame(d, 8, terminal::MsgTypeData);
    // Has to come before the move below, which gives the frame away.
    want += bytes(f);
    ASSERT_FALSE(crane->submitTerminalMsg(std::move(f), false));
  }
  std::thread loader([&] { (void)crane->RunLoader(crane->Ctx()); });
  auto read = [&](std::span<uint8_t> b) -> foundation::Result<size_t> {
    ssize_t n = ::read(fds[1], b.data(), b.size());
    if (n < 0) return foundation::errors::Unexpected(foundation::errors::New("read failed"));
    return static_cast<size_t>(n);
  };
  std::string got;
  std::vector<size_t> lengths;
  while (got.size() < want.size()) {
    auto content = ReadShipment(read, [](size_t) {});
    ASSERT_TRUE(content) << content.error().Message();
    lengths.push_back(content->Length());
    got += bytes(*content);
  }
  // The loader would otherwise wait for more frames, and the join would never return.
  crane->Stop(Error());
  loader.join();
  ::close(fds[1]);
  EXPECT_TRUE(got == want);
  // Makes sure that the check of the cuts below has enough shipments to look at.
  ASSERT_GE(lengths.size(), 10u);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], target) << i;
  EXPECT_LE(lengths.back(), target);
}

// Shipments read together are handed over together and delivered in order;
// the broken one after them stops the crane.
TEST(Crane, ShipmentsReadTogetherAreDeliveredInOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto crane = newCrane(std::make_shared<FdShip>(fds[0], true));
  auto term = std::make_shared<FakeTerminal>(8, crane);
  auto controller = std::make_shared<FakeTerminal>(0, crane);
  crane->setTerminal(term);
  crane->setTerminal(controller);
  // The third frame spans two shipments; the last shipment is cut short.
  auto bytes = terminal::testing::Bytes("05 04 0a 61 62 63  05 04 0a 64 65 66  02 04 0a  03 67 68 69  05 04 0a");
  // One write puts all shipments in the buffer before the unloader starts, so it can read them
  // together.
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::thread handler([&] { (void)crane->RunHandler(crane->Ctx()); });
  std::thread unloader([&] { (void)crane->RunUnloader(crane->Ctx()); });
  // The stream is kept open until the third frame is delivered, so the crane can't stop before
  // that. EXPECT rather than ASSERT, because both threads still have to be joined.
  EXPECT_TRUE(term->WaitDelivered(3));
  ::shutdown(fds[1], SHUT_WR);
  // The unloader meets the end inside the last shipment, which promised 5 bytes and brought 2, and
  // stops the crane. That in turn lets the handler return, so no call to Stop is needed.
  unloader.join();
  handler.join();
  {
    std::lock_guard g(term->mu);
    EXPECT_EQ(term->delivered, (std::vector<std::string>{"61 62 63", "64 65 66", "67 68 69"}));
  }
  ASSERT_EQ(controller->abandons.size(), 1u);
  EXPECT_TRUE(controller->abandons[0].Is(terminal::ErrInternalError())) << controller->abandons[0].Message();
  ::close(fds[1]);
}

}  // namespace
}  // namespace privnet::docks
