// The start handshake: the server's answers, its limits and time-outs, the
// client's first messages, hub verification, and the terminals the peer
// opens on a started crane.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/cabin/verification.hpp"
#include "privnet/docks/crane_start.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/crane_testutil_test.hpp"
#include "privnet/docks/hub_import.hpp"
#include "privnet/docks/testnode/bytes_op.hpp"
#include "privnet/docks/testnode/node.hpp"
#include "privnet/hub/msg.hpp"
#include "privnet/hub/testutil_test.hpp"

namespace privnet::docks {
namespace {

namespace cc = foundation::concurrency;
using namespace testing;  // NOLINT(google-build-using-namespace)
using terminal::testing::Bytes;
using terminal::testing::C;

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> controllerInit() {
  terminal::TerminalOpts o = terminal::DefaultCraneControllerOpts();
  auto c = o.Pack();
  EXPECT_TRUE(c.has_value());
  return c->CompileData().ToVector();
}

// One crane on one end of a socket pair, the raw peer on the other.
struct Side {
  std::shared_ptr<PairShip> ship;
  std::shared_ptr<Crane> crane;
  std::unique_ptr<RawPeer> peer;
  std::future<terminal::Error> started;

  terminal::Error Started() {
    if (started.wait_for(20s) != std::future_status::ready) {
      return terminal::ErrTimeout().With("crane did not end its start");
    }
    return started.get();
  }
  ~Side() {
    if (crane) crane->Stop(terminal::Error());
    if (started.valid()) started.wait();
  }
};

std::unique_ptr<Side> newSide(bool mine, bool secure, std::shared_ptr<crypto::TrustStore> identity,
                              std::shared_ptr<hub::Hub> connected = nullptr, bool isPublic = false,
                              bool start = true) {
  auto s = std::make_unique<Side>();
  Pair p = SocketPair();
  s->ship = std::make_shared<PairShip>(p.a, mine, secure, isPublic);
  s->peer = std::make_unique<RawPeer>(p.b);
  auto c = Crane::NewCrane(cc::Context::Background(), s->ship, std::move(connected),
                           std::move(identity), Deps());
  EXPECT_TRUE(c.has_value());
  s->crane = *c;
  if (start) {
    s->started = std::async(std::launch::async, [c = s->crane] { return c->Start(); });
  }
  return s;
}

// A frame for the crane: id|type and data, with its length in front.
std::vector<uint8_t> frame(uint32_t id, terminal::MsgType type, const std::vector<uint8_t>& data) {
  Container c = Container::New({Slice(std::vector<uint8_t>(data))});
  terminal::MakeMsg(c, id, type);
  return c.CompileData().ToVector();
}

class CraneStartTest : public hub::testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    craneModule();
    cabin::nodectl::Role r;
    r.publicHub = true;
    r.hubHasIPv4 = true;
    r.mainMapScope = hub::ScopeTest;
    role_.emplace(r);
    random_.emplace();
    testnode::HubOptions ho;
    ho.name = "server";
    ho.ip4 = "127.0.0.1";
    ho.transports = {"tcp:17"};
    auto id = testnode::NewHubIdentity(ho);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    identity_ = *id;
    cabin::nodectl::Role plain = r;
    plain.publicHub = false;
    cabin::nodectl::SetRole(plain);
  }
  void TearDown() override {
    SetHandshakeTimeoutsForTesting({}, {});
    SetMaxPeerTerminals(DefaultMaxPeerTerminals);
    EXPECT_TRUE(AllWorkersDone());
    random_.reset();
    role_.reset();
    StoreTest::TearDown();
  }

  std::optional<cabin::nodectl::ScopedRole> role_;
  std::optional<cabin::nodectl::ScopedRandom> random_;
  std::shared_ptr<cabin::Identity> identity_;
};

