// Drives the WebSocket database API with Python's websockets package.
#include "foundation/api/websocket.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "foundation/api/api.hpp"
#include "foundation/api/auth.hpp"
#include "foundation/api/bridge.hpp"
#include "foundation/api/module.hpp"
#include "foundation/api/testutil_test.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/log/capture_test.hpp"
#include "foundation/utils/dirs.hpp"
#include "foundation/utils/tempdir_test.hpp"

namespace foundation::api {
namespace {

using json = nlohmann::json;

constexpr int64_t kStart = 1700000000;
std::atomic<int64_t> fakeNow{kStart};
int64_t now() { return fakeNow.load(); }

std::string tempDir() { return utils::testing::makeTempDir("api-ws"); }

int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

// A regular expression matching s literally.
std::string lit(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The reply of a record in the API record format.
std::string recordReply(std::string_view op, std::string_view type, std::string_view key,
                        std::string_view body, int64_t created, int64_t modified) {
  std::string rec(body.substr(0, body.size() - 1));
  if (rec.size() > 1) rec += ",";
  rec +=
      fmt::format(R"("_meta":{{"Created":{},"Modified":{},"Expires":0,"Deleted":0,"Key":"{}"}}}})",
                  created, modified, key);
  return lit(fmt::format("{}|{}|{}|J{}", op, type, key, rec));
}

json send(std::string data) { return {{"op", "send"}, {"data", std::move(data)}}; }
json expect(std::string literal) { return {{"op", "expect"}, {"re", lit(literal)}}; }
json expectRe(std::string re) { return {{"op", "expect"}, {"re", std::move(re)}}; }
json expectSet(std::vector<std::string> res) {
  return {{"op", "expect_set"}, {"re", std::move(res)}};
}
json connect(const char* key) { return {{"op", "connect"}, {"key", key}}; }

class WebSocketAPI : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
      skip = true;
      return;
    }
    database::record::SetNowForTesting(now);
    database::ResetForTesting();
    database::storage::bbolt::InitComponent();
    ASSERT_FALSE(database::Initialize(utils::NewDirStructure(tempDir(), 0755).release()));
    auto db = std::make_shared<database::Database>();
    db->Name = "test";
    db->Description = "test";
    db->StorageType = "bbolt";
    ASSERT_TRUE(database::Register(db));
    InitComponent();
    ASSERT_FALSE(detail::registerBuiltinEndpoints());
    ASSERT_FALSE(registerEndpointBridgeDB());
    Endpoint tick;
    tick.Path = "test/ws/tick";
    tick.Write = PermitAnyone;
    tick.ActionFunc = [](Request&) -> Result<std::string> {
      fakeNow.fetch_add(10);
      return "ticked";
    };
    ASSERT_FALSE(RegisterEndpoint(tick));
    // From its call on, no thread can be created (the test turns it off).
    Endpoint noThreads;
    noThreads.Path = "test/ws/nothreads";
    noThreads.Write = PermitAnyone;
    noThreads.ActionFunc = [](Request&) -> Result<std::string> {
      concurrency::SetFailThreadCreationForTesting(true);
      return "no threads";
    };
    ASSERT_FALSE(RegisterEndpoint(noThreads));
    testing::UseSettings({"adminkey?read=admin&write=admin", "userkey?read=user&write=user"});
    UpdateAPIKeys();
    SetWebSocketLimits({.maxMessageSize = 64 << 10, .maxOperations = 8});
    server = new testing::TestServer();

    // A secret record that the API's interface may not read.
    database::Options o;
    o.Local = true;
    o.Internal = true;
    o.AlwaysMakeSecret = true;
    auto secret = database::record::NewWrapper("test:secret/1", nullptr, formats::dsd::JSON, "{}");
    ASSERT_FALSE(database::NewInterface(o)->Put(secret));
  }
  static void TearDownTestSuite() {
    delete server;
    database::record::SetNowForTesting(nullptr);
  }

  void SetUp() override {
    // scripts/bootstrap installs it.
    if (skip) FAIL() << "python3-websockets is not installed";
  }

