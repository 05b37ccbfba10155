// The module "network" on the real modules: the database "network" through
// the database interface and a subscription, the open-request writer and
// the cleaner with an injected clock against real loopback sockets, the
// packet handler, and the metrics and debug endpoints of a real API server
// on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/utils/freeport_test.hpp"
#include "firewall/intel/entity.hpp"
#include "firewall/network/connection.hpp"
#include "firewall/network/dnsmsg/dnsmsg.hpp"
#include "firewall/network/internal.hpp"
#include "firewall/network/state/state.hpp"
#include "firewall/process/process.hpp"
#include "firewall/profile/endpoints/endpoints.hpp"
#include "firewall/profile/layered.hpp"
#include "firewall/intel/filterlists/filterlists.hpp"
#include "firewall/profile/module.hpp"
#include "firewall/status/status.hpp"
#include "foundation/api/api.hpp"
#include "foundation/api/auth.hpp"
#include "foundation/api/module.hpp"
#include "foundation/api/testutil_test.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/log/log.hpp"
#include "foundation/runtime/module.hpp"
#include "foundation/utils/dirs.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/iterator/iterator.hpp"
#include "foundation/metrics/metrics.hpp"
#include "foundation/metrics/module.hpp"

namespace firewall::network {
namespace {

using namespace std::chrono_literals;
namespace database = foundation::database;
namespace modules = foundation::modules;
namespace at = foundation::api::testing;

// The predicate is asked every 5 ms and once more after the deadline, so a condition that became
// true during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

using foundation::utils::testing::freePort;

// The threads of this process.
int threadCount() {
  // Linux lists each thread of the process as one entry of this directory.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The real modules "database", "config", "runtime", "filterlists", "status",
// "profiles", "api", "metrics", "processes" and "network" in a temporary
// data root, with stand-ins for "base" (after "metrics", as the real one),
// "updates" and "netenv".
struct Host {
  std::string dir;
  std::unique_ptr<foundation::utils::DirStructure> root;
  modules::Framework* fw = nullptr;
  uint16_t apiPort = 0;
  foundation::Error startErr;

  // The modules are started once and shared by all cases. Hence the cases reset the stores between
  // them and compare counters and threads with a value taken before.
  static Host& Get() {
    static Host* h = new Host();  // lives for the process
    return *h;
  }

 private:
  Host() {
    foundation::log::InitComponent();
    (void)foundation::log::Start();
    modules::InitComponent();
    foundation::config::InitComponent();
    foundation::api::InitComponent();
    foundation::metrics::InitComponent();
    database::storage::bbolt::InitComponent();
    database::ResetForTesting();
    std::string tmpl = "/tmp/network_test_XXXXXX";
    // mkdtemp writes the final name into the string it gets, so the template must be a writable
    // string and not a literal.
    dir = ::mkdtemp(tmpl.data());
    // The exit handler cannot capture anything, so the path is kept in a static. It is allocated
    // and not freed, so that it is still there when the handler runs at exit.
    static std::string* removeAtExit = new std::string(dir);
    std::atexit([] { std::filesystem::remove_all(*removeAtExit); });
    root = foundation::utils::NewDirStructure(dir, 0755);
    database::dbmodule::SetDatabaseLocation(root.get());
    foundation::config::SetDataRoot(root.get());
    // The port is chosen and handed to the API before the modules start, since the server takes
    // its address from there.
    apiPort = freePort();
    foundation::api::detail::setFlagsForTesting("127.0.0.1:" + std::to_string(apiPort), false);

    // The modules run in a framework of their own, not in the process-wide one that InitComponent
    // of the network uses.
    fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    database::dbmodule::RegisterModule(*fw);
    foundation::config::detail::registerModule(*fw);
    foundation::runtime::detail::registerModule(*fw, foundation::runtime::DefaultRegistryPtr());
    foundation::api::detail::registerModule(*fw);
    foundation::metrics::detail::registerModule(*fw);
    fw->Register(
        "base", nullptr,
        [] {
          for (const char* db : {"core", "cache"}) {
            auto d = std::make_shared<database::Database>();
            d->Name = db;
            d->Description = "test";
            d->StorageType = "bbolt";
            if (auto r = database::Register(d); !r) return r.error();
          }
          return foundation::Error{};
        },
        nullptr, {"database", "metrics"});
    auto* updates = fw->Register("updates", nullptr, nullptr, nullptr, {"base"});
    updates->RegisterEvent("resource update", true);
    auto* netenv = fw->Register("netenv", nullptr, nullptr, nullptr);
    netenv->RegisterEvent("online status changed", true);
    // Each request for a list file fails, so the cases run without list data and set the lists of
    // an entity by hand.
    auto* lists = intel::filterlists::detail::registerModule(*fw, [](std::string_view) {
      return foundation::Result<foundation::updater::File>(
          foundation::errors::Unexpected(foundation::errors::New("no files in tests")));
    });
    profile::detail::setListResolverForTesting(
        [lists](const std::vector<std::string>& ids) { return lists->ResolveListIDs(ids); });
    status::detail::registerModule(*fw, foundation::runtime::DefaultRegistryPtr());
    (void)profile::detail::registerModule(*fw);
    (void)process::detail::registerModule(*fw);
    (void)detail::registerModule(*fw);
    // The cases run the cleaner's and the writer's passes themselves.
    detail::setWorkerTicksForTesting(std::chrono::hours(24), std::chrono::hours(24));
    // Idle packet handler workers end soon, so that cases can count threads.
    detail::setPacketWorkersForTesting(0, std::chrono::milliseconds(50));
    // The error is kept rather than checked here, so that SetUp can fail each case with its
    // message.
    startErr = fw->Start();
    if (!startErr && !foundation::utils::testing::waitAccepting(apiPort)) {
      startErr = foundation::errors::New("the API server does not accept connections");
    }
    if (!startErr) {
      // The key gives user rights for reading and writing, which the metrics and debug requests of
      // the cases send as a bearer token. It is set after the start, when the options are
      // registered.
      startErr = foundation::config::SetConfigOption(
          "core/apiKeys",
          foundation::structs::Value(std::vector<std::string>{"testkey?read=user&write=user"}));
      if (!startErr) foundation::api::UpdateAPIKeys();
    }
  }
};

// Stops the modules after the last test.
// Stops the modules; handlers set before must end with the module's run.
void shutdownEndsTheHandlers(modules::Framework& fw);

// A global environment is torn down after the last case, so the shutdown cannot disturb another
// one. If the modules did not start, there is nothing to stop.
class StopHost : public ::testing::Environment {
 public:
  void TearDown() override {
    auto& h = Host::Get();
    if (!h.startErr) shutdownEndsTheHandlers(*h.fw);
  }
};
[[maybe_unused]] ::testing::Environment* const stopHost =
    ::testing::AddGlobalTestEnvironment(new StopHost);

// The clock hook is a plain function pointer that can hold no state, so the time lives in a
// global. It is atomic because module threads may read it while a case moves it on.
std::atomic<int64_t> fakeNow{1700000000};
int64_t fakeClock() { return fakeNow.load(); }

// Saving puts the process into the store and sends it to subscribers, so the database can find it
// by its PID afterwards.
process::ProcessPtr saveProcess(int64_t pid) {
  auto p = std::make_shared<process::Process>();
  p->Pid = pid;
  p->UserName = "user";
  p->Path = "/usr/bin/app" + std::to_string(pid);
  p->Save();
  return p;
}

// The connection is neither saved nor given a verdict; the cases do that. The remote address must
// be valid, because the parse result is used unchecked.
ConnectionPtr newConn(std::string id, ConnectionType type, process::ProcessPtr p,
                      std::string remote = "192.0.2.1") {
  auto c = std::make_shared<Connection>();
  c->ID = std::move(id);
  c->Type = type;
  c->Entity = std::make_shared<intel::Entity>();
  c->Entity->SetIP(*netutils::IP::Parse(remote));
  // The PID is copied before the pointer is moved away in the next statement. Without a process
  // the context keeps its default PID.
  if (p) c->ProcessContext.PID = p->Pid;
  c->SetProcess(std::move(p));
  return c;
}

// The cases hold the connection's lock around Save, Delete and the handler calls, and this helper
// does it for the plain case.
void save(const ConnectionPtr& c) {
  c->Lock();
  c->Save();
  c->Unlock();
}

class NetworkTest : public ::testing::Test {
 protected:
  // The stores are emptied here as well as in TearDown, so that a case starts clean even after the
  // start of the modules has left something in them.
  void SetUp() override {
    ASSERT_FALSE(Host::Get().startErr) << Host::Get().startErr.Message();
    detail::resetForTesting();
    process::detail::resetForTesting();
    fakeNow = 1700000000;
    detail::setNowForTesting(fakeClock);
    // Workers of an earlier case would change the counts of this one.
    ASSERT_TRUE(WaitUntil([] { return detail::packetWorkers() == 0; }));
  }
  // The hooks go back to their defaults before the next case: the real clock, no worker hook, the
  // standard query timeout and no default handler.
  void TearDown() override {
    detail::setNowForTesting(nullptr);
    detail::setPacketWorkerHookForTesting(nullptr);
    detail::setQueryTimeoutForTesting(std::chrono::nanoseconds::zero());
    SetDefaultFirewallHandler(nullptr);
    detail::resetForTesting();
    process::detail::resetForTesting();
  }

  static database::InterfacePtr db() {
    database::Options o;
    o.Local = true;
    o.Internal = true;
    return database::NewInterface(o);
  }

  // The keys a query returns, in order.
  static std::vector<std::string> queryKeys(const std::string& text) {
    // The loop ends when the query closes its channel. Only then does Err tell whether the query
    // came to its end or was broken off.
    auto q = database::query::ParseQuery(text);
    EXPECT_TRUE(q.has_value()) << text;
    auto it = db()->Query(std::make_shared<database::query::Query>(*q));
    EXPECT_TRUE(it.has_value());
    std::vector<std::string> keys;
    if (!it) return keys;
    while (auto r = (*it)->Next.Receive()) keys.push_back((*r.item)->Key());
    EXPECT_FALSE((*it)->Err());
    return keys;
  }
};

// The records are compared by address: the database hands out the stored objects themselves, not
// copies of them.
TEST_F(NetworkTest, GetAndQuery) {
  auto p42 = saveProcess(42);
  auto pu = saveProcess(-3);
  auto c1 = newConn("c1", ConnectionType::IPConnection, p42);
  auto q1 = newConn("q1", ConnectionType::DNSRequest, p42);
  auto c2 = newConn("c2", ConnectionType::IPConnection, saveProcess(7));
  // c2 is the one connection with a block verdict, which the queries with a condition below rely
  // on.
  c2->Block("no", "");
  for (const auto& c : {c1, q1, c2}) save(c);

  auto got = db()->Get("network:tree/42");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->get(), p42.get());
  got = db()->Get("network:tree/-3");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), pu.get());
  // The PID of a connection's key is not compared.
  got = db()->Get("network:tree/99/ip/c1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), c1.get());
  got = db()->Get("network:tree/42/dns/q1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), q1.get());
  // Each key misses for its own reason: no process saved under -1 or 5, no PID at all, an unknown
  // kind "tcp", an IP connection asked for as a DNS request, and a PID that is not a number.
  for (const char* key : {"network:tree/-1", "network:tree", "network:tree/42/tcp/c1",
                          "network:tree/42/dns/c1", "network:tree/5", "network:tree/x"}) {
    auto miss = db()->Get(key);
    ASSERT_FALSE(miss.has_value()) << key;
    EXPECT_TRUE(foundation::errors::Is(miss.error(), database::ErrNotFound())) << key;
  }

  // A PID prefix gives that process's connections, not the process.
  auto keys = queryKeys("query network:tree/42/");
  EXPECT_EQ(keys, (std::vector<std::string>{"network:tree/42/dns/q1", "network:tree/42/ip/c1"}));
  // Without a PID: processes, then DNS requests, then IP connections.
  keys = queryKeys("query network:");
  // Six records: three processes, one DNS request and two IP connections. The order inside a group
  // is not fixed, so the groups of more than one are compared as sets.
  ASSERT_EQ(keys.size(), 6u);
  std::set<std::string> procs(keys.begin(), keys.begin() + 3);
  EXPECT_EQ(procs, (std::set<std::string>{"network:tree/42", "network:tree/-3",
                                          "network:tree/7"}));
  EXPECT_EQ(keys[3], "network:tree/42/dns/q1");
  std::set<std::string> ips(keys.begin() + 4, keys.end());
  EXPECT_EQ(ips, (std::set<std::string>{"network:tree/42/ip/c1", "network:tree/7/ip/c2"}));
  // The condition is applied to the records under the prefix: it lets c2 pass, while c1 of the
  // next check has no block verdict and is left out.
  EXPECT_EQ(queryKeys("query network:tree/7/ip/ where Verdict == 3"),
            std::vector<std::string>{"network:tree/7/ip/c2"});
  EXPECT_TRUE(queryKeys("query network:tree/42/ip/ where Verdict == 3").empty());
  // An unparsable prefix gives an empty result.
  EXPECT_TRUE(queryKeys("query network:tree/42/tcp/").empty());

  // Writes are refused.
  EXPECT_TRUE(db()->Put(c1));
  // Put and Delete both return an error, and the connection must still be in the store after the
  // refused deletion.
  EXPECT_TRUE(db()->Delete("network:tree/42/ip/c1"));
  EXPECT_TRUE(conns().get("c1").second);
}

// Fifty results are more than the iterator holds, so the query is still busy when the reader
// cancels after the first record.
TEST_F(NetworkTest, ACancelledQueryEndsItsWorker) {
  auto p = saveProcess(42);
  for (int i = 0; i < 50; ++i) save(newConn("c" + std::to_string(i), ConnectionType::IPConnection, p));
  auto* m = Host::Get().fw->GetModule("network");
  // Other workers of the module run as well, so the case waits for the count to return to this
  // value and not to zero.
  int before = m->workerCount();
  auto q = std::make_shared<database::query::Query>(
      *database::query::ParseQuery("query network:tree/42/ip/"));
  auto it = db()->Query(q);
  ASSERT_TRUE(it.has_value());
  ASSERT_TRUE((*it)->Next.Receive().ok());
  (*it)->Cancel();
  EXPECT_TRUE(WaitUntil([&] { return m->workerCount() == before; }));
}

// A reader that goes away without cancelling must not keep a worker or a thread of the module for
// ever. The timeout is shortened to 100 ms to see this quickly.
TEST_F(NetworkTest, AbandonedQueriesEndWithQueryTimeout) {
  detail::setQueryTimeoutForTesting(100ms);
  auto p = saveProcess(42);
  // More results than an iterator holds, so that each query waits for its reader.
  for (int i = 0; i < 50; ++i) save(newConn("c" + std::to_string(i), ConnectionType::IPConnection, p));
  auto* m = Host::Get().fw->GetModule("network");
  const int workersBefore = m->workerCount();
  const int threadsBefore = threadCount();
  auto q = std::make_shared<database::query::Query>(
      *database::query::ParseQuery("query network:tree/42/ip/"));
  std::shared_ptr<database::iterator::Iterator> kept;
  for (int i = 0; i < 50; ++i) {
    auto it = db()->Query(q);
    ASSERT_TRUE(it.has_value());
    // One iterator is kept without being read, so that its end can be looked at after the timeout.
    if (i == 0) kept = *it;  // read nothing, to see how it ends
    // The others are dropped without a cancel.
  }
  ASSERT_TRUE(kept->Done.WaitFor(10s));
  EXPECT_TRUE(WaitUntil([&] { return m->workerCount() == workersBefore; }))
      << m->workerCount() - workersBefore << " query workers left";
  // Two threads more are allowed, because tasks of the other modules come and go during the case.
  EXPECT_TRUE(WaitUntil([&] { return threadCount() <= threadsBefore + 2; }))
      << threadCount() - threadsBefore << " threads more than before";
  // What was handed over stays readable; then the query's end.
  int n = 0;
  while ((kept->Next.Receive()).ok()) ++n;
  // The records that fitted into the iterator before the query had to wait are still delivered,
  // and the error follows them.
  EXPECT_EQ(n, static_cast<int>(database::iterator::Iterator::kNextCapacity));
  EXPECT_EQ(kept->Err().Message(), "query timeout");

  // A reader that keeps taking records is not timed out, however long it takes.
  auto it = db()->Query(q);
  ASSERT_TRUE(it.has_value());
  n = 0;
  // The reader pauses five times for 30 ms, 150 ms together and thus longer than the timeout of
  // 100 ms. It still gets all records, as the limit applies to a single wait and not to the whole
  // query.
  while (auto r = (*it)->Next.Receive()) {
    if (++n % 10 == 0) std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(n, 50);
  EXPECT_FALSE((*it)->Err()) << (*it)->Err().Message();
}

// Processes and connections share one feed, so a single subscription must see the saving and the
// deletion of both, in the order they happen.
TEST_F(NetworkTest, ChangesArePushedToSubscribers) {
  auto q = std::make_shared<database::query::Query>(*database::query::ParseQuery("query network:"));
  auto sub = db()->Subscribe(q);
  ASSERT_TRUE(sub.has_value());
  // A missing change gives null after five seconds, so that the case fails on the comparison and
  // does not hang.
  auto next = [&]() -> database::RecordPtr {
    auto r = (*sub)->Feed.ReceiveFor(5s);
    return r.ok() ? *r.item : nullptr;
  };
  auto p = saveProcess(42);
  EXPECT_EQ(next().get(), p.get());
  auto c = newConn("c1", ConnectionType::IPConnection, p);
  save(c);
  EXPECT_EQ(next().get(), c.get());
  c->Lock();
  c->Delete();
  c->Unlock();
  auto deleted = next();
  ASSERT_EQ(deleted.get(), c.get());
  // A deletion arrives as the same record with the deletion mark in its metadata; a subscriber has
  // to look there to tell it from a change.
  EXPECT_TRUE(deleted->GetMeta()->IsDeleted());
  p->Delete();
  EXPECT_EQ(next().get(), p.get());
  EXPECT_FALSE((*sub)->Cancel());
}

// Three requests cover the choices: one that ended 2 seconds ago has to wait, one that ended 4
// seconds ago is saved, and one without an end time is saved too.
TEST_F(NetworkTest, OpenRequestsAreSavedOnceEndedThreeSecondsAgo) {
  auto p = saveProcess(42);
  auto recent = newConn("recent", ConnectionType::DNSRequest, p);
  recent->Ended = fakeNow - 2;
  auto old = newConn("old", ConnectionType::DNSRequest, p);
  old->Ended = fakeNow - 4;
  auto open = newConn("open", ConnectionType::DNSRequest, p);
  {
    // The block releases the lock before the writer is called, which works on the same map.
    std::lock_guard l(openDNSRequestsLock());
    openDNSRequests()["a"] = recent;
    openDNSRequests()["b"] = old;
    openDNSRequests()["c"] = open;
  }
  writeOpenDNSRequestsToDB();
  {
    std::lock_guard l(openDNSRequestsLock());
    // A saved request leaves the map of open ones, so just the recent request is left there.
    EXPECT_EQ(openDNSRequests().size(), 1u);
    EXPECT_TRUE(openDNSRequests().contains("a"));
  }
  EXPECT_FALSE(dnsConns().get("recent").second);
  EXPECT_TRUE(dnsConns().get("old").second);
  EXPECT_TRUE(dnsConns().get("open").second);
  EXPECT_EQ(old->Key(), "network:tree/42/dns/old");
  // Two seconds later the recent request ended 4 seconds ago, which is past the limit, and the
  // second pass saves it.
  fakeNow += 2;
  writeOpenDNSRequestsToDB();
  EXPECT_TRUE(dnsConns().get("recent").second);
  std::lock_guard l(openDNSRequestsLock());
  EXPECT_TRUE(openDNSRequests().empty());
}

// A TCP connection over 127.0.0.1 whose sockets reset on close (no
// TIME_WAIT entry stays in the table). With dualStack the listener is on
// [::] and takes the IPv4 client as a dual-stack socket.
struct LoopbackTCP {
  int listener = -1, client = -1, server = -1;
  uint16_t serverPort = 0, clientPort = 0;

  explicit LoopbackTCP(bool dualStack = false) {
    // This address serves twice: it is where the plain listener binds and where the client
    // connects, so it must carry the listener's port in both branches.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (dualStack) {
      listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // IPv6-only must be switched off before bind, or the IPv4 client could not reach this
      // listener.
      int off = 0;
      EXPECT_EQ(::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
      // The zeroed address stands for every local address, and port 0 lets the kernel choose a
      // free one, which getsockname then reports.
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
      socklen_t len = sizeof any;
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);
      // Both fields are in network byte order, so the port is copied as it is.
      a.sin_port = any.sin6_port;
    } else {
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    }
    EXPECT_EQ(::listen(listener, 4), 0);
    serverPort = ntohs(a.sin_port);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes the connect through the listener's backlog, so one thread can connect
    // first and accept afterwards.
    server = ::accept(listener, nullptr, nullptr);
    sockaddr_in c{};
    socklen_t len = sizeof c;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &len);
    // The client's port is also chosen by the kernel and is needed to describe the connection to
    // the cleaner.
    clientPort = ntohs(c.sin_port);
  }
  void Close() {
    // Lingering switched on with a time of zero makes close send a reset, so the entries leave the
    // socket table at once.
    linger lg{1, 0};
    // A closed descriptor becomes -1 and is skipped next time, so the destructor can run after a
    // case has called Close itself.
    for (int* fd : {&client, &server, &listener}) {
      if (*fd < 0) continue;
      ::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(*fd);
      *fd = -1;
    }
  }
  ~LoopbackTCP() { Close(); }
};

// The case walks connections through their whole life: open with a real socket, ended when the
// socket is gone, and deleted ten minutes after that.
TEST_F(NetworkTest, CleanerEndsVanishedConnectionsAndDeletesOldOnes) {
  LoopbackTCP tcp;
  auto p10 = saveProcess(10);
  auto p20 = saveProcess(20);
  auto p30 = saveProcess(30);
  auto live = newConn("live", ConnectionType::IPConnection, p10, "127.0.0.1");
  live->SetLocalIP(*netutils::IP::Parse("127.0.0.1"));
  // The ports of the real client socket are what lets the cleaner find this connection in the
  // system's tables.
  live->LocalPort = tcp.clientPort;
  live->Entity->Port = tcp.serverPort;
  auto icmp = newConn("icmp", ConnectionType::IPConnection, p20, "127.0.0.1");
  // The ICMP connection has no entry in the TCP and UDP socket tables, so the first pass ends it.
  icmp->IPProtocol = packet::IPProtocol::ICMP;
  auto ended = newConn("ended", ConnectionType::IPConnection, p30);
  ended->Ended = fakeNow - 600;  // not yet more than ten minutes back
  auto expired = newConn("expired", ConnectionType::IPConnection, p30);
  expired->Ended = fakeNow - 601;
  auto dnsNow = newConn("dns-open", ConnectionType::DNSRequest, p10);  // Ended 0
  auto dnsRecent = newConn("dns-recent", ConnectionType::DNSRequest, p10);
  dnsRecent->Ended = fakeNow - 60;
  for (const auto& c : {live, icmp, ended, expired, dnsNow, dnsRecent}) save(c);
  (void)state::GetInfo();  // the socket lookup refreshes the tables

  // Process 20 is still reported, although this very pass ended its connection, since the PID is
  // noted before the socket check.
  auto pids = cleanConnections();
  // The ended connections add no PID.
  EXPECT_EQ(pids, (std::map<int64_t, bool>{{10, true}, {20, true}}));
  live->Lock();
  EXPECT_EQ(live->Ended, 0);
  live->Unlock();
  icmp->Lock();
  EXPECT_EQ(icmp->Ended, fakeNow.load());
  icmp->Unlock();
  EXPECT_TRUE(conns().get("ended").second);
  // The limit is exact: 601 seconds are over it and the connection goes, while the 600 seconds of
  // the one above are not.
  EXPECT_FALSE(conns().get("expired").second);
  EXPECT_TRUE(expired->GetMeta()->IsDeleted());
  // The stored DNS request without an end time is deleted at once, because 0 counts as long ago.
  // The one that ended 60 seconds ago stays.
  EXPECT_FALSE(dnsConns().get("dns-open").second);
  EXPECT_TRUE(dnsConns().get("dns-recent").second);

  tcp.Close();
  (void)state::GetInfo();
  // Five seconds more bring the connection that had ended 600 seconds ago to 605, so this pass
  // deletes it.
  fakeNow += 5;
  pids = cleanConnections();
  // Process 20 is gone from the result, because its connection had already ended before this pass.
  // Process 10 is still reported by the connection that ends now.
  EXPECT_EQ(pids, (std::map<int64_t, bool>{{10, true}}));
  live->Lock();
  EXPECT_EQ(live->Ended, fakeNow.load());
  live->Unlock();
  EXPECT_FALSE(conns().get("ended").second);
  EXPECT_TRUE(conns().get("icmp").second);

  // The last connection ended 601 seconds ago by now, the ICMP one 606 and the recent DNS request
  // 666, so all are deleted. No open connection is left to report a PID.
  fakeNow += 601;
  EXPECT_TRUE(cleanConnections().empty());
  EXPECT_TRUE(conns().clone().empty());
  EXPECT_TRUE(dnsConns().clone().empty());
}

// Both ends of an IPv4 connection to a dual-stack listener stay while the
// sockets are open (the accepted one is listed in the IPv6 table) and end
// once they are gone.
TEST_F(NetworkTest, CleanerKeepsBothEndsOfADualStackConnection) {
  LoopbackTCP tcp(true);
  auto p = saveProcess(10);
  auto clientEnd = newConn("client", ConnectionType::IPConnection, p, "127.0.0.1");
  clientEnd->SetLocalIP(*netutils::IP::Parse("127.0.0.1"));
  clientEnd->LocalPort = tcp.clientPort;
  clientEnd->Entity->Port = tcp.serverPort;
  // The server's end is the client's with the ports exchanged. The cleaner looks up both from
  // their local end, so the inbound one needs no other treatment.
  auto serverEnd = newConn("server", ConnectionType::IPConnection, p, "127.0.0.1");
  serverEnd->Inbound = true;
  serverEnd->SetLocalIP(*netutils::IP::Parse("127.0.0.1"));
  serverEnd->LocalPort = tcp.serverPort;
  serverEnd->Entity->Port = tcp.clientPort;
  for (const auto& c : {clientEnd, serverEnd}) save(c);
  (void)state::GetInfo();

  // A second pass shows that the connections also stay when the tables are asked again, and not
  // just on the first lookup.
  for (int pass = 0; pass < 2; ++pass) {
    fakeNow += 5;
    cleanConnections();
    for (const auto& c : {clientEnd, serverEnd}) {
      c->Lock();
      EXPECT_EQ(c->Ended, 0) << c->ID;
      c->Unlock();
    }
  }
  tcp.Close();
  (void)state::GetInfo();
  fakeNow += 5;
  cleanConnections();
  for (const auto& c : {clientEnd, serverEnd}) {
    c->Lock();
    // Both ends get the time of this pass, the first one that finds no socket for them.
    EXPECT_EQ(c->Ended, fakeNow.load()) << c->ID;
    c->Unlock();
  }
}

// The JSON body of the record that the database "network" gives for key.
std::string recordJSON(const std::string& key) {
  // Local and internal access lets the helper read the record without being held back by
  // permissions.
  database::Options o;
  o.Local = true;
  o.Internal = true;
  auto got = database::NewInterface(o)->Get(key);
  EXPECT_TRUE(got.has_value()) << key;
  if (!got) return "";
  (*got)->Lock();
  // The record is turned into JSON under its lock, so that no module thread changes it meanwhile.
  auto body = (*got)->Marshal(foundation::formats::dsd::JSON);
  (*got)->Unlock();
  EXPECT_TRUE(body.has_value());
  return body ? std::string(body->begin(), body->end()) : "";
}

// A rule's reason, held as the generic reason that Match returns, keeps its
// own fields in the stored record, the block reason of a list rule included.
TEST_F(NetworkTest, EndpointRuleReasonIsKeptInTheRecord) {
  // Two kinds of rule are tried, because a list rule carries a nested reason in "Extra" that must
  // come through as well, while a range rule is described by its own value.
  auto p = saveProcess(42);
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::string wantMsg, wantContext;
  } cases[] = {
      {"ip range", {"+ 10.0.0.0/8", "- 192.0.2.0/24 TCP"}, "denied by rule: IP is in 192.0.2.0/24 TCP",
       R"("Context":{"Filter":"- 192.0.2.0/24 TCP","Value":"192.0.2.0/24","Permitted":false,"Extra":)"},
      {"list", {"- L:ADS"}, "denied by rule: filterlist contains L:ADS",
       R"("Context":{"Filter":"- L:ADS","Value":"L:ADS","Permitted":false,"Extra":{"filterlist":{"filterlists":[{"Entity":"ads.example.","ActiveLists":["ADS"],"InactiveLists":["TRK"]}]}}})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [eps, err] = profile::endpoints::ParseEndpoints(c.rules);
    ASSERT_FALSE(err);
    auto conn = newConn("ep" + std::to_string(n++), ConnectionType::IPConnection, p, "192.0.2.1");
    conn->Entity->Domain = "ads.example.";
    conn->Entity->Protocol = 6;
    // The entity is in two lists but the rule names one of them, so ADS is expected as active and
    // TRK as inactive.
    conn->Entity->ListOccurences["ads.example."] = {"ADS", "TRK"};
    std::shared_ptr<const intel::Reason> why;
    profile::endpoints::EPResult res;
    std::tie(res, why) = eps.Match(Context::Background(), *conn->Entity);
    // The case needs a denial, since the reason of that rule is what gets stored below.
    ASSERT_EQ(res, profile::endpoints::EPResult::Denied);
    conn->Lock();
    // The reason is handed over as a shared pointer to its base class. The record must still show
    // the fields of the actual type.
    conn->DenyWithContext(why->String(), "filter/endpoints", ContextValue::Of(why));
    conn->Save();
    conn->Unlock();
    // No DNS records come from a rule's reason.
    EXPECT_EQ(conn->Reason.Context.RRProvider(), nullptr);
    // The reason lives on while the caller's handle is gone.
    why.reset();
    // The record is read back through the database, so the check covers what a reader gets and not
    // only the object in memory.
    std::string j = recordJSON(conn->Key());
    EXPECT_NE(j.find(R"("Reason":{"Msg":")" + c.wantMsg + R"(","OptionKey":"filter/endpoints","Profile":"",)" + c.wantContext),
              std::string::npos)
        << j;
  }
}

// Answers one DNS query on a UDP socket of 127.0.0.1 the way the nameserver
// answers for a connection: its reply by verdict, with its extra records.
class ConnectionDNSServer {
 public:
  // The socket is bound and the port known before the thread starts, so a caller can send a query
  // as soon as the constructor returns.
  explicit ConnectionDNSServer(ConnectionPtr conn) : conn_(std::move(conn)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // If no query comes within five seconds, recvfrom fails and the thread ends. Without this
    // limit the join in the destructor could wait for ever.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serveOne(); });
  }
  // The thread still uses the socket, so it is joined before the socket is closed.
  ~ConnectionDNSServer() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t port = 0;

