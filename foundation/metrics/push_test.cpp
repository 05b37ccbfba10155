#include "foundation/metrics/push.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/metrics/metrics.hpp"
#include "foundation/utils/base64.hpp"
#include "foundation/utils/freeport_test.hpp"

namespace foundation::metrics {
namespace {

// A one-request-per-connection HTTP sink on 127.0.0.1 that records requests.
class Sink {
 public:
  struct Request {
    std::string head, body;
  };

  Sink(int status, std::string reason, std::string body)
      : status_(status), reason_(std::move(reason)), body_(std::move(body)) {
    fd_ = utils::testing::listenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string URL(std::string_view path = "/metrics/job") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      size_t headEnd = std::string::npos;
      size_t want = 0;
      for (;;) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
        if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          want = cl < headEnd ? std::stoul(in.substr(cl + 16)) : 0;
        }
        if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
      }
      if (headEnd == std::string::npos) {
        // The client went away before its head was complete (a cancelled push).
        close(c);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back({in.substr(0, headEnd), in.substr(headEnd + 4)});
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status_) + " " + reason_ +
                         "\r\nContent-Length: " + std::to_string(body_.size()) +
                         "\r\nConnection: close\r\n\r\n" + body_;
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }

  int status_;
  std::string reason_, body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
};

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetForTesting(); }
  void TearDown() override { detail::ResetForTesting(); }
};

TEST_F(PushTest, PostsAllMetricsWithoutContentType) {
  Options admin;
  admin.Permission = PermitAdmin;
  admin.ExpertiseLevel = ExpertiseLevelDeveloper;
  auto c = NewCounter("pushed/total", {}, &admin);
  (*c)->Add(3);
  ASSERT_TRUE(NewGauge("g", {}, [] { return 0.5; }));

  Sink sink(204, "No Content", "");
  ASSERT_FALSE(PushMetrics(concurrency::Context::Background(), sink.URL()));
  auto reqs = sink.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /metrics/job HTTP/1.1\r\n")) << reqs[0].head;
  EXPECT_EQ(reqs[0].head.find("Content-Type"), std::string::npos) << reqs[0].head;
  EXPECT_EQ(reqs[0].head.find("Expect"), std::string::npos) << reqs[0].head;
  EXPECT_EQ(reqs[0].body, "g 0.5\npushed_total 3\n");
}

TEST_F(PushTest, NothingToSend) {
  Sink sink(204, "No Content", "");
  ASSERT_FALSE(PushMetrics(concurrency::Context::Background(), sink.URL()));
  EXPECT_TRUE(sink.Requests().empty());
}

TEST_F(PushTest, Failures) {
  ASSERT_TRUE(NewGauge("g", {}, [] { return 1.0; }));
  auto bg = concurrency::Context::Background();

  Sink notFound(404, "Not Found", "no such job\n");
  Error err = PushMetrics(bg, notFound.URL());
  EXPECT_EQ(err.Message(),
            "got 404 Not Found while writing metrics to " + notFound.URL() + ": no such job\n");

  err = PushMetrics(bg, "::not a url");
  EXPECT_TRUE(err.Message().starts_with("failed to create request: ")) << err.Message();

  err = PushMetrics(bg, "ftp://127.0.0.1/x");
  EXPECT_TRUE(err.Message().starts_with("Post \"ftp://127.0.0.1/x\": ")) << err.Message();

  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  err = PushMetrics(bg, closed);
  EXPECT_TRUE(err.Message().starts_with("Post \"" + closed + "\": ")) << err.Message();
}

