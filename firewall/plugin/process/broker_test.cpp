/*
 * Runs brokers inside one process, either two joined by an in-memory Wire or single ones fed
 * through Receive. Served connections still use real Unix sockets, created in a private temporary
 * directory that must be empty again after each test. Short cuts the waits to 100 ms; tests where
 * something else has to end a Dial raise dial_wait far above that. RunStream returns only when its
 * reader ends, so tests close the Wire's channels before joining the stream threads.
 */
#include "firewall/plugin/process/broker.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <thread>

#include "firewall/plugin/process/testdata/fixture_kind.hpp"
#include "firewall/plugin/process/testdata/private_tmpdir.hpp"
#include "firewall/plugin/process/tls.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"

namespace firewall::plugin::process {
namespace {

using namespace std::chrono_literals;
using foundation::Error;
using testdata::PrivateTmpDir;
namespace cc = foundation::concurrency;

BrokerTimeouts Short() {
  BrokerTimeouts t;
  t.dial_wait = 100ms;
  t.pending_ttl = 100ms;
  t.stop_grace = 100ms;
  return t;
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp_.Path().c_str(), 1); }
  void TearDown() override {
    // A socket file left behind by a broker fails the test here.
    EXPECT_TRUE(tmp_.Entries().empty());
    ::unsetenv("TMPDIR");
  }
  PrivateTmpDir tmp_;
};

TEST_F(BrokerTest, IdsCountFromOne) {
  GRPCBroker b;
  EXPECT_EQ(b.NextId(), 1u);
  EXPECT_EQ(b.NextId(), 2u);
  EXPECT_EQ(b.NextId(), 3u);
}

// Two ends of a StartStream call, in memory.
struct Wire {
  cc::Channel<ConnInfo> to_plugin{8}, to_host{8};
  // Copies of a channel share one queue, so closing the Wire's member also ends a reader that
  // holds a copy.
  static std::function<bool(ConnInfo*)> Reader(cc::Channel<ConnInfo> ch) {
    return [ch](ConnInfo* out) {
      auto r = ch.Receive();
      if (!r) return false;
      *out = *r.item;
      return true;
    };
  }
  static std::function<bool(const ConnInfo&)> Writer(cc::Channel<ConnInfo> ch) {
    // Send returns an error, empty on success, while the broker expects true for a message that
    // was sent.
    return [ch](const ConnInfo& i) { return !ch.Send(i); };
  }
};

TEST_F(BrokerTest, ServesNumberedConnectionsToTheOtherEnd) {
  BrokerTimeouts t;
  t.stop_grace = 100ms;
  GRPCBroker host(t), plugin(t);
  Wire wire;
  std::thread host_stream(
      [&] { host.RunStream(Wire::Reader(wire.to_host), Wire::Writer(wire.to_plugin)); });
  std::thread plugin_stream(
      [&] { plugin.RunStream(Wire::Reader(wire.to_plugin), Wire::Writer(wire.to_host)); });

  std::vector<std::thread> serving;
  for (std::string tag : {"one", "two"}) {
    uint32_t id = host.NextId();
    // id and tag are copied because they go out of scope before the thread ends; host outlives it.
    serving.emplace_back([&host, id, tag] {
      EXPECT_FALSE(host.AcceptAndServe(id, testdata::HostConfigFactory(tag)));
    });
    auto conn = plugin.Dial(id);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    auto v = testdata::CallGetValue(*conn, "k");
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    // The tag in the answer shows that each id reached its own server.
    EXPECT_EQ(*v, "host:k:" + tag);
  }
  EXPECT_EQ(tmp_.Entries().size(), 2u);  // one socket per served id
  // AcceptAndServe blocks until Close, so this has to come before the joins. The wires are closed
  // afterwards to end both readers.
  host.Close();
  for (auto& t : serving) t.join();
  wire.to_host.Close();
  wire.to_plugin.Close();
  host_stream.join();
  plugin_stream.join();
}