TEST_F(CraneStartTest, ServerAnswersRequestsInAnyOrderUntilTheEnd) {
  uint64_t started = CounterValue("wyr/cranes/total");
  auto s = newSide(false, false, identity_);
  EXPECT_TRUE(eventually([&] { return CounterValue("wyr/cranes/total") == started + 1; }));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Build information; bytes behind the type byte are ignored.
    s->peer->Send({CraneMsgTypeInfo, 0xaa});
    auto info = s->peer->Receive();
    ASSERT_TRUE(info.has_value());
    std::string text(info->begin(), info->end());
    EXPECT_EQ(text.rfind("J{\"Name\":", 0), 0u) << text;
    EXPECT_LT(text.find("\"BuildDate\""), text.find("\"BuildSource\""));

    // Hub info: the announcement, then the status, each as a block.
    s->peer->Send({CraneMsgTypeRequestHubInfo});
    auto hubInfo = s->peer->Receive();
    ASSERT_TRUE(hubInfo.has_value());
    Container blocks = Container::New({Slice(std::vector<uint8_t>(*hubInfo))});
    auto ann = blocks.GetNextBlock();
    auto status = blocks.GetNextBlock();
    ASSERT_TRUE(ann.has_value() && status.has_value());
    EXPECT_EQ(ann->ToVector(), *identity_->ExportAnnouncement());
    EXPECT_EQ(status->ToVector(), *identity_->ExportStatus());

    // Verification: the response proves the identity.
    auto req = cabin::CreateVerificationRequest(hubVerificationPurpose, "", "");
    ASSERT_TRUE(req.has_value());
    s->peer->Send(cat({CraneMsgTypeVerify}, req->request));
    auto response = s->peer->Receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_FALSE(req->pending.Verify(*response, *identity_->Hub));
  }
  // Unknown types are ignored.
  for (uint8_t t : {uint8_t(6), uint8_t(7), uint8_t(0x7f)}) s->peer->Send({t});
  EXPECT_TRUE(s->peer->Quiet(100ms));
  EXPECT_EQ(s->started.wait_for(0s), std::future_status::timeout);

  // The end message stops the crane as done.
  s->peer->Send({CraneMsgTypeEnd});
  terminal::Error err = s->Started();
  EXPECT_TRUE(err.Is(terminal::ErrStopping())) << err.Message();
  EXPECT_TRUE(s->crane->Stopped());
}

TEST_F(CraneStartTest, ServerWaitsAtMostTheMessageTimeout) {
  // Long enough for the first message to arrive in time on a loaded
  // machine.
  SetHandshakeTimeoutsForTesting(1s, 1s);
  auto s = newSide(false, false, identity_);
  s->peer->Send({CraneMsgTypeInfo});
  ASSERT_TRUE(s->peer->Receive().has_value());
  terminal::Error err = s->Started();
  EXPECT_TRUE(err.Is(terminal::ErrTimeout())) << err.Message();
  EXPECT_EQ(err.Message(), "timed out: waiting for crane init msg");
  EXPECT_TRUE(s->ship->Sunk());
}