 private:
  // Answers a single datagram. When the input cannot be read or no reply can be built, it returns
  // without sending, and the client runs into its own timeout.
  void serveOne() {
    uint8_t buf[1500];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) return;
    auto req = network::dnsmsg::Message::Unpack({buf, static_cast<size_t>(n)});
    if (!req) return;
    const auto ctx = Context::Background();
    // The connection's lock is held while both parts of the reply are built, so that they come
    // from the same verdict and reason.
    conn_->Lock();
    auto reply = conn_->ReplyWithDNS(ctx, *req);
    if (reply) {
      // The extra records join the additional section after those of the reply, which gives the
      // order that the client sees.
      for (auto& rr : conn_->GetExtraRRs(ctx, *req)) {
        (void)reply->Append(network::dnsmsg::Section::Additional, std::move(rr));
      }
    }
    conn_->Unlock();
    if (!reply) return;
    auto wire = reply->Pack();
    if (!wire) return;
    ::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }

  ConnectionPtr conn_;
  int fd_ = -1;
  std::thread thread_;
};

// A filter-list block reason passed as the generic reason still supplies
// its TXT records: kdig sees them in the reply, after the verdict's own.
TEST_F(NetworkTest, ListBlockReasonRecordsReachTheDNSReply) {
  auto p = saveProcess(42);
  auto conn = newConn("q", ConnectionType::DNSRequest, p, "127.0.0.1");
  conn->Entity->Domain = "ads.example.";
  // ADS and MAL are the active lists and TRK is an inactive one. The reply must name the two
  // groups in separate texts.
  std::shared_ptr<const intel::Reason> why = std::make_shared<intel::ListBlockReason>(
      std::vector<intel::ListMatch>{{"ads.example.", {"ADS", "MAL"}, {"TRK"}}});
  conn->Lock();
  conn->BlockWithContext(why->String(), "filter/lists", ContextValue::Of(why));
  conn->Save();
  conn->Unlock();
  // The test gives up its own handle, so the texts below can only come from the reason that the
  // connection holds.
  why.reset();
  EXPECT_NE(recordJSON(conn->Key()).find(
                R"("Context":{"filterlists":[{"Entity":"ads.example.","ActiveLists":["ADS","MAL"],"InactiveLists":["TRK"]}]})"),
            std::string::npos);

  ConnectionDNSServer server(conn);
  // No TCP and no retry, because the server has just a UDP socket and answers one query. The error
  // output is joined to the rest, so that a failing check can show it.
  std::string cmd = "/usr/bin/kdig +notcp +retry=0 +time=3 @127.0.0.1 -p " +
                    std::to_string(server.port) + " ads.example. A 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  // The expected texts come from both parts of the reply: the verdict's answer with its block
  // message, and one text for each group of lists.
  for (const char* want : {"status: NOERROR", "0.0.0.17",
                           R"(info.gatewright.)", R"("blocked: ads.example. in activated lists ADS,MAL and in deactivated lists TRK")",
                           R"("ads.example. is blocked by filter lists ADS, MAL")",
                           R"("ads.example. would be blocked by filter lists TRK")"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
}

// A packet that carries only a context.
class FakePacket final : public packet::Packet {
 public:
  // The number tells packets apart, so that the cases can check which handler got them and in
  // which order.
  explicit FakePacket(int n) : n(n) {}
  int n;
  Error Accept() override { return {}; }
  Error Block() override { return {}; }
  foundation::concurrency::Context Ctx() const override { return Context::Background(); }
  Error Drop() override { return {}; }
  bool FastTrackedByIntegration() const override { return false; }
  std::string FmtPacket() const override { return ""; }
  std::string FmtProtocol() const override { return ""; }
  std::string FmtRemoteAddress() const override { return ""; }
  std::string FmtRemoteIP() const override { return ""; }
  std::string FmtRemotePort() const override { return ""; }
  std::string GetConnectionID() const override { return ""; }
  bool HasPorts() const override { return false; }
  // The information is a default one owned by the packet, so the pointer is valid as long as the
  // packet lives.
  packet::Info* Info() override { return &info_; }
  bool IsInbound() const override { return false; }
  bool IsOutbound() const override { return true; }
  const packet::Layers* Layers() const override { return nullptr; }
  Error LoadPacketData() override { return {}; }
  bool MatchesAddress(bool, packet::IPProtocol, const netutils::IPNet&, uint16_t) const override {
    return false;
  }
  bool MatchesIP(bool, const netutils::IPNet&) const override { return false; }
  std::span<const uint8_t> Payload() const override { return {}; }
  Error PermanentAccept() override { return {}; }
  Error PermanentBlock() override { return {}; }
  Error PermanentDrop() override { return {}; }
  std::span<const uint8_t> Raw() const override { return {}; }
  Error RerouteToNameserver() override { return {}; }
  Error RerouteToTunnel() override { return {}; }
  void SetCtx(foundation::concurrency::Context) override {}
  void SetInbound() override {}
  void SetOutbound() override {}
  void SetPacketInfo(packet::Info) override {}
  std::string String() const override { return "fake"; }

 private:
  packet::Info info_;
};

// Holds the packet handler workers until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Once opened the gate stays open, so a worker that arrives later passes without waiting.
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    // The flag changes under the mutex, or a worker between its check and its sleep could miss the
    // wake-up.
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// The handlers run on worker threads and the case reads from its own, so both lists are used under
// the mutex. H and F take it themselves and must not be called by a thread that already holds it.
struct Counts {
  std::mutex mu;
  std::vector<int> handler, fallback;
  size_t H() {
    std::lock_guard l(mu);
    return handler.size();
  }
  size_t F() {
    std::lock_guard l(mu);
    return fallback.size();
  }
};

// Packet handler workers wait at the gate until it opens; packets the default
// handler gets are counted as fallbacks.
std::pair<std::shared_ptr<Gate>, std::shared_ptr<Counts>> holdWorkersAndCountDefaults() {
  // The hook and the handler share ownership of the gate and the counts, so a worker that runs on
  // after the case has left still finds them.
  auto gate = std::make_shared<Gate>();
  detail::setPacketWorkerHookForTesting([gate] { gate->Wait(); });
  auto counts = std::make_shared<Counts>();
  SetDefaultFirewallHandler([counts](Connection&, const PacketPtr& p) {
    std::lock_guard l(counts->mu);
    // The cast needs no check because the cases send no other kind of packet.
    counts->fallback.push_back(static_cast<FakePacket*>(p.get())->n);
  });
  return {gate, counts};
}

// Packets that wait when a handler is stopped must not be lost: they go to the default handler, in
// their order.
TEST_F(NetworkTest, StopFirewallHandlerDrainsToTheDefaultHandler) {
  auto [gate, counts] = holdWorkersAndCountDefaults();
  auto* m = Host::Get().fw->GetModule("network");
  int workersBefore = m->workerCount();
  auto c = newConn("c", ConnectionType::IPConnection, saveProcess(1));
  c->Lock();
  c->SetFirewallHandler([counts](Connection& conn, const PacketPtr& p) {
    std::lock_guard l(counts->mu);
    counts->handler.push_back(static_cast<FakePacket*>(p.get())->n);
    conn.Accept("handled", "");
  });
  c->Unlock();
  // The workers are held at the gate, so these three packets are sure to be still waiting when the
  // handler is stopped.
  for (int i = 0; i < 3; ++i) c->HandlePacket(std::make_shared<FakePacket>(i));
  c->Lock();
  c->StopFirewallHandler();
  c->Unlock();
  gate->Open();
  ASSERT_TRUE(WaitUntil([&] { return counts->F() == 3; }));
  // The stopped handler must not see any of the packets that were queued for it.
  EXPECT_EQ(counts->H(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return m->workerCount() == workersBefore; }));
  c->HandlePacket(std::make_shared<FakePacket>(3));
  // There is no wait here: without a handler, HandlePacket calls the default one before it
  // returns.
  EXPECT_EQ(counts->F(), 4u);
  std::lock_guard l(counts->mu);
  EXPECT_EQ(counts->fallback, (std::vector<int>{0, 1, 2, 3}));
}

// The queue takes 1000 packets. Packets 0 to 999 wait for the held workers, and packet 1000 finds
// no room and goes to the default handler.
TEST_F(NetworkTest, AFullQueueHandsPacketsToTheDefaultHandler) {
  auto [gate, counts] = holdWorkersAndCountDefaults();
  auto c = newConn("c", ConnectionType::IPConnection, saveProcess(1));
  c->Lock();
  c->SetFirewallHandler([counts](Connection& conn, const PacketPtr& p) {
    std::lock_guard l(counts->mu);
    counts->handler.push_back(static_cast<FakePacket*>(p.get())->n);
    conn.Block("handled", "");
    conn.SaveWhenFinished();
  });
  c->Unlock();
  // The packets are sent from another thread, so that a HandlePacket that blocks on the full queue
  // shows up as a failed wait.
  auto sent = std::async(std::launch::async, [c] {
    for (int i = 0; i < 1001; ++i) c->HandlePacket(std::make_shared<FakePacket>(i));
  });
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << "HandlePacket blocked";
  // The overflowing packet has been handled by the time the sender is done, while the gate still
  // keeps the queued ones back.
  EXPECT_EQ(counts->F(), 1u);
  EXPECT_EQ(counts->H(), 0u);
  gate->Open();
  ASSERT_TRUE(WaitUntil([&] { return counts->H() == 1000; }));
  {
    std::lock_guard l(counts->mu);
    EXPECT_EQ(counts->fallback, std::vector<int>{1000});
    // One connection's packets must reach its handler in the order they came, however many workers
    // the pool has.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(counts->handler[i], i);
  }
  // The handler asked for a save.
  EXPECT_TRUE(conns().get("c").second);
  c->Lock();
  EXPECT_EQ(c->Verdict, VerdictBlock);
  c->StopFirewallHandler();
  c->Unlock();
}

// Many connections with handlers must share a limited pool of workers and must be freed after the
// cleaner has deleted them.
TEST_F(NetworkTest, HandlersOfConnectionsDeletedByTheCleanerLeaveNoThreads) {
  constexpr int kConns = 1000;
  const int threadsBefore = threadCount();
  auto gate = std::make_shared<Gate>();
  detail::setPacketWorkerHookForTesting([gate] { gate->Wait(); });
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto p = saveProcess(42);
  std::vector<ConnectionPtr> cs;
  // Weak pointers show whether a connection was really destroyed, without keeping it alive.
  std::vector<std::weak_ptr<Connection>> weak;
  for (int i = 0; i < kConns; ++i) {
    auto c = newConn("h" + std::to_string(i), ConnectionType::IPConnection, p);
    c->Lock();
    c->SetFirewallHandler([handled](Connection& conn, const PacketPtr&) {
      handled->fetch_add(1);
      conn.Accept("handled", "");
    });
    c->Save();
    c->Unlock();
    c->HandlePacket(std::make_shared<FakePacket>(i));
    cs.push_back(c);
    weak.push_back(c);
  }
  // Every connection has a packet waiting; the pool stays within its limit.
  // The modules' own tasks (the cleaner's run every 5 s among them) come and
  // go on threads of their own: the count comes down to the bound.
  EXPECT_EQ(handled->load(), 0);
  EXPECT_LE(detail::packetWorkers(), detail::maxPacketWorkers());
  // The bound adds the largest size of the pool to the threads from before, and two for other
  // tasks. One thread per connection would exceed it by far.
  const int bound = threadsBefore + detail::maxPacketWorkers() + 2;
  EXPECT_TRUE(WaitUntil([&] { return threadCount() <= bound; }))
      << threadCount() - bound << " threads over the bound";
  gate->Open();
  ASSERT_TRUE(WaitUntil([&] { return handled->load() == kConns; })) << handled->load();

  // None of them has a socket: the cleaner ends them, and deletes them once
  // they ended ten minutes ago.
  (void)cleanConnections();
  // The first pass set the end time to the current fake time. Moving the clock one second past the
  // threshold makes the second pass delete them all.
  fakeNow += DeleteConnsAfterEndedThresholdSeconds + 1;
  (void)cleanConnections();
  EXPECT_TRUE(conns().clone().empty());
  // The store has let go of them already, so the test drops its own references. Whatever still
  // lives after this is held by the packet handling.
  cs.clear();
  auto gone = [&] {
    return std::all_of(weak.begin(), weak.end(), [](const auto& w) { return w.expired(); });
  };
  EXPECT_TRUE(WaitUntil(gone)) << "a deleted connection is still held";
  EXPECT_TRUE(WaitUntil([] { return detail::packetWorkers() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return threadCount() <= threadsBefore + 3; }))
      << threadCount() - threadsBefore << " threads more than before";
}

// A handler can end in two ways: the connection is deleted while somebody still holds it, or its
// last owner goes. Queued packets are still handled in the first case and dropped in the second.
TEST_F(NetworkTest, AHandlerEndsWithDeleteOrWithItsConnection) {
  for (bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "destroyed");
    auto [gate, counts] = holdWorkersAndCountDefaults();
    auto c = newConn("c", ConnectionType::IPConnection, saveProcess(1));
    std::weak_ptr<Connection> weak = c;
    c->Lock();
    c->SetFirewallHandler([counts](Connection&, const PacketPtr& p) {
      std::lock_guard l(counts->mu);
      counts->handler.push_back(static_cast<FakePacket*>(p.get())->n);
    });
    if (deleted) c->Save();  // the store would keep the other one alive
    c->Unlock();
    for (int i = 0; i < 3; ++i) c->HandlePacket(std::make_shared<FakePacket>(i));
    if (deleted) {
      c->Lock();
      c->Delete();
      c->Unlock();
      // After the deletion packets go to the default handler; what was
      // queued before still goes to the handler, in order.
      c->HandlePacket(std::make_shared<FakePacket>(3));
      // The count is right at once, even with the gate closed, because the packet after the
      // deletion skips the queue.
      EXPECT_EQ(counts->F(), 1u);
      gate->Open();
      ASSERT_TRUE(WaitUntil([&] { return counts->H() == 3; }));
      std::lock_guard l(counts->mu);
      EXPECT_EQ(counts->handler, (std::vector<int>{0, 1, 2}));
    } else {
      // The queue holds no reference: the connection goes with its last
      // owner, and its packets with it.
      c.reset();
      // The connection must be gone while its packets are still held at the gate, which shows that
      // waiting work does not keep it alive.
      EXPECT_TRUE(weak.expired());
      gate->Open();
    }
    // In the deleted round this is the last reference of the test; in the other one the pointer is
    // empty already.
    c.reset();
    EXPECT_TRUE(WaitUntil([] { return detail::packetWorkers() == 0; }));
    EXPECT_TRUE(weak.expired());
    if (!deleted) {
      // Neither handler may get a packet of a connection that no longer exists.
      EXPECT_EQ(counts->H(), 0u);
      EXPECT_EQ(counts->F(), 0u);
    }
    // The next round makes a gate of its own, so the hook of this one is removed and the stores
    // are emptied first.
    detail::setPacketWorkerHookForTesting(nullptr);
    detail::resetForTesting();
  }
}