TEST_F(BrokerTest, MutualTLSOnBrokeredConnections) {
  auto host_cert = GenerateSelfSigned();
  auto plugin_cert = GenerateSelfSigned();
  auto other_cert = GenerateSelfSigned();
  ASSERT_TRUE(host_cert && plugin_cert && other_cert);
  BrokerTimeouts t;
  t.stop_grace = 100ms;
  GRPCBroker host(t, TLSConfig{host_cert->cert_pem, host_cert->key_pem, plugin_cert->cert_pem});
  GRPCBroker plugin(t, TLSConfig{plugin_cert->cert_pem, plugin_cert->key_pem, host_cert->cert_pem});
  // The stranger trusts the host's certificate, so a refusal can only come from the host not
  // accepting the stranger's.
  GRPCBroker stranger(t, TLSConfig{other_cert->cert_pem, other_cert->key_pem, host_cert->cert_pem});
  GRPCBroker plain(t);
  Wire wire;
  std::thread host_stream(
      [&] { host.RunStream(Wire::Reader(wire.to_host), Wire::Writer(wire.to_plugin)); });

  uint32_t id = host.NextId();
  std::thread serving(
      [&] { EXPECT_FALSE(host.AcceptAndServe(id, testdata::HostConfigFactory("tls"))); });
  // The test takes the announcement off the wire itself and hands the same message to three
  // brokers, which is why only the host runs a stream.
  auto sent = wire.to_plugin.Receive();
  ASSERT_TRUE(sent.ok());
  for (GRPCBroker* b : {&plugin, &stranger, &plain}) b->Receive(*sent.item);

  auto conn = plugin.Dial(id);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto v = testdata::CallGetValue(*conn, "k");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v, "host:k:tls");
  // Neither a certificate the host does not trust nor none at all gets in.
  for (GRPCBroker* b : {&stranger, &plain}) {
    auto c = b->Dial(id);
    // Dial succeeds even here because the channel has not connected yet; the refusal appears at
    // the call.
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(testdata::CallGetValue(*c, "k").has_value());
  }
  // Checked while the host still serves, as stopping removes the socket file. Only the owner may
  // read and write it.
  struct stat st {};
  auto entries = tmp_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(::stat((tmp_.Path() + "/" + entries[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  host.Close();
  serving.join();
  wire.to_host.Close();
  wire.to_plugin.Close();
  host_stream.join();
}

TEST_F(BrokerTest, DialWithoutConnInfoTimesOut) {
  GRPCBroker b(Short());
  auto start = std::chrono::steady_clock::now();
  auto r = b.Dial(7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "timeout waiting for connection info");
  // The default dial_wait is 5 s, so staying below it shows that the configured 100 ms was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(BrokerTest, UnusedConnInfoIsDiscarded) {
  GRPCBroker b(Short());
  b.Receive(ConnInfo{3, "unix", "/nonexistent"});
  // Twice the lifetime of the message. Dial then sweeps the old entry, makes a fresh one and waits
  // its own 100 ms in vain.
  std::this_thread::sleep_for(200ms);  // past pending_ttl
  auto r = b.Dial(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "timeout waiting for connection info");
}

// The unsupported network marks the first message: had the second replaced it, Dial would return a
// channel instead of an error naming udp.
TEST_F(BrokerTest, FirstUnreadConnInfoWinsAndNetworkIsChecked) {
  GRPCBroker b(Short());
  b.Receive(ConnInfo{4, "udp", "/a"});
  b.Receive(ConnInfo{4, "unix", "/b"});
  auto r = b.Dial(4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Unknown address type: udp");
}

TEST_F(BrokerTest, DialWaitsForLateConnInfo) {
  BrokerTimeouts t = Short();
  t.dial_wait = 5s;
  GRPCBroker b(t);
  auto dial = std::async(std::launch::async, [&] { return b.Dial(5); });
  // Gives Dial time to register first. Should Receive win the race, the stored message still
  // serves the Dial.
  std::this_thread::sleep_for(20ms);
  b.Receive(ConnInfo{5, "unix", "/nonexistent"});
  auto r = dial.get();
  EXPECT_TRUE(r.has_value());  // channels connect lazily
}

// No stream runs, so the announcement is never taken and AcceptAndServe hangs in its send until
// Close makes it fail.
TEST_F(BrokerTest, CloseFailsAcceptAndServeWaitingForAStream) {
  GRPCBroker b(Short());
  std::thread serving([&] {
    Error err = b.AcceptAndServe(b.NextId(), testdata::HostConfigFactory("x"));
    EXPECT_TRUE(err);
  });
  std::this_thread::sleep_for(20ms);
  b.Close();
  serving.join();
}

TEST_F(BrokerTest, DialEndsWithItsContext) {
  BrokerTimeouts t = Short();
  t.dial_wait = 60s;
  GRPCBroker b(t);
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  auto dial = std::async(std::launch::async, [&, ctx = ctx] { return b.Dial(ctx, 9); });
  std::this_thread::sleep_for(20ms);
  cancel();
  auto r = dial.get();
  ASSERT_FALSE(r.has_value());
  // With a dial_wait of 60 s only the cancelled context can end the wait, and its own error has to
  // come back rather than the timeout text.
  EXPECT_TRUE(foundation::errors::Is(r.error(), cc::ErrCanceled()));
}

TEST_F(BrokerTest, CloseEndsWaitingDials) {
  BrokerTimeouts t = Short();
  t.dial_wait = 60s;
  GRPCBroker b(t);
  auto dial = std::async(std::launch::async, [&] { return b.Dial(9); });
  std::this_thread::sleep_for(20ms);
  b.Close();
  auto r = dial.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "broker closed");
}

// Linux lists one directory per thread here; the entries that start with a dot are no threads.
// Gives 0 if the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A hostile plugin floods the stream with connection infos: receiving them
// costs no thread, the table stays capped, and the ids in use still work.
TEST_F(BrokerTest, FloodOfConnInfosCostsNoThreads) {
  BrokerTimeouts t = Short();
  t.pending_ttl = 60s;  // nothing expires during the flood
  t.max_pending = 64;
  GRPCBroker b(t);
  Wire wire;
  std::thread stream([&] { b.RunStream(Wire::Reader(wire.to_host), Wire::Writer(wire.to_plugin)); });
  // RunStream may not have started its sender yet; the margin of 2 below leaves room for that.
  const int before = ThreadCount();
  int peak = before;
  // Even steps give 20000 distinct ids from 1000 up, odd ones repeat the ids 0 to 6. Id 2 first
  // comes at i = 9, long before 64 messages are stored, so the Dial at the end finds it.
  for (uint32_t i = 0; i < 40000; ++i) {
    // Distinct ids, and many duplicates of a few.
    uint32_t id = i % 2 == 0 ? 1000 + i : i % 7;
    ASSERT_FALSE(wire.to_host.Send(ConnInfo{id, "unix", "/flood"}));
    if (i % 1000 == 0) peak = std::max(peak, ThreadCount());
  }
  // The stream has handled what it read once the buffer drains.
  while (wire.to_host.Len() > 0) std::this_thread::sleep_for(1ms);
  peak = std::max(peak, ThreadCount());
  EXPECT_LE(peak, before + 2);
  EXPECT_LE(b.PendingCount(), t.max_pending);

  // A duplicate of an unread message is dropped: the first one stays.
  auto first = b.Dial(2);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  wire.to_host.Close();
  stream.join();
  b.Close();
}

TEST_F(BrokerTest, ExpiredConnInfosAreSweptAndFreeTheCap) {
  BrokerTimeouts t = Short();
  t.max_pending = 4;
  GRPCBroker b(t);
  // Ids 1 to 4 fill the cap and 5 to 10 are dropped.
  for (uint32_t id = 1; id <= 10; ++id) b.Receive(ConnInfo{id, "unix", "/x"});
  EXPECT_EQ(b.PendingCount(), 4u);
  std::this_thread::sleep_for(150ms);  // past pending_ttl
  // PendingCount sweeps by itself, so the entries go without a new message arriving.
  EXPECT_EQ(b.PendingCount(), 0u);
  // Accepted only if the sweep also lowered the stored count; otherwise the cap of 4 would still
  // refuse it and Dial would time out.
  b.Receive(ConnInfo{20, "udp", "/y"});
  auto r = b.Dial(20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Unknown address type: udp");
  EXPECT_EQ(b.PendingCount(), 0u);  // a used entry goes at once
}

TEST_F(BrokerTest, AcceptAndServeReportsListenFailures) {
  // The 110 characters alone exceed the 108 bytes Linux has for a Unix socket path. TMPDIR changes
  // only in the environment, so TearDown still checks the original directory.
  std::string deep = tmp_.Path() + "/" + std::string(110, 'x');
  ::setenv("TMPDIR", deep.c_str(), 1);
  GRPCBroker b(Short());
  Error err = b.AcceptAndServe(1, testdata::HostConfigFactory("x"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("too long for a Unix socket"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace firewall::plugin::process
