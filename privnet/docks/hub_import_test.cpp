// Importing hub info: the results and flags, what is stored, and the IP
// checks a public hub runs against piers on loopback.
#include <future>

#include <gtest/gtest.h>

#include "foundation/config/values.hpp"
#include "foundation/database/interface.hpp"
#include "privnet/cabin/publichub.hpp"
#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/docks/crane_start.hpp"
#include "privnet/docks/crane_testutil_test.hpp"
#include "privnet/docks/hub_import.hpp"
#include "privnet/docks/testnode/node.hpp"
#include "privnet/hub/testutil_test.hpp"

namespace privnet::docks {
namespace {

namespace cc = foundation::concurrency;
using namespace testing;  // NOLINT(google-build-using-namespace)

// The peer hubs are imported into their own map; the store's main map
// holds the identities' own records.
constexpr std::string_view kMap = "peers";

struct PeerHub {
  std::shared_ptr<cabin::Identity> identity;
  std::vector<uint8_t> announcement, status;
};

class HubImportTest : public hub::testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    craneModule();
    ships::InitComponent();
    role_.emplace(cabin::nodectl::Role{.mainMapScope = hub::ScopeTest});
    random_.emplace();
    clock_.emplace(std::chrono::time_point_cast<std::chrono::seconds>(hub::Clock::now()));
  }
  void TearDown() override {
    SetHandshakeTimeoutsForTesting({}, {});
    piers_.clear();
    EXPECT_TRUE(AllWorkersDone());
    clock_.reset();
    random_.reset();
    role_.reset();
    StoreTest::TearDown();
  }

  // This node's role for the import.
  void role(bool isPublic, bool v4, bool v6) {
    cabin::nodectl::SetRole({.publicHub = isPublic, .hubHasIPv4 = v4, .hubHasIPv6 = v6,
                             .mainMapScope = hub::ScopeTest});
  }

  // A pier on ip that answers for the hub set later with serve().
  testnode::DockingPier* pier(const char* ip) {
    auto p = testnode::DockingPier::Listen(*hub::IP::Parse(ip), 0, nullptr, Deps());
    if (!p) return nullptr;
    piers_.push_back(std::move(*p));
    return piers_.back().get();
  }

  // A hub announcing 127.0.0.1 and ::1 with "tcp:<port>".
  PeerHub newHub(const std::string& name, uint16_t port) {
    auto saved = cabin::nodectl::CurrentRole();
    role(true, true, true);
    testnode::HubOptions ho;
    ho.name = name;
    ho.ip4 = "127.0.0.1";
    ho.ip6 = "::1";
    ho.transports = {"tcp:" + std::to_string(port)};
    auto id = testnode::NewHubIdentity(ho);
    cabin::nodectl::SetRole(saved);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return exported(*id);
  }
  PeerHub exported(std::shared_ptr<cabin::Identity> id) {
    PeerHub h{id, {}, {}};
    auto a = id->ExportAnnouncement();
    auto s = id->ExportStatus();
    EXPECT_TRUE(a.has_value() && s.has_value());
    h.announcement = *a;
    h.status = *s;
    return h;
  }
  // The hub re-issues its announcement an hour later.
  void reissue(PeerHub& h) {
    auto saved = cabin::nodectl::CurrentRole();
    role(true, true, true);
    clock_->Step(std::chrono::hours(1));
    auto info = h.identity->Hub->GetInfo();
    ASSERT_FALSE(foundation::config::SetConfigOption(
        cabin::publicCfgOptionNameKey, foundation::config::Value(info->Name + "+")));
    auto changed = h.identity->MaintainAnnouncement(false);
    cabin::nodectl::SetRole(saved);
    ASSERT_TRUE(changed.has_value()) << changed.error().Message();
    ASSERT_TRUE(*changed);
    h = exported(h.identity);
  }

  bool stored(const std::string& key) {
    return foundation::database::NewInterface()->Get(key).has_value();
  }

  ImportResult import(const PeerHub& h, std::string_view id = "", bool withAnnouncement = true) {
    return ImportAndVerifyHubInfo(cc::Context::Background(), id,
                                  withAnnouncement ? h.announcement : std::vector<uint8_t>{}, kMap,
                                  h.status, hub::ScopeTest);
  }

  std::optional<cabin::nodectl::ScopedRole> role_;
  std::optional<cabin::nodectl::ScopedRandom> random_;
  std::optional<cabin::nodectl::ScopedClock> clock_;
  std::vector<std::unique_ptr<testnode::DockingPier>> piers_;
};