// If the system gives no thread, packets must stay in the queue rather than get lost or be handled
// out of order.
TEST_F(NetworkTest, PacketsWaitWhenNoHandlerWorkerCanStart) {
  auto counts = std::make_shared<Counts>();
  auto c = newConn("c", ConnectionType::IPConnection, saveProcess(1));
  c->Lock();
  c->SetFirewallHandler([counts](Connection&, const PacketPtr& p) {
    std::lock_guard l(counts->mu);
    counts->handler.push_back(static_cast<FakePacket*>(p.get())->n);
  });
  c->Unlock();
  // The switch affects the whole process, so it is on for the two calls alone and off again before
  // the checks.
  foundation::concurrency::SetFailThreadCreationForTesting(true);
  c->HandlePacket(std::make_shared<FakePacket>(0));
  c->HandlePacket(std::make_shared<FakePacket>(1));
  foundation::concurrency::SetFailThreadCreationForTesting(false);
  // No worker came up, and the two packets were not handled on the caller's thread either.
  EXPECT_EQ(detail::packetWorkers(), 0);
  EXPECT_EQ(counts->H(), 0u);
  // The next packet starts a worker, which takes all of them in order.
  c->HandlePacket(std::make_shared<FakePacket>(2));
  ASSERT_TRUE(WaitUntil([&] { return counts->H() == 3; }));
  std::lock_guard l(counts->mu);
  EXPECT_EQ(counts->handler, (std::vector<int>{0, 1, 2}));
}