TEST(RedactAddress, ReplacesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (Case c : {
           Case{"http://user:pw@host:9091/metrics/job", "http://user:***@host:9091/metrics/job"},
           // Shown as libcurl reads what it pushes to.
           Case{"https://user:pw@host", "https://user:***@host/"},
           Case{"http:/user:pw@host/x", "http://user:***@host/x"},
           Case{"http:///user:pw@host/x", "http://user:***@host/x"},
           Case{"HTTP://user:pw@host:9091/x?a=b@c:d", "http://user:***@host:9091/x?a=b@c:d"},
           Case{"http://user:@host/", "http://user:***@host/"},
           Case{"http://user:pw:more@host/", "http://user:***@host/"},
           Case{"http://:pw@host/", "http://:***@host/"},
           Case{"http://user:p%40ss:w@host/x", "http://user:***@host/x"},
           // Refused by libcurl (nothing is pushed), hidden all the same: an
           // unescaped "@" in the password hides all of it up to the host.
           Case{"http://user:p@ss@host/x", "http://user:***@host/x"},
           Case{"user:pw@host/x", "user:***@host/x"},
           Case{"http://user@host/x", "http://user@host/x"},
           Case{"http://host:9091/a@b:c", "http://host:9091/a@b:c"},
           Case{"http://host:9091/", "http://host:9091/"},
           Case{"", ""},
       }) {
    EXPECT_EQ(RedactAddress(c.in), c.want) << c.in;
  }
}

TEST_F(PushTest, PusherLoop) {
  ASSERT_TRUE(NewGauge("g", {}, [] { return 1.0; }));
  Sink ok(200, "OK", "");
  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Context::Background());
  Error result;
  std::thread t([&] { result = RunMetricsPusher(ctx, ok.URL(), std::chrono::milliseconds(10)); });
  for (int i = 0; i < 500 && ok.Requests().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  t.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_GE(ok.Requests().size(), 2u);

  Sink bad(500, "Internal Server Error", "boom");
  Error failed =
      RunMetricsPusher(concurrency::Context::Background(), bad.URL(), std::chrono::milliseconds(1));
  EXPECT_EQ(failed.Message(),
            "got 500 Internal Server Error while writing metrics to " + bad.URL() + ": boom");
}

// A collector that takes the connection, reads what comes and never answers.
class SilentCollector {
 public:
  SilentCollector() {
    fd_ = utils::testing::listenLoopback(port_);
    thread_ = std::thread([this] {
      std::vector<int> conns;
      while (!stop_) {
        std::vector<pollfd> p{{fd_, POLLIN, 0}};
        for (int c : conns) p.push_back({c, POLLIN, 0});
        if (poll(p.data(), p.size(), 20) <= 0) continue;
        if (p[0].revents & POLLIN) {
          int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) conns.push_back(c);
        }
        char buf[4096];
        for (size_t i = 1; i < p.size(); i++) {
          if (p[i].revents & POLLIN) (void)!read(p[i].fd, buf, sizeof buf);
        }
      }
      for (int c : conns) close(c);
    });
  }
  ~SilentCollector() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/metrics/job"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A collector that never answers fails the push after its time-out, below
// the interval, so the pusher goes on (the framework restarts it).
TEST_F(PushTest, CollectorThatNeverAnswersTimesOut) {
  ASSERT_TRUE(NewGauge("g", {}, [] { return 1.0; }));
  SilentCollector silent;
  auto bg = concurrency::Context::Background();
  auto start = std::chrono::steady_clock::now();
  Error err = PushMetrics(bg, silent.URL(), std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(err.Message().starts_with("Post \"" + silent.URL() + "\": ")) << err.Message();
  EXPECT_NE(err.Message().find("imed out"), std::string::npos) << err.Message();

  start = std::chrono::steady_clock::now();
  Error failed = RunMetricsPusher(bg, silent.URL(), std::chrono::milliseconds(200));
  EXPECT_TRUE(failed) << "a push that is never answered ends the run";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The push target's password never shows in an error (which the framework
// logs), while the request still carries it.
TEST_F(PushTest, PasswordStaysOutOfErrorsAndGoesToTheTarget) {
  ASSERT_TRUE(NewGauge("g", {}, [] { return 1.0; }));
  auto bg = concurrency::Context::Background();
  auto withPassword = [](const std::string& url) {
    return "http://gwuser:s3cret@" + url.substr(std::string_view("http://").size());
  };

  Sink ok(200, "OK", "");
  ASSERT_FALSE(PushMetrics(bg, withPassword(ok.URL())));
  auto reqs = ok.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].head.find("\r\nAuthorization: Basic Z3d1c2VyOnMzY3JldA==\r\n"),
            std::string::npos)
      << reqs[0].head;

  Sink denied(403, "Forbidden", "wrong job\n");
  Error err = PushMetrics(bg, withPassword(denied.URL()));
  std::string shown = "http://gwuser:***@" + denied.URL().substr(std::string_view("http://").size());
  EXPECT_EQ(err.Message(), "got 403 Forbidden while writing metrics to " + shown + ": wrong job\n");
  ASSERT_EQ(denied.Requests().size(), 1u);
  EXPECT_NE(denied.Requests()[0].head.find("Authorization: Basic "), std::string::npos);

  SilentCollector silent;
  err = PushMetrics(bg, withPassword(silent.URL()), std::chrono::milliseconds(100));
  EXPECT_TRUE(err.Message().starts_with("Post \"http://gwuser:***@127.0.0.1:")) << err.Message();
  EXPECT_EQ(err.Message().find("s3cret"), std::string::npos) << err.Message();

  auto [ctx, cancel] = concurrency::WithCancel(bg);
  cancel();
  err = PushMetrics(ctx, withPassword(ok.URL()));
  EXPECT_EQ(err.Message().find("s3cret"), std::string::npos) << err.Message();
}