// However often the client sends valid requests, the handshake ends at
// four message waits. The client sends again a fifth of a wait after each
// answer (within the cap on requests), so that a loaded machine does not
// make it miss a wait.
TEST_F(CraneStartTest, ServerEndsTheHandshakeAtItsOverallDeadline) {
  SetHandshakeTimeoutsForTesting(1s, 1s);
  auto s = newSide(false, false, identity_);
  auto start = std::chrono::steady_clock::now();
  int replies = 0;
  while (!s->ship->Sunk() && std::chrono::steady_clock::now() - start < 20s) {
    s->peer->Send({CraneMsgTypeInfo});
    if (s->peer->Receive(2s).has_value()) ++replies;
    std::this_thread::sleep_for(200ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  terminal::Error err = s->Started();
  EXPECT_TRUE(err.Is(terminal::ErrTimeout())) << err.Message();
  EXPECT_EQ(err.Message(), "timed out: crane handshake not done within 4s");
  EXPECT_GE(replies, 5);
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 10s);
}

TEST_F(CraneStartTest, ServerAnswersAtMostTheRequestCap) {
  auto s = newSide(false, false, identity_);
  for (int i = 0; i < maxHandshakeRequests + 5; ++i) s->peer->Send({CraneMsgTypeInfo});
  int replies = 0;
  while (s->peer->Receive(2s).has_value()) ++replies;
  EXPECT_EQ(replies, maxHandshakeRequests);
  terminal::Error err = s->Started();
  EXPECT_TRUE(err.Is(terminal::ErrIncorrectUsage())) << err.Message();
}

TEST_F(CraneStartTest, ServerStartRefusals) {
  auto req = cabin::CreateVerificationRequest(hubVerificationPurpose, "", "");
  ASSERT_TRUE(req.has_value());
  struct Case {
    std::string name;
    bool identity;
    bool secure;
    std::vector<uint8_t> msg;
    terminal::Error want;  // absent: the crane starts
    std::string text;
  };
  const Case cases[] = {
      {"hub info without identity", false, true, {CraneMsgTypeRequestHubInfo},
       terminal::ErrIncorrectUsage(), "cannot handle hub info request without designated identity"},
      {"verify without identity", false, true, cat({CraneMsgTypeVerify}, req->request),
       terminal::ErrIncorrectUsage(), "cannot handle verification request without designated identity"},
      {"encrypted start without identity", false, true, {CraneMsgTypeStartEncrypted, 1, 2},
       terminal::ErrIncorrectUsage(), "cannot start incoming crane without designated identity"},
      {"unencrypted start without identity", false, true,
       cat({CraneMsgTypeStartUnencrypted}, controllerInit()), terminal::Error(), ""},
      {"unencrypted start on an insecure ship", true, false,
       cat({CraneMsgTypeStartUnencrypted}, controllerInit()), terminal::ErrIncorrectUsage(),
       "cannot start unencrypted channel on an insecure ship"},
      {"encrypted start with a broken letter", true, false, {CraneMsgTypeStartEncrypted, 'J', '{'},
       terminal::ErrMalformedData(), "failed to unpack initial packet"},
      {"bad controller options", true, true, {CraneMsgTypeStartUnencrypted, 0x63, 0x43},
       terminal::ErrUnsupportedVersion(), "failed to start crane controller"},
      {"undecodable type", true, true, {0x80}, terminal::ErrMalformedData(),
       "failed to parse crane msg type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = newSide(false, c.secure, c.identity ? identity_ : nullptr);
    s->peer->Send(c.msg);
    terminal::Error err = s->Started();
    if (!c.want) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(s->crane->Controller());
      EXPECT_FALSE(s->crane->Stopped());
      continue;
    }
    EXPECT_TRUE(err.Is(c.want)) << err.Message();
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << err.Message();
    EXPECT_TRUE(s->crane->Stopped());
  }
}

TEST_F(CraneStartTest, UnencryptedStartIsRefusedOverTCP) {
  auto listener = ships::TCPListener::ListenOn(*hub::IP::Parse("127.0.0.1"), 0, 8);
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  auto dialed = ships::DialTCP(cc::Context::Background(), *hub::IP::Parse("127.0.0.1"),
                               (*listener)->Addr().Port, 5s);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.has_value());
  auto makeShip = [](std::shared_ptr<ships::Conn> conn, bool mine) {
    auto ship = std::make_shared<ships::TCPShip>();
    ship->conn_ = std::move(conn);
    ship->mine_ = mine;
    ship->initBase();
    return ship;
  };
  auto clientShip = makeShip(*dialed, true);
  auto serverShip = makeShip(*accepted, false);
  auto crane = Crane::NewCrane(cc::Context::Background(), serverShip, nullptr,
                               identity_, Deps());
  ASSERT_TRUE(crane.has_value());
  auto started = std::async(std::launch::async, [c = *crane] { return c->Start(); });
  auto msg = PackShipment(Container::New(
      {Slice(cat({CraneMsgTypeStartUnencrypted}, controllerInit()))}));
  ASSERT_TRUE(msg.has_value());
  ASSERT_FALSE(clientShip->Load(msg->span()));
  terminal::Error err = started.get();
  EXPECT_TRUE(err.Is(terminal::ErrIncorrectUsage())) << err.Message();
  // The server sank its ship: the client reads the end.
  uint8_t b[8];
  auto n = clientShip->UnloadTo(b);
  EXPECT_FALSE(n.has_value());
  clientShip->Sink();
}