// Runs from the global tear-down and not as a case, because it shuts down the modules that the
// cases share.
void shutdownEndsTheHandlers(modules::Framework& fw) {
  auto counts = std::make_shared<Counts>();
  SetDefaultFirewallHandler([counts](Connection&, const PacketPtr& p) {
    std::lock_guard l(counts->mu);
    counts->fallback.push_back(static_cast<FakePacket*>(p.get())->n);
  });
  // This connection has no process, since the behaviour looked at here depends just on the
  // module's run.
  auto c = newConn("stopped", ConnectionType::IPConnection, nullptr);
  c->Lock();
  c->SetFirewallHandler([counts](Connection&, const PacketPtr& p) {
    std::lock_guard l(counts->mu);
    counts->handler.push_back(static_cast<FakePacket*>(p.get())->n);
  });
  c->Unlock();
  c->HandlePacket(std::make_shared<FakePacket>(0));
  // One packet goes through the handler first, to show that it worked before the shutdown.
  EXPECT_TRUE(WaitUntil([&] { return counts->H() == 1; }));
  EXPECT_FALSE(fw.Shutdown());
  // The shutdown must not return before the packet workers have ended.
  EXPECT_EQ(detail::packetWorkers(), 0);
  // The run ended: packets go to the default handler, and no handler can
  // be set without a running module.
  c->HandlePacket(std::make_shared<FakePacket>(1));
  c->Lock();
  c->SetFirewallHandler([](Connection&, const PacketPtr&) {});
  c->Unlock();
  c->HandlePacket(std::make_shared<FakePacket>(2));
  // The handler saw packet 0 alone. Packets 1 and 2 went to the default one, the second of them
  // although a new handler had been set in between.
  EXPECT_EQ(counts->H(), 1u);
  EXPECT_EQ(counts->F(), 2u);
  SetDefaultFirewallHandler(nullptr);
}

