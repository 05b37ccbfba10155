#include "foundation/metrics/module.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/metrics/builtin.hpp"
#include "foundation/metrics/metrics.hpp"
#include "foundation/metrics/persist.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/dirs.hpp"
#include "foundation/utils/tempdir_test.hpp"
#include "foundation/utils/freeport_test.hpp"

namespace foundation::metrics {
namespace {

using namespace std::chrono_literals;
namespace storage = database::storage;

// Counts POST requests on 127.0.0.1 and answers 200, after answering 500
// to the first `failFirst` of them; keeps the request heads.
class CountingSink {
 public:
  explicit CountingSink(int failFirst = 0) : failFirst_(failFirst) {
    fd_ = utils::testing::listenLoopback(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string in;
        char buf[65536];
        // Read until the peer's body has arrived (Content-Length bytes).
        for (;;) {
          pollfd q{c, POLLIN, 0};
          if (poll(&q, 1, 200) <= 0) break;
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, n);
          auto he = in.find("\r\n\r\n");
          auto cl = in.find("Content-Length: ");
          if (he != std::string::npos && cl < he &&
              in.size() >= he + 4 + std::stoul(in.substr(cl + 16))) {
            break;
          }
        }
        bool fail = false;
        if (in.starts_with("POST ")) {
          std::lock_guard l(mu_);
          heads_.push_back(in.substr(0, in.find("\r\n\r\n")));
          fail = failFirst_-- > 0;
          if (!fail) posts_.fetch_add(1);
        }
        std::string resp =
            fail ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\nConnection: "
                   "close\r\n\r\ndenied"
                 : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(c, resp.data(), resp.size());
        close(c);
      }
    });
  }
  ~CountingSink() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/push"; }
  // Answered 200.
  int Posts() const { return posts_.load(); }
  std::vector<std::string> Heads() const {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  mutable std::mutex mu_;
  int failFirst_;                   // guarded by mu_
  std::vector<std::string> heads_;  // guarded by mu_
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> posts_{0};
  std::thread thread_;
};

TEST(MetricsModule, StartsWithInstancePushesAndSavesAtStop) {
  detail::ResetForTesting();
  detail::ResetPersistenceForTesting();
  std::string tmpl = utils::testing::makeTempDir("metricsmod");
  // Process-wide state keeps the tree: it stays reachable for the process's life.
  static auto* trees = new std::vector<std::unique_ptr<utils::DirStructure>>();
  utils::DirStructure* root = trees->emplace_back(utils::NewDirStructure(tmpl, 0755)).get();
  config::SetDataRoot(root);
  database::ResetForTesting();
  ASSERT_FALSE(database::Initialize(root));

  // The first push fails; the framework logs it and starts the pusher again.
  CountingSink sink(1);
  detail::initFlags();
  ASSERT_FALSE(flags::CommandLine().Set("metrics-instance", "gw1"));
  ASSERT_FALSE(flags::CommandLine().Set("metrics-comment", "lab"));
  const std::string hostPart = sink.URL().substr(std::string_view("http://").size());
  ASSERT_FALSE(flags::CommandLine().Set("push-metrics", "http://gwuser:s3cret@" + hostPart));
  detail::SetPushIntervalForTesting(10ms);

  storage::bbolt::InitComponent();
  auto core = std::make_shared<database::Database>();
  core->Name = "core";
  core->Description = "test";
  core->StorageType = "bbolt";
  ASSERT_TRUE(database::Register(core).has_value());

  modules::Framework* fw = modules::Framework::New();
  auto logMu = std::make_shared<std::mutex>();
  auto logs = std::make_shared<std::vector<std::string>>();
  fw->SetLogSink([logMu, logs](modules::LogLevel, const std::string& line) {
    std::lock_guard l(*logMu);
    logs->push_back(line);
  });
  // The pusher starts again after its failure without a noticeable pause.
  fw->timing.defaultBackoffDuration = 1ms;
  config::InitComponent();
  fw->Register("database", nullptr, nullptr, nullptr);
  fw->Register("api", nullptr, nullptr, nullptr);
  ASSERT_NE(config::detail::registerModule(*fw), nullptr);
  modules::Module* m = detail::registerModule(*fw);
  ASSERT_NE(m, nullptr);
  // Persistence is turned on by a module that starts after "metrics".
  fw->Register("base", nullptr, [] { return EnableMetricPersistence("core:metrics/storage"); },
               nullptr, {"metrics"});
  ASSERT_FALSE(fw->Start());

  // The options exist with the flag values as defaults.
  EXPECT_EQ(config::Concurrent.GetAsString(CfgOptionInstanceKey, "")(), "gw1");
  EXPECT_EQ(config::Concurrent.GetAsString(CfgOptionCommentKey, "")(), "lab");
  auto opt = config::GetOption(CfgOptionInstanceKey);
  ASSERT_TRUE(opt);
  EXPECT_TRUE((*opt)->Sensitive);
  EXPECT_EQ((*opt)->ExpertiseLevel, config::ExpertiseLevelExpert);
  EXPECT_TRUE(config::SetConfigOption(CfgOptionInstanceKey, config::Value("bad-name")));

  std::string out;
  WriteMetrics(out, PermitUser, ExpertiseLevelUser);
  EXPECT_NE(out.find("\nhost_mem_total{instance=\"gw1\"} "), std::string::npos) << out;
  EXPECT_NE(out.find("comment=\"lab\""), std::string::npos) << out;
  EXPECT_TRUE(errors::Is(AddGlobalLabel("x", "y"), ErrAlreadyStarted()));

  for (int i = 0; i < 400 && sink.Posts() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(sink.Posts(), 2);
  // Every request carried the credentials; the log shows the address without them.
  for (const auto& head : sink.Heads()) {
    EXPECT_NE(head.find("\r\nAuthorization: Basic Z3d1c2VyOnMzY3JldA=="), std::string::npos)
        << head;
  }
  {
    std::lock_guard l(*logMu);
    bool failureLogged = false;
    for (const auto& line : *logs) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      if (line.find("metric pusher failed") != std::string::npos) {
        failureLogged = true;
        EXPECT_NE(line.find("got 500 Internal Server Error while writing metrics to "
                            "http://gwuser:***@" + hostPart + ": denied"),
                  std::string::npos)
            << line;
      }
    }
    EXPECT_TRUE(failureLogged);
  }

  Options persist;
  persist.Persist = true;
  auto c = NewCounter("conn/total", {}, &persist);
  ASSERT_TRUE(c);
  (*c)->Add(4);
  ASSERT_FALSE(fw->Shutdown());
  database::Options all;
  all.Local = all.Internal = true;
  auto saved = database::NewInterface(all)->Get("core:metrics/storage");
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  MetricsStorage stored;
  (*saved)->Lock();
  Error unwrapErr = database::record::Unwrap(**saved, stored);
  (*saved)->Unlock();
  ASSERT_FALSE(unwrapErr);
  EXPECT_EQ(stored.Counters,
            (std::map<std::string, uint64_t>{{"conn_total{instance=\"gw1\"}", 4}}));
  database::ResetForTesting();
}

}  // namespace
}  // namespace foundation::metrics