TEST_F(HubImportTest, ResultsFlagsAndStorage) {
  PeerHub b = newHub("b", 9);

  // Nothing given.
  ImportResult r = ImportAndVerifyHubInfo(cc::Context::Background(), "", {}, kMap, {}, hub::ScopeTest);
  EXPECT_FALSE(r.hub);
  EXPECT_EQ(r.err.Message(), "internal error: no announcement or status supplied");

  // A status of a hub the store does not know gives no hub.
  r = import(b, "", false);
  EXPECT_FALSE(r.hub);
  EXPECT_TRUE(r.err.Is(terminal::ErrInternalError()));
  EXPECT_NE(r.err.Message().find("failed to apply status"), std::string::npos) << r.err.Message();
  EXPECT_FALSE(stored(hub::MakeHubDBKey(kMap, b.identity->ID)));

  // Another hub than expected.
  r = import(b, "ZwOtherHub");
  EXPECT_FALSE(r.hub);
  EXPECT_EQ(r.err.Message(), "internal error: hub mismatch");

  // Not a public hub: imported and stored, no address checked.
  role(false, true, true);
  r = import(b, b.identity->ID);
  ASSERT_TRUE(r.hub) << r.err.Message();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.hub->Verified());
  EXPECT_FALSE(r.hub->InvalidInfo);
  EXPECT_TRUE(hub::GetHub(kMap, b.identity->ID).has_value());
  EXPECT_TRUE(stored(hub::MakeHubMsgDBKey(kMap, "announcement", b.identity->ID)));
  EXPECT_TRUE(stored(hub::MakeHubMsgDBKey(kMap, "status", b.identity->ID)));

  // Unchanged data: neither stored nor checked again, even on a public hub
  // whose check would fail (nothing listens on port 9).
  role(true, true, true);
  size_t records = mem_->Size();
  r = import(b, b.identity->ID);
  ASSERT_TRUE(r.hub);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(r.changed);
  EXPECT_FALSE(r.hub->Verified());
  EXPECT_EQ(mem_->Size(), records);

  // A public hub without networks set refuses a changed hub.
  role(true, false, false);
  PeerHub c = newHub("c", 9);
  r = import(c, c.identity->ID);
  EXPECT_FALSE(r.hub);
  EXPECT_EQ(r.err.Message(), "internal error: no hub networks set");
  EXPECT_FALSE(hub::GetHub(kMap, c.identity->ID).has_value());
}

TEST_F(HubImportTest, IPv4FailingAndIPv6PassingMarksTheHubInvalid) {
  testnode::DockingPier* p6 = pier("::1");
  if (p6 == nullptr) GTEST_SKIP() << "::1 cannot be bound here";
  PeerHub b = newHub("b", p6->Port());
  p6->SetIdentity(b.identity);
  role(false, true, true);
  ASSERT_TRUE(import(b, b.identity->ID).hub);

  // Nothing listens on 127.0.0.1 at that port.
  role(true, true, true);
  reissue(b);
  ImportResult r = import(b, b.identity->ID);
  ASSERT_TRUE(r.hub) << "a known hub is kept";
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.err.Is(terminal::ErrIntegrity())) << r.err.Message();
  EXPECT_NE(r.err.Message().find("failed to verify IPv4 address 127.0.0.1 of"), std::string::npos)
      << r.err.Message();
  EXPECT_TRUE(r.hub->InvalidInfo);
  EXPECT_FALSE(r.hub->Verified());
  // The IPv6 check reached the hub and verified it there.
  EXPECT_EQ(p6->Cranes().size(), 1u);
}

TEST_F(HubImportTest, PublicHubVerifiesItsPeerOnLoopback) {
  testnode::DockingPier* p4 = pier("127.0.0.1");
  ASSERT_NE(p4, nullptr);
  PeerHub b = newHub("b", p4->Port());
  p4->SetIdentity(b.identity);

  role(true, true, false);
  ImportResult r = import(b, b.identity->ID);
  ASSERT_TRUE(r.hub) << r.err.Message();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.hub->Verified());
  EXPECT_FALSE(r.hub->InvalidInfo);
  auto stored = hub::GetHub(kMap, b.identity->ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE((*stored)->Verified());
  ASSERT_TRUE(eventually([&] { return p4->Cranes().size() == 1 && p4->Cranes()[0]->Stopped(); }));

  // A hub that answers for another identity fails the check.
  PeerHub impostor = newHub("impostor", p4->Port());
  r = import(impostor, impostor.identity->ID);
  EXPECT_FALSE(r.hub);
  EXPECT_TRUE(r.err.Is(terminal::ErrIntegrity())) << r.err.Message();
}

TEST_F(HubImportTest, OneSlowCheckDoesNotHoldUpOtherImports) {
  SetHandshakeTimeoutsForTesting(std::chrono::seconds(5), std::chrono::seconds(3));
  // A listener that never answers: the check waits for its reply.
  auto silent = ships::TCPListener::ListenOn(*hub::IP::Parse("127.0.0.1"), 0, 8);
  ASSERT_TRUE(silent.has_value());
  PeerHub slow = newHub("slow", (*silent)->Addr().Port);
  PeerHub quick = newHub("quick", 9);

  role(true, true, false);
  auto slowImport = std::async(std::launch::async, [&] { return import(slow, slow.identity->ID); });
  // Once the check has connected, it waits for a reply that never comes.
  auto conn = (*silent)->Accept();
  ASSERT_TRUE(conn.has_value());
  auto begin = std::chrono::steady_clock::now();
  role(false, true, false);
  ImportResult r = import(quick, quick.identity->ID);
  EXPECT_TRUE(r.hub) << r.err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(slowImport.wait_for(0s), std::future_status::timeout);
  r = slowImport.get();
  EXPECT_FALSE(r.hub);
  EXPECT_TRUE(r.err.Is(terminal::ErrIntegrity())) << r.err.Message();
  EXPECT_NE(r.err.Message().find("waiting for verification reply"), std::string::npos)
      << r.err.Message();
  (*conn)->Close();
  (*silent)->Close();
}

}  // namespace
}  // namespace privnet::docks