// The value of the series with exactly these labels (global labels aside).
double metricValue(const std::string& text, const std::string& name,
                   const std::map<std::string, std::string>& labels) {
  // Goes through the text line by line and takes the first series whose name and labels both
  // match.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(name)) continue;
    std::string rest = line.substr(name.size());
    std::map<std::string, std::string> got;
    if (!rest.empty() && rest[0] == '{') {
      size_t end = rest.find('}');
      // The text between the braces is cut at commas, which works as long as no label value
      // contains one.
      std::string body = rest.substr(1, end - 1);
      std::istringstream parts(body);
      std::string kv;
      while (std::getline(parts, kv, ',')) {
        size_t eq = kv.find('=');
        std::string k = kv.substr(0, eq);
        // Other labels, such as global ones, are left out of the comparison, so they neither help
        // nor prevent a match.
        if (k != "direction" && k != "blocked" && k != "encrypted" && k != "tunneled") continue;
        // Cuts the quotes off. In direction="out" the equals sign is at 9 and the length is 15, so
        // 3 characters are taken from position 11: out.
        got[k] = kv.substr(eq + 2, kv.size() - eq - 3);
      }
      rest = rest.substr(end + 1);
    }
    // A space must come before the value. This sorts out longer names that merely begin with the
    // wanted one.
    if (rest.empty() || rest[0] != ' ') continue;
    if (got == labels) return std::stod(rest.substr(1));
  }
  // A counter is not negative, so -1 marks a missing series.
  return -1;
}