  // Runs the scenario with the Python client; its output on failure.
  static std::string run(const json& steps, uint16_t port = 0) {
    std::string path = tempDir() + "/scenario.json";
    std::ofstream(path) << steps.dump();
    std::string cmd =
        fmt::format("/usr/bin/python3 {}/ws_client.py ws://127.0.0.1:{}/api/database/v1 {} 2>&1",
                    GW_API_TESTDATA, port != 0 ? port : server->Port(), path);
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    return status == 0 ? std::string() : out;
  }

  // Waits until the server has made its sets and started its threads (the
  // accepting one and one per shard), which it does after it began serving;
  // returns their number.
  static size_t WaitServerStarted() {
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8) + 1;
    for (int i = 0; i < 1000 && server->Get().Threads() < threads; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return threads;
  }

  static inline bool skip = false;
  static inline testing::TestServer* server = nullptr;
};

TEST_F(WebSocketAPI, Commands) {
  const int64_t t = fakeNow.load();
  json steps = json::array();
  auto add = [&](std::initializer_list<json> l) {
    for (const auto& s : l) steps.push_back(s);
  };
  add({{{"op", "connect_fail"}, {"key", nullptr}, {"status", 401}},
       {{"op", "connect_fail"}, {"key", "userkey"}, {"status", 403}},
       connect("adminkey"),
       send(R"(1|create|test:a/1|J{"Name":"one"})"),
       expect("1|success"),
       send(R"(2|update|test:a/2|J{"Name":"two"})"),
       expect("2|success"),
       send("3|get|test:a/1"),
       expectRe(recordReply("3", "ok", "test:a/1", R"({"Name":"one"})", t, t)),
       send("4|query|query test:a/"),
       expectRe(recordReply("4", "ok", "test:a/1", R"({"Name":"one"})", t, t)),
       expectRe(recordReply("4", "ok", "test:a/2", R"({"Name":"two"})", t, t)),
       expect("4|done"),
       send("5|get|test:missing"),
       expect("5|error|database entry not found"),
       send("6|get|test:secret/1"),
       expect("6|error|access to database record denied"),
       // Malformed messages and unknown commands.
       send("get|x"),
       expect("|error|bad request: malformed message"),
       send("justone"),
       expect("|error|bad request: malformed message"),
       send("7|fetch|x"),
       expect("7|error|bad request: unknown method"),
       send("7|create|onlykey"),
       expect("|error|bad request: malformed message"),
       send("7|create|test:a/b|J"),
       expect("7|error|bad request: malformed message"),
       send("8|cancel"),
       expect("8|error|could not find subscription"),
       send("9|insert|test:a/1|{}"),
       expect("9|error|could not find any valid values"),
       send("9|insert|test:a/1|[1]"),
       expect("9|error|keys must be strings"),
       send("9|insert|test:a/1|1"),
       expect("9|error|values must be in a map"),
       send("10|query|bogus"),
       expectRe(R"(10\|error\|.+)"),
       // The query text keeps its "|".
       send(R"(11|query|query test:a/ where Name sameas "x|y")"),
       expect("11|done"),
       // qsub: the matches, "done", then the changes.
       send("12|qsub|query test:a/"),
       expectRe(recordReply("12", "ok", "test:a/1", R"({"Name":"one"})", t, t)),
       expectRe(recordReply("12", "ok", "test:a/2", R"({"Name":"two"})", t, t)),
       expect("12|done"),
       send("13|create|api:test/ws/tick|J{\"Method\":\"POST\"}"),
       expect("13|success"),
       send(R"(14|create|test:a/3|J{"Name":"three"})"),
       expectSet({lit("14|success"),
                  recordReply("12", "new", "test:a/3", R"({"Name":"three"})", t + 10, t + 10)}),
       send("15|create|api:test/ws/tick|J{\"Method\":\"POST\"}"),
       expect("15|success"),
       send(R"(16|insert|test:a/3|{"Name":"drei","Count":3})"),
       expectSet({lit("16|success"), recordReply("12", "upd", "test:a/3",
                                                 R"({"Name":"drei","Count":3})", t + 10, t + 20)}),
       send("17|delete|test:a/3"),
       expectSet({lit("17|success"), lit("12|del|test:a/3")}),
       send("12|cancel"),
       expect("12|done"),
       // sub: only the changes.
       send("18|sub|query test:b/"),
       {{"op", "quiet"}, {"ms", 100}},
       send("19|create|test:b/1|J{}"),
       expectSet({lit("19|success"), recordReply("18", "new", "test:b/1", "{}", t + 20, t + 20)}),
       send("18|cancel"),
       expect("18|done"),
       // Endpoints through the bridge database.
       send("20|get|api:ping"),
       expectRe(recordReply("20", "ok", "api:ping",
                            R"({"MimeType":"text/plain; charset=utf-8","Body":"Pong.\n"})", t + 20,
                            t + 20)),
       send("21|get|api:../debug/info"),
       expect(R"(21|error|bridged request for "/api/debug/info" violates scope)"),
       send(R"(22|update|api:test/ws/none|J{"Method":"POST"})"),
       expect("22|error|bridged api call returned unexpected error code 404"),
       {{"op", "close"}}});
  EXPECT_EQ(run(steps), "");
}