// Every form of the address that libcurl takes with credentials: the
// target receives them, and no error names the password, neither as
// written nor decoded.
TEST_F(PushTest, NoFormOfTheAddressShowsThePassword) {
  ASSERT_TRUE(NewGauge("g", {}, [] { return 1.0; }));
  auto bg = concurrency::Context::Background();
  Sink denied(403, "Forbidden", "wrong job\n");
  const std::string hostPort = denied.URL("").substr(std::string_view("http://").size());
  // A port nobody listens on, for the transfer's own errors.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  const std::string closedHostPort = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    std::string before;    // up to the user information
    std::string userinfo;  // as written
    std::string login;     // what the target receives, decoded
    std::vector<std::string> secrets;
  };
  const std::vector<std::string> plain = {"s3cret"};
  for (const Case& c : std::vector<Case>{
           {"http://", "gwuser:s3cret", "gwuser:s3cret", plain},
           {"http:/", "gwuser:s3cret", "gwuser:s3cret", plain},
           {"http:///", "gwuser:s3cret", "gwuser:s3cret", plain},
           {"HTTP://", "gwuser:s3cret", "gwuser:s3cret", plain},
           {"Http:/", "gwuser:s3cret", "gwuser:s3cret", plain},
           {"http://", "gwuser:s3%40cret", "gwuser:s3@cret", {"s3%40cret", "s3@cret"}},
           {"http://", "gwuser:s3cret:x", "gwuser:s3cret:x", plain},
           {"http:/", "gwuser:s3%3acret", "gwuser:s3:cret", {"s3%3acret", "s3:cret"}},
       }) {
    const std::string address = c.before + c.userinfo + "@" + hostPort + "/metrics/job";
    SCOPED_TRACE(address);
    const size_t before = denied.Requests().size();
    Error err = PushMetrics(bg, address);
    ASSERT_TRUE(err);
    EXPECT_TRUE(
        err.Message().starts_with("got 403 Forbidden while writing metrics to http://gwuser:***@" +
                                  hostPort + "/metrics/job: "))
        << err.Message();
    auto reqs = denied.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_NE(
        reqs.back().head.find("\r\nAuthorization: Basic " + utils::Base64Encode(c.login) + "\r\n"),
        std::string::npos)
        << reqs.back().head;

    const std::string unreachable = c.before + c.userinfo + "@" + closedHostPort + "/x";
    Error failed = PushMetrics(bg, unreachable);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(
        failed.Message().starts_with("Post \"http://gwuser:***@" + closedHostPort + "/x\": "))
        << failed.Message();
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(err.Message().find(secret), std::string::npos) << err.Message();
      EXPECT_EQ(failed.Message().find(secret), std::string::npos) << failed.Message();
      EXPECT_EQ(RedactAddress(address).find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace foundation::metrics