TEST_F(CraneStartTest, ClientFirstMessages) {
  SetHandshakeTimeoutsForTesting(150ms, 150ms);
  // On a secure ship only the start message goes out.
  {
    auto s = newSide(true, true, nullptr);
    auto first = s->peer->Receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(Hex(*first), Hex(cat({CraneMsgTypeStartUnencrypted}, controllerInit())));
    EXPECT_FALSE(s->Started());
  }
  // Otherwise the client asks for hub info first: 01 02 on the wire.
  {
    auto s = newSide(true, false, nullptr, identity_->Hub, false, false);
    auto started = std::async(std::launch::async, [c = s->crane] { return c->Start(); });
    EXPECT_EQ(Hex(s->peer->ReadRaw(2)), "01 02");
    terminal::Error err = started.get();
    EXPECT_TRUE(err.Is(terminal::ErrTimeout())) << err.Message();
    EXPECT_EQ(err.Message(), "timed out: waiting for hub info");
  }
  // Without a connected hub there is nothing to encrypt to.
  {
    auto s = newSide(true, false, nullptr);
    terminal::Error err = s->Started();
    EXPECT_TRUE(err.Is(terminal::ErrIncorrectUsage())) << err.Message();
  }
}

TEST_F(CraneStartTest, EndMessageOnTheWire) {
  Pair p = SocketPair();
  auto ship = std::make_shared<PairShip>(p.a, true, false);
  auto c = Crane::NewCrane(cc::Context::Background(), ship, nullptr, nullptr, Deps());
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE((*c)->endInit());
  uint8_t b[4] = {};
  ASSERT_EQ(::read(p.b, b, sizeof b), 2);
  EXPECT_EQ(Hex(std::span<const uint8_t>(b, 2)), "01 00");
  (*c)->Stop(terminal::Error());
  ::close(p.b);
}

TEST_F(CraneStartTest, VerifyConnectedHub) {
  // Refused without sending anything: after an ID was allocated, on the
  // server, on a public ship.
  {
    auto s = newSide(true, false, nullptr, identity_->Hub, false, false);
    s->crane->getNextTerminalID();
    terminal::Error err = s->crane->VerifyConnectedHub();
    EXPECT_EQ(err.Message(),
              "incorrect usage: hub verification can only be executed in init phase by the client");
    EXPECT_TRUE(s->peer->Quiet(50ms));
  }
  {
    auto s = newSide(false, false, identity_, identity_->Hub, false, false);
    EXPECT_TRUE(s->crane->VerifyConnectedHub().Is(terminal::ErrIncorrectUsage()));
    EXPECT_TRUE(s->peer->Quiet(50ms));
  }
  {
    auto s = newSide(true, false, nullptr, identity_->Hub, true, false);
    EXPECT_TRUE(s->crane->VerifyConnectedHub().Is(terminal::ErrIncorrectUsage()));
    EXPECT_TRUE(s->peer->Quiet(50ms));
  }

  // Against the real server: verified, then the end message stops it.
  Pair p = SocketPair();
  auto clientShip = std::make_shared<PairShip>(p.a, true, false);
  auto serverShip = std::make_shared<PairShip>(p.b, false, false);
  auto client = Crane::NewCrane(cc::Context::Background(), clientShip, identity_->Hub, nullptr, Deps());
  auto server = Crane::NewCrane(cc::Context::Background(), serverShip, nullptr, identity_, Deps());
  ASSERT_TRUE(client.has_value() && server.has_value());
  auto started = std::async(std::launch::async, [c = *server] { return c->Start(); });
  ASSERT_FALSE(craneModule()->TryStartWorker(
      "crane unloader", [c = *client](const Context& ctx) { return c->RunUnloader(ctx); }));
  terminal::Error err = (*client)->VerifyConnectedHub();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE((*client)->endInit());
  EXPECT_TRUE(started.get().Is(terminal::ErrStopping()));
  (*client)->Stop(terminal::Error());

  // A started client is past the init phase.
  {
    auto s = newSide(true, true, nullptr);
    ASSERT_TRUE(s->peer->Receive().has_value());
    ASSERT_FALSE(s->Started());
    EXPECT_TRUE(s->crane->VerifyConnectedHub().Is(terminal::ErrIncorrectUsage()));
    EXPECT_TRUE(s->peer->Quiet(50ms));
  }

  // A server that is another hub fails the check.
  Pair q = SocketPair();
  auto other = testnode::NewHubIdentity({.name = "other", .ip4 = "127.0.0.1", .transports = {"tcp:17"}});
  ASSERT_TRUE(other.has_value());
  auto c2 = Crane::NewCrane(cc::Context::Background(), std::make_shared<PairShip>(q.a, true, false),
                            identity_->Hub, nullptr, Deps());
  auto s2 = Crane::NewCrane(cc::Context::Background(), std::make_shared<PairShip>(q.b, false, false),
                            nullptr, *other, Deps());
  ASSERT_TRUE(c2.has_value() && s2.has_value());
  auto started2 = std::async(std::launch::async, [c = *s2] { return c->Start(); });
  ASSERT_FALSE(craneModule()->TryStartWorker(
      "crane unloader", [c = *c2](const Context& ctx) { return c->RunUnloader(ctx); }));
  err = (*c2)->VerifyConnectedHub();
  EXPECT_TRUE(err.Is(terminal::ErrIntegrity())) << err.Message();
  (*c2)->Stop(terminal::Error());
  (void)started2.get();
}