TEST_F(WebSocketAPI, LimitsAndDisconnects) {
  auto rec = database::record::NewWrapper("test:d/1", nullptr, formats::dsd::JSON, "{}");
  ASSERT_FALSE(database::NewInterface()->Put(rec));
  // Give the database's own helpers a chance to start before counting.
  auto it = database::NewInterface()->Query(
      std::make_shared<database::query::Query>(database::query::New("test:")));
  ASSERT_TRUE(it);
  while ((*it)->Next.Receive()) {
  }
  // A change that more subscribers match than the writer serves itself
  // starts the database's notifier thread, which stays: start it now.
  {
    std::vector<std::shared_ptr<database::Subscription>> subs;
    for (int i = 0; i < 8; i++) {
      auto sub = database::NewInterface()->Subscribe(
          std::make_shared<database::query::Query>(database::query::New("test:d/")));
      ASSERT_TRUE(sub);
      subs.push_back(*sub);
    }
    ASSERT_FALSE(database::NewInterface()->Put(rec));
    for (auto& sub : subs) {
      EXPECT_TRUE(sub->Feed.ReceiveFor(std::chrono::seconds(10)));
      (void)sub->Cancel();
    }
  }
  // The server starts its threads after it began serving, and its monitor
  // before it accepts the first connection: count once they are all there,
  // so once a request was answered. A thread the monitor added meanwhile (on
  // a slow machine a request looks stuck) leaves within 10 s.
  const size_t base = WaitServerStarted();
  EXPECT_EQ(testing::Do(server->Port(), "GET", "/api/v1/ping").status, 200);
  for (int i = 0; i < 3000 && server->Get().Threads() > base; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int baseline = threadCount();
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = threadCount();
    if (now == baseline) break;
    baseline = now;
  }

  json steps = json::array({connect("adminkey")});
  for (int i = 1; i <= 8; i++) steps.push_back(send(fmt::format("s{}|sub|query test:z/", i)));
  steps.push_back(send("s9|sub|query test:z/"));
  steps.push_back(expect("s9|error|too many concurrent operations"));
  // At the limit, cancelling still works.
  steps.push_back(send("s1|cancel"));
  steps.push_back(expect("s1|done"));
  steps.push_back({{"op", "send_size"}, {"size", 70000}});
  steps.push_back({{"op", "expect_close"}, {"code", 1009}});
  EXPECT_EQ(run(steps), "");

  // A client that closes normally and one that leaves without closing, both
  // with operations running.
  EXPECT_EQ(run(json::array({connect("adminkey"),
                             send("s|sub|query test:"),
                             {{"op", "quiet"}, {"ms", 50}},
                             {{"op", "close"}}})),
            "");
  EXPECT_EQ(run(json::array({connect("adminkey"),
                             send("q|qsub|query test:d/"),
                             expectRe(R"(q\|ok\|test:d/1\|.*)"),
                             expect("q|done"),
                             send("s|sub|query test:"),
                             {{"op", "drop"}}})),
            "");

  // A thread the server added for the blocking sessions ends after 10 s
  // without work: wait well beyond that.
  for (int i = 0; i < 3000 && (OpenDatabaseAPISessions() != 0 || threadCount() > baseline); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OpenDatabaseAPISessions(), 0);
  EXPECT_LE(threadCount(), baseline);
}