TEST_F(NetworkTest, MetricsThroughTheAPI) {
  const std::vector<std::string> auth = {"Authorization: Bearer testkey"};
  const std::string total = "network_connections_total";
  const std::map<std::string, std::string> blocked{{"direction", "out"}, {"blocked", "true"}},
      encTun{{"direction", "out"}, {"encrypted", "true"}, {"tunneled", "true"}},
      enc{{"direction", "out"}, {"encrypted", "true"}},
      tun{{"direction", "out"}, {"tunneled", "true"}}, out{{"direction", "out"}};
  auto read = [&] {
    auto r = at::Do(Host::Get().apiPort, "GET", "/metrics", auth);
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  // The counters run on through all cases of the process, so the case compares the values before
  // and after instead of fixed numbers.
  std::string before = read();
  auto val = [&](const std::string& text, const std::map<std::string, std::string>& l) {
    return metricValue(text, total, l);
  };
  // Each series must be listed before this case counts anything, which shows that the metrics
  // exist from the start of the module.
  for (const auto& l : {blocked, encTun, enc, tun, out}) ASSERT_GE(val(before, l), 0) << before;

  auto p = saveProcess(5);
  auto a = newConn("a", ConnectionType::IPConnection, p);
  // With both marks set, the connection belongs to the combined series and must leave the two
  // single ones unchanged, as the checks below test.
  a->Encrypted = a->Tunneled = true;
  a->Accept("ok", "");
  save(a);
  save(a);  // counted once
  auto in = newConn("in", ConnectionType::IPConnection, p);
  in->Inbound = true;
  in->Block("no", "");
  save(in);
  auto dnsOK = newConn("dns-ok", ConnectionType::DNSRequest, p);
  dnsOK->Accept("ok", "");
  save(dnsOK);
  auto dnsBlocked = newConn("dns-blocked", ConnectionType::DNSRequest, p);
  dnsBlocked->Block("no", "");
  save(dnsBlocked);
  auto later = newConn("later", ConnectionType::IPConnection, p);
  save(later);
  // Without a verdict the save counts nothing and leaves the flag unset, so the save after the
  // block can still count it.
  EXPECT_FALSE(later->addedToMetrics());
  later->Lock();
  later->Block("no", "");
  later->Save();
  later->Unlock();
  EXPECT_TRUE(later->addedToMetrics());
  // Connections of the network host process are left out of the counters but still belong to the
  // gauge of active ones.
  auto host = newConn("host", ConnectionType::IPConnection, saveProcess(process::NetworkHostProcessID));
  host->Accept("ok", "");
  save(host);
  auto ended = newConn("ended", ConnectionType::IPConnection, p);
  ended->Ended = fakeNow;
  save(ended);

  std::string after = read();
  EXPECT_EQ(val(after, encTun) - val(before, encTun), 1);
  EXPECT_EQ(val(after, enc) - val(before, enc), 0);
  EXPECT_EQ(val(after, tun) - val(before, tun), 0);
  EXPECT_EQ(val(after, out) - val(before, out), 0);
  // The blocked inbound connection is not among the two, since the counters cover outgoing ones.
  EXPECT_EQ(val(after, blocked) - val(before, blocked), 2);  // the blocked DNS request and "later"
  // Active IP connections: a, in, later, host (ended is not).
  EXPECT_EQ(metricValue(after, "network_connections_active_total", {}), 4) << after;
  EXPECT_TRUE(a->addedToMetrics());
  EXPECT_FALSE(in->addedToMetrics());
  EXPECT_FALSE(dnsOK->addedToMetrics());
}

TEST_F(NetworkTest, DebugEndpoints) {
  const std::vector<std::string> auth = {"Authorization: Bearer testkey"};
  auto port = Host::Get().apiPort;
  auto p = saveProcess(10);
  auto a = newConn("a", ConnectionType::IPConnection, p);
  a->Accept("fine", "");
  auto b = newConn("b", ConnectionType::IPConnection, p);
  b->Block("blocked by rule", "");
  for (const auto& c : {a, b}) save(c);

  auto get = [&](const std::string& query) {
    return at::Do(port, "GET", "/api/v1/debug/network" + query, auth);
  };
  auto all = get("");
  ASSERT_EQ(all.status, 200) << all.body;
  // The first number counts the accepted connections and the second all that are shown: here one
  // of two.
  EXPECT_NE(all.body.find("**Network: 1/2 Connections**:"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find("blocked by rule"), std::string::npos);
  EXPECT_NE(all.body.find("**Resolvers: "), std::string::npos);
  // The condition may come with or without a leading "where"; both forms must give the blocked
  // connection alone.
  for (const char* where : {"?where=Verdict%20%3D%3D%203", "?where=where%20Verdict%20%3D%3D%203"}) {
    auto r = get(where);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("**Network: 0/1 Connections**:"), std::string::npos) << where << r.body;
    EXPECT_EQ(r.body.find("fine"), std::string::npos) << where;
  }
  // The condition lacks its right side. The endpoint still answers with status 200 and puts the
  // error into the report.
  auto bad = get("?where=Verdict%20%3D%3D");
  ASSERT_EQ(bad.status, 200);
  EXPECT_NE(bad.body.find("**Network: Debug Failed**:\n\nFailed to build query: "),
            std::string::npos)
      << bad.body;
  // Connections whose process has no layered profile are left out of a
  // profile's report.
  auto prof = get("?profile=local/_unidentified");
  EXPECT_NE(prof.body.find("**Network: 0/0 Connections**"), std::string::npos) << prof.body;
  auto withProfile = std::make_shared<process::Process>();
  withProfile->Pid = process::UnidentifiedProcessID;
  withProfile->Path = "/usr/bin/x";
  // This loads the layered profile of the process, which the connection needs to appear in a
  // profile's report.
  auto [changed, err] = withProfile->GetProfile(Context::Background());
  ASSERT_FALSE(err) << err.Message();
  withProfile->Save();
  auto c = newConn("c", ConnectionType::DNSRequest, withProfile);
  c->Block("unidentified", "");
  save(c);
  // The GitHub style wraps the report in a foldable section, so the heading is looked for inside a
  // summary tag.
  prof = get("?profile=local/_unidentified&style=github");
  EXPECT_NE(prof.body.find("<summary>Network: 0/1 Connections</summary>"), std::string::npos)
      << prof.body;
  EXPECT_NE(prof.body.find("unidentified"), std::string::npos);

  // UDP sockets bound to every address show as such.
  std::vector<std::pair<int, uint16_t>> anyBinds;
  // The zeroed address binds to every local address, and port 0 lets the kernel choose a port that
  // the report must then show.
  for (int family : {AF_INET, AF_INET6}) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage a{};
    a.ss_family = static_cast<sa_family_t>(family);
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // Both address families keep the port at the same place.
    anyBinds.emplace_back(fd, ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port));
  }
  // The same request without the key must be refused.
  EXPECT_NE(at::Do(port, "GET", "/api/v1/debug/network").status, 200);
  auto st = at::Do(port, "GET", "/api/v1/debug/network/state", auth);
  // The sockets are closed only after the answer has come, since they have to be in the system's
  // tables while it is made.
  for (const auto& [fd, bound] : anyBinds) ::close(fd);
  ASSERT_EQ(st.status, 200) << st.body;
  for (const char* key : {"\"TCP4Connections\"", "\"TCP4Listeners\"", "\"TCP6Connections\"",
                          "\"TCP6Listeners\"", "\"UDP4Binds\"", "\"UDP6Binds\""}) {
    EXPECT_NE(st.body.find(key), std::string::npos) << key << st.body;
  }
  for (const auto& [fd, bound] : anyBinds) {
    // The port picks out the entry of this socket. Its PID and UID may be negative in the pattern,
    // so the check does not depend on whether the owner was found.
    const std::regex entry("\"Port\":" + std::to_string(bound) +
                           R"(\},"PID":-?\d+,"UID":-?\d+,"Inode":\d+,"ListensAny":true\})");
    EXPECT_TRUE(std::regex_search(st.body, entry)) << bound << "\n" << st.body;
  }
}

}  // namespace
}  // namespace firewall::network