TEST_F(CraneStartTest, TerminalsThePeerOpens) {
  SetMaxPeerTerminals(2);
  auto s = newSide(false, true, identity_);
  s->peer->Send(cat({CraneMsgTypeStartUnencrypted}, controllerInit()));
  ASSERT_FALSE(s->Started());
  std::shared_ptr<Crane> crane = s->crane;
  auto opts = terminal::DefaultCraneControllerOpts();
  auto good = opts.Pack();
  ASSERT_TRUE(good.has_value());
  const std::vector<uint8_t> goodInit = good->CompileData().ToVector();

  // Collects what the crane sends until want segments arrived.
  auto receive = [&](size_t want) {
    std::vector<Seg> got;
    while (got.size() < want) {
      auto sh = s->peer->Receive(2s);
      if (!sh) break;
      for (auto& sg : segments(*sh)) got.push_back(sg);
    }
    return got;
  };

  // Bad options: a stop carrying the error's ID for that terminal.
  s->peer->Send(frame(8, terminal::MsgTypeInit, Bytes("63 43")));
  auto got = receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 8u);
  EXPECT_EQ(got[0].type, terminal::MsgTypeStop);
  EXPECT_EQ(got[0].data, "5d");  // ErrUnsupportedVersion
  EXPECT_FALSE(crane->getTerminal(8).second);

  // Padding that leaves no room for a batch in one segment.
  terminal::TerminalOpts padded;
  padded.Padding = 20000;
  auto paddedInit = padded.Pack();
  ASSERT_TRUE(paddedInit.has_value());
  s->peer->Send(frame(8, terminal::MsgTypeInit, paddedInit->CompileData().ToVector()));
  got = receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 8u);
  EXPECT_EQ(got[0].type, terminal::MsgTypeStop);
  EXPECT_EQ(got[0].data, "0f");  // ErrInvalidOptions
  EXPECT_FALSE(crane->getTerminal(8).second);

  // A good init opens a crane terminal.
  s->peer->Send(frame(8, terminal::MsgTypeInit, goodInit));
  ASSERT_TRUE(eventually([&] { return crane->getTerminal(8).second; }));
  auto live = crane->getTerminal(8).first;
  EXPECT_TRUE(std::dynamic_pointer_cast<CraneTerminal>(live));

  // Refused and dropped: the ID in use, ID 0, an ID of our own class.
  auto controller = crane->getTerminal(0).first;
  s->peer->Send(frame(8, terminal::MsgTypeInit, goodInit));
  s->peer->Send(frame(0, terminal::MsgTypeInit, goodInit));
  s->peer->Send(frame(12, terminal::MsgTypeInit, goodInit));
  EXPECT_TRUE(s->peer->Quiet(100ms));
  EXPECT_EQ(crane->getTerminal(8).first, live);
  EXPECT_EQ(crane->getTerminal(0).first, controller);
  EXPECT_FALSE(crane->getTerminal(12).second);
  EXPECT_EQ(crane->terminalCount(), 2u);

  // The cap on open terminals: the third gets ErrTryAgainLater.
  s->peer->Send(frame(16, terminal::MsgTypeInit, goodInit));
  ASSERT_TRUE(eventually([&] { return crane->getTerminal(16).second; }));
  s->peer->Send(frame(24, terminal::MsgTypeInit, goodInit));
  got = receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 24u);
  EXPECT_EQ(got[0].type, terminal::MsgTypeStop);
  EXPECT_EQ(got[0].data, "72");

  // A grant on a terminal of a private crane authenticates it, once.
  uint64_t before = CounterValue("wyr/cranes/authenticated/total");
  auto ct = std::dynamic_pointer_cast<CraneTerminal>(live);
  ct->GrantPermission(terminal::MayConnect);
  ct->GrantPermission(terminal::MayExpand);
  EXPECT_TRUE(crane->Authenticated());
  EXPECT_EQ(CounterValue("wyr/cranes/authenticated/total"), before + 1);
  EXPECT_TRUE(ct->HasPermission(terminal::MayConnect | terminal::MayExpand));

  // Stopped by the peer with ErrStopping: ends without error and answers
  // with an empty stop. Stopped with another error: nothing goes back.
  s->peer->Send(frame(8, terminal::MsgTypeStop, Bytes("02")));
  got = receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 8u);
  EXPECT_EQ(got[0].type, terminal::MsgTypeStop);
  EXPECT_EQ(got[0].data, "");
  ASSERT_TRUE(eventually([&] { return !crane->getTerminal(8).second; }));
  s->peer->Send(frame(16, terminal::MsgTypeStop, Bytes("09")));
  ASSERT_TRUE(eventually([&] { return !crane->getTerminal(16).second; }));
  EXPECT_TRUE(s->peer->Quiet(100ms));

  // The peer ends the controller: the crane stops, sending nothing back.
  s->peer->Send(frame(0, terminal::MsgTypeStop, Bytes("02")));
  ASSERT_TRUE(eventually([&] { return crane->Stopped(); }));
  EXPECT_TRUE(crane->Ctx().Done().WaitFor(20s));
  EXPECT_EQ(crane->terminalCount(), 0u);
}