// A request that gets no thread is answered with the reason; the session
// goes on serving.
TEST_F(WebSocketAPI, RequestWithoutAThreadIsAnsweredWithTheReason) {
  std::string out = run(json::array({
      connect("adminkey"),
      send(R"(n|create|api:test/ws/nothreads|J{"Method":"POST"})"),
      expect("n|success"),
      send("g|get|test:ws/none"),
      expect("g|error|cannot start operation: failed to start thread: Resource temporarily "
             "unavailable"),
      send("q|query|query test:"),
      expect("q|error|cannot start operation: failed to start thread: Resource temporarily "
             "unavailable"),
      {{"op", "close"}},
  }));
  concurrency::SetFailThreadCreationForTesting(false);
  EXPECT_EQ(out, "");
  for (int i = 0; i < 1000 && OpenDatabaseAPISessions() != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OpenDatabaseAPISessions(), 0);
}

// A cancel sent right behind its "sub" or "qsub" finds the operation: the
// subscription ends with "done" and delivers nothing afterwards.
TEST_F(WebSocketAPI, CancelRightAfterSubscribing) {
  json steps = json::array({connect("adminkey")});
  for (int i = 0; i < 20; i++) {
    steps.push_back(send(fmt::format("s{}|sub|query test:c/", i)));
    steps.push_back(send(fmt::format("s{}|cancel", i)));
    steps.push_back(expect(fmt::format("s{}|done", i)));
    // The current matches end with "done", the cancelled feed with another.
    steps.push_back(send(fmt::format("q{}|qsub|query test:c/", i)));
    steps.push_back(send(fmt::format("q{}|cancel", i)));
    steps.push_back(expect(fmt::format("q{}|done", i)));
    steps.push_back(expect(fmt::format("q{}|done", i)));
  }
  steps.push_back(send(R"(w|create|test:c/1|J{})"));
  steps.push_back(expect("w|success"));
  steps.push_back({{"op", "quiet"}, {"ms", 100}});
  steps.push_back({{"op", "close"}});
  EXPECT_EQ(run(steps), "");
}

int fdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