// A terminal the peer opened without flow control whose handler stops
// taking data: the crane's handler never waits for it. Its queue holds the
// mode's default size however small the peer asked for, then the next unit
// ends that terminal alone, while the peer's other terminal keeps working.
TEST_F(CraneStartTest, APeerTerminalThatStopsTakingDataEndsAlone) {
  auto s = newSide(false, true, identity_);
  s->peer->Send(cat({CraneMsgTypeStartUnencrypted}, controllerInit()));
  ASSERT_FALSE(s->Started());
  std::shared_ptr<Crane> crane = s->crane;
  auto initOf = [](uint32_t size) {
    terminal::TerminalOpts o;
    o.FlowControl = terminal::FlowControlNone;
    o.FlowControlSize = size;
    auto packed = o.Pack();
    EXPECT_TRUE(packed.has_value());
    return packed->CompileData().ToVector();
  };
  // A batch of one operation message, as a frame for a terminal.
  auto batch = [](uint32_t terminalID, uint32_t opID, terminal::MsgType type, Container data) {
    terminal::MakeMsg(data, opID, type);
    terminal::MakeMsg(data, terminalID, terminal::MsgTypeData);
    return data.CompileData().ToVector();
  };
  // n frames for a terminal, in shipments of a thousand.
  auto flood = [&](uint32_t terminalID, size_t n) {
    const std::vector<uint8_t> one = batch(terminalID, 8, terminal::MsgTypeData, C("01"));
    for (size_t done = 0; done < n;) {
      std::vector<uint8_t> all;
      for (size_t k = 0; k < 1000 && done < n; ++k, ++done) all = cat(std::move(all), one);
      s->peer->Send(all);
    }
  };
  // Segments the crane sends until one for id of type arrives.
  auto awaitFrom = [&](uint32_t id, terminal::MsgType type) -> std::optional<Seg> {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto sh = s->peer->Receive(2s);
      if (!sh) continue;
      for (auto& sg : segments(*sh)) {
        if (sg.id == id && sg.type == type) return sg;
      }
    }
    return std::nullopt;
  };

  cc::Signal entered, release;
  testnode::SetBytesObserverForTesting([&](const std::shared_ptr<testnode::BytesOp>& op) {
    op->HoldDeliveries(entered, release);
  });
  struct Unobserve {
    ~Unobserve() { testnode::SetBytesObserverForTesting(nullptr); }
  } unobserve;

  s->peer->Send(frame(8, terminal::MsgTypeInit, initOf(1)));
  s->peer->Send(frame(16, terminal::MsgTypeInit, initOf(100)));
  ASSERT_TRUE(eventually([&] { return crane->getTerminal(8).second && crane->getTerminal(16).second; }));
  // On terminal 8 an operation whose deliveries stall its handler.
  Container bytesInit;
  bytesInit.AppendAsBlock(Slice::Copy(std::string(testnode::BytesOpType)));
  bytesInit.AppendNumber(0);
  bytesInit.AppendNumber(1000000);
  bytesInit.AppendNumber(1000);
  s->peer->Send(batch(8, 8, terminal::MsgTypeInit, std::move(bytesInit)));
  s->peer->Send(batch(8, 8, terminal::MsgTypeData, C("01")));
  ASSERT_TRUE(entered.WaitFor(20s));

  // Its queue takes the default size, though the peer asked for one.
  flood(8, terminal::DefaultSize(terminal::FlowControlNone));
  // Terminal 16 counts three numbers from the peer and ends its operation:
  // the handler went past every unit for terminal 8.
  Container countInit;
  countInit.AppendAsBlock(Slice::Copy(std::string(terminal::CounterOpType)));
  countInit.Append(Slice::Copy(std::string(R"(J{"ServerCountTo":3})")));
  std::vector<uint8_t> counting = batch(16, 8, terminal::MsgTypeInit, std::move(countInit));
  for (uint64_t n = 1; n <= 3; ++n) {
    Container num;
    num.AppendNumber(n);
    counting = cat(std::move(counting), batch(16, 8, terminal::MsgTypeData, std::move(num)));
  }
  s->peer->Send(counting);
  ASSERT_TRUE(awaitFrom(16, terminal::MsgTypeData).has_value());
  EXPECT_TRUE(crane->getTerminal(8).second);

  // One more ends terminal 8 with ErrQueueOverflow, told to the peer.
  flood(8, 1);
  auto stop = awaitFrom(8, terminal::MsgTypeStop);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->data, "7a");
  EXPECT_TRUE(eventually([&] { return !crane->getTerminal(8).second; }));
  EXPECT_TRUE(crane->getTerminal(16).second);
  EXPECT_FALSE(crane->Stopped());
  release.Close();
}

TEST_F(CraneStartTest, LocalControllerStopReachesThePeer) {
  auto s = newSide(false, true, identity_);
  s->peer->Send(cat({CraneMsgTypeStartUnencrypted}, controllerInit()));
  ASSERT_FALSE(s->Started());
  s->crane->Stop(terminal::ErrInternalError().With("test"));
  std::vector<Seg> got;
  while (auto sh = s->peer->Receive(2s)) {
    for (auto& sg : segments(*sh)) got.push_back(sg);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 0u);
  EXPECT_EQ(got[0].type, terminal::MsgTypeStop);
  EXPECT_EQ(got[0].data, "08");
}

}  // namespace
}  // namespace privnet::docks