// Opens a session with a bare handshake; the answer (head, and body when it
// says its length). *fd is the connection.
std::string openSession(uint16_t port, int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
  std::string req =
      "GET /api/database/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer adminkey\r\n"
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (::write(*fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return "no write";
  std::string in;
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
  size_t cl = in.find("Content-Length: ");
  size_t len = cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0;
  while (in.size() < end + 4 + len) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// Sessions count against a cap of their own; each costs its socket's
// descriptor, all of them share one I/O context.
TEST_F(WebSocketAPI, SessionsBeyondTheirCapAreRefused) {
  const WebSocketLimits saved = GetWebSocketLimits();
  WebSocketLimits l = saved;
  l.maxSessions = 3;
  SetWebSocketLimits(l);
  auto waitSessions = [](int64_t n) {
    for (int i = 0; i < 1000 && OpenDatabaseAPISessions() != n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return OpenDatabaseAPISessions();
  };
  // The server's own sets are there before the count.
  WaitServerStarted();
  const int fdsBefore = fdCount();
  int fds[4];
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(openSession(server->Port(), &fds[i]).starts_with("HTTP/1.1 101 ")) << i;
  }
  EXPECT_EQ(waitSessions(3), 3);
  // Both ends of three connections, and the one I/O context (epoll, eventfd,
  // timerfd).
  EXPECT_LE(fdCount() - fdsBefore, 3 * 2 + 3);
  std::string refused = openSession(server->Port(), &fds[3]);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\ncould not upgrade: too many open sessions\n")) << refused;
  ::close(fds[3]);
  ::close(fds[0]);
  EXPECT_EQ(waitSessions(2), 2);
  EXPECT_TRUE(openSession(server->Port(), &fds[0]).starts_with("HTTP/1.1 101 "));
  for (int i = 0; i < 3; i++) ::close(fds[i]);
  EXPECT_EQ(waitSessions(0), 0);
  SetWebSocketLimits(saved);
}

// Sessions whose clients stop reading (a frozen page, a suspended laptop)
// hold every place among the sessions only until their writes pass the
// server's write time-out: then each ends as a failed write does, and a new
// session opens. A session that reads but is idle longer than that stays.
TEST_F(WebSocketAPI, ClientsThatStopReadingLoseTheirSessions) {
  ServerOptions o;
  o.writeTimeout = std::chrono::seconds(2);
  testing::TestServer srv(o);
  foundation::log::testing::LogCapture logs;
  const int64_t before = OpenDatabaseAPISessions();
  const int64_t cap = static_cast<int64_t>(GetWebSocketLimits().maxSessions) - before;
  ASSERT_GT(cap, 0);
  FILE* clients = ::popen(
      fmt::format("/usr/bin/python3 {}/ws_stalled_clients.py ws://127.0.0.1:{}/api/database/v1 "
                  "adminkey {} 'query test:stall/' 2>&1",
                  GW_API_TESTDATA, srv.Port(), cap)
          .c_str(),
      "r");
  ASSERT_NE(clients, nullptr);
  int pid = 0;
  // The clients go with the test, however it ends.
  struct Stop {
    FILE* f;
    int& pid;
    ~Stop() {
      if (pid > 0) ::kill(pid, SIGTERM);
      ::pclose(f);
    }
  } stop{clients, pid};
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, clients), nullptr);
  ASSERT_EQ(std::sscanf(line, "ready %d", &pid), 1) << line;
  auto waitSessions = [](int64_t n, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (OpenDatabaseAPISessions() != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return OpenDatabaseAPISessions();
  };
  ASSERT_EQ(waitSessions(before + cap, std::chrono::seconds(10)), before + cap);
  int fd = -1;
  std::string refused = openSession(srv.Port(), &fd);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  ::close(fd);

  // Changes for every subscriber, 256 KiB each, more than the socket
  // buffers of such a client's connection hold (the client's small segments
  // keep the server's buffer small): then the writes wait. A record now and
  // then while the sessions end, should a kernel buffer more.
  auto db = database::NewInterface();
  const std::string body = R"({"Pad":")" + std::string(2048, 'x') + R"("})";
  int written = 0;
  auto put = [&] {
    auto rec = database::record::NewWrapper(fmt::format("test:stall/{}", written++ % 200), nullptr,
                                            formats::dsd::JSON, body);
    return db->Put(rec);
  };
  for (int i = 0; i < 128; i++) ASSERT_FALSE(put());
  const auto filled = std::chrono::steady_clock::now();
  while (OpenDatabaseAPISessions() != before &&
         std::chrono::steady_clock::now() - filled < std::chrono::seconds(60)) {
    ASSERT_FALSE(put());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto gone = std::chrono::steady_clock::now() - filled;
  EXPECT_EQ(OpenDatabaseAPISessions(), before);
  // The write time-out, and a few seconds for a busy machine (more under a
  // sanitizer, where the one thread that writes for every session is slow).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr auto kSlack = std::chrono::seconds(15);
#else
  constexpr auto kSlack = std::chrono::seconds(5);
#endif
  EXPECT_LT(gone, o.writeTimeout + kSlack)
      << std::chrono::duration_cast<std::chrono::milliseconds>(gone).count() << " ms";
  EXPECT_EQ(logs.Count("api: websocket connection error with "), static_cast<size_t>(cap))
      << logs.All();
  EXPECT_EQ(logs.Count("websocket: The socket was closed due to a timeout"),
            static_cast<size_t>(cap));

  // A new session opens, and one that reads keeps its place while idle
  // longer than the write time-out.
  EXPECT_EQ(run(json::array({connect("adminkey"),
                             {{"op", "quiet"}, {"ms", 3000}},
                             send("g|get|test:stall/0"),
                             expectRe(R"(g\|ok\|test:stall/0\|J.*)"),
                             {{"op", "close"}}}),
                srv.Port()),
            "");
}

TEST_F(WebSocketAPI, RefusesPlainRequests) {
  auto r =
      testing::Do(server->Port(), "GET", "/api/database/v1", {"Authorization: Bearer adminkey"});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("could not upgrade: ")) << r.body;
}

}  // namespace
}  // namespace foundation::api
