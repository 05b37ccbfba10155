#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "foundation/api/api.hpp"
#include "foundation/api/auth.hpp"
#include "foundation/api/server.hpp"
#include "foundation/api/testutil_test.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/eventually_test.hpp"

namespace foundation::api {
namespace {

using testing::Do;
using testing::TestServer;
using testing::UseSettings;

void registerOnce() {
  static bool done = [] {
    Endpoint ping;
    ping.Path = "test/s/ping";
    ping.Read = PermitAnyone;
    ping.ActionFunc = [](Request&) -> Result<std::string> { return "Pong."; };
    EXPECT_FALSE(RegisterEndpoint(ping));
    Endpoint post;
    post.Path = "test/s/post";
    post.Write = PermitAnyone;
    post.ActionFunc = [](Request& r) -> Result<std::string> {
      return std::to_string(r.InputData.size());
    };
    EXPECT_FALSE(RegisterEndpoint(post));
    Endpoint panic;
    panic.Path = "test/s/panic";
    panic.Read = PermitAnyone;
    panic.ActionFunc = [](Request&) -> Result<std::string> { throw std::runtime_error("boom"); };
    EXPECT_FALSE(RegisterEndpoint(panic));
    return true;
  }();
  (void)done;
}

const std::vector<std::pair<std::string, std::string>> kSecurityHeaders = {
    {"Referrer-Policy", "no-referrer"}, {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "deny"},        {"X-XSS-Protection", "1; mode=block"},
    {"X-DNS-Prefetch-Control", "off"},
};

TEST(ServerTest, AnswersWithExactHeaders) {
  auto dev = UseSettings();
  registerOnce();
  TestServer srv;
  auto r = Do(srv.Port(), "GET", "/api/v1/test/s/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Pong.\n");
  for (const auto& [k, v] : kSecurityHeaders) EXPECT_EQ(r.Header(k), v) << k;
  EXPECT_EQ(r.Header("Content-Security-Policy"),
            "default-src 'self'; connect-src https://*.norvel.io 'self'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Length"), "6");

  // Refusals carry the security headers too; developer mode drops the CSP.
  dev->store(true);
  auto nf = Do(srv.Port(), "GET", "/nowhere");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "Not found.\n");
  for (const auto& [k, v] : kSecurityHeaders) EXPECT_EQ(nf.Header(k), v) << k;
  EXPECT_FALSE(nf.Has("Content-Security-Policy"));
  dev->store(false);
}

int connectLoopback(uint16_t port) {
  // Not inherited by the programs and servers that tests start meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads one answer: the head, then as many body bytes as Content-Length
// says (none when withBody is false).
std::string readAnswer(int fd, std::string& buf, bool withBody = true) {
  char tmp[4096];
  auto fill = [&] {
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::exchange(buf, "");
  }
  end += 4;
  size_t len = 0;
  size_t cl = buf.find("Content-Length: ");
  if (withBody && cl != std::string::npos && cl < end) len = std::stoul(buf.substr(cl + 16));
  while (buf.size() < end + len && fill()) {
  }
  std::string answer = buf.substr(0, end + len);
  buf.erase(0, end + len);
  return answer;
}

TEST(ServerTest, AnswersOnTheWire) {
  UseSettings();
  registerOnce();
  TestServer srv;
  int fd = connectLoopback(srv.Port());
  auto send = [&](std::string_view req) {
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  };
  const std::string head =
      "Referrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: deny\r\n"
      "X-XSS-Protection: 1; mode=block\r\n"
      "X-DNS-Prefetch-Control: off\r\n"
      "Content-Security-Policy: default-src 'self'; connect-src https://*.norvel.io 'self'; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data:\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n";
  std::string buf;
  send("GET /api/v1/test/s/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(readAnswer(fd, buf), "HTTP/1.1 200 OK\r\n" + head + "Content-Length: 6\r\n\r\nPong.\n");
  // HEAD: the length of the body that is not sent; the connection stays usable.
  send("HEAD /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(readAnswer(fd, buf, false),
            "HTTP/1.1 404 Not Found\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "X-Frame-Options: deny\r\n"
            "X-XSS-Protection: 1; mode=block\r\n"
            "X-DNS-Prefetch-Control: off\r\n"
            "Content-Security-Policy: default-src 'self'; connect-src https://*.norvel.io 'self'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: 11\r\n\r\n");
  // HTTP/1.0 without keep-alive: told and closed after the answer.
  send("GET /api/v1/test/s/ping HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(readAnswer(fd, buf),
            "HTTP/1.1 200 OK\r\n" + head + "Content-Length: 6\r\nConnection: close\r\n\r\nPong.\n");
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  EXPECT_EQ(buf, "");
  ::close(fd);
}

TEST(ServerTest, HeaderChangesAfterWriteHeaderHaveNoEffect) {
  UseSettings();
  static bool reg = [] {
    auto h = WrapInAuthHandler(
        [](ResponseWriter& w, HTTPRequest&) {
          w.Header().Set("X-Before", "1");
          w.WriteHeader(202);
          // Still readable, but no longer sent.
          EXPECT_EQ(w.Header().Get("X-Before"), "1");
          w.Header().Set("X-After", "1");
          w.Header().Del("X-Before");
          (void)w.Write("body");
        },
        PermitAnyone, PermitAnyone);
    EXPECT_TRUE(RegisterHandler("/test/late-header", h).has_value());
    return true;
  }();
  (void)reg;
  TestServer srv;
  auto r = Do(srv.Port(), "GET", "/test/late-header");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.Header("X-Before"), "1");
  EXPECT_FALSE(r.Has("X-After"));
  EXPECT_EQ(r.body, "body");
}

TEST(ServerTest, ChecksOriginAndAnswersCORS) {
  auto dev = UseSettings();
  registerOnce();
  TestServer srv;
  const std::string path = "/api/v1/test/s/ping";
  struct Case {
    std::string name, origin, host;
    bool devMode;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"same host and port", "http://127.0.0.1:817", "127.0.0.1:817", false, 200, "Pong.\n"},
      {"other port", "http://127.0.0.1:3000", "127.0.0.1:817", false, 403,
       "Cross-Origin Request Denied.\n"},
      {"other port, dev", "http://127.0.0.1:3000", "127.0.0.1:817", true, 200, "Pong.\n"},
      {"localhost without port", "http://localhost", "localhost:817", false, 403,
       "Cross-Origin Request Denied.\n"},
      {"extension", "chrome-extension://abcdef", "127.0.0.1:817", false, 200, "Pong.\n"},
      {"unparsable", "http://a b", "127.0.0.1:817", false, 403, "Invalid Origin.\n"},
      {"foreign", "https://evil.example", "127.0.0.1:817", true, 403,
       "Cross-Origin Request Denied.\n"},
  };
  for (const auto& c : cases) {
    dev->store(c.devMode);
    auto r = Do(srv.Port(), "GET", path, {"Origin: " + c.origin, "Host: " + c.host});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.origin) << c.name;
      EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "*");
      EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "*");
      EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(r.Header("Access-Control-Expose-Headers"), "*");
      EXPECT_EQ(r.Header("Access-Control-Max-Age"), "60");
      EXPECT_EQ(r.Header("Vary"), "Origin");
    } else {
      EXPECT_FALSE(r.Has("Access-Control-Allow-Origin")) << c.name;
    }
  }
  dev->store(false);
}

TEST(ServerTest, RefusesForeignHostNames) {
  UseSettings();
  registerOnce();
  TestServer srv;
  for (std::string host : {"127.0.0.1:817", "localhost:1", "[::1]:817", "LOCALHOST"}) {
    EXPECT_EQ(Do(srv.Port(), "GET", "/api/v1/test/s/ping", {"Host: " + host}).status, 200) << host;
  }
  for (std::string host : {"evil.example", "evil.example:817", "127.0.0.2"}) {
    auto r = Do(srv.Port(), "GET", "/api/v1/test/s/ping", {"Host: " + host});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "Invalid Host.\n");
  }
  // On the wire: a host named twice, or missing, is a bad request; an
  // absolute target's authority is the host.
  struct Case {
    std::string name, head, want;
  };
  const std::vector<Case> cases = {
      {"two hosts", "GET /api/v1/test/s/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two equal hosts",
       "GET /api/v1/test/s/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"no host", "GET /api/v1/test/s/ping HTTP/1.1\r\n", "HTTP/1.1 400 Bad Request"},
      {"no host, 1.0", "GET /api/v1/test/s/ping HTTP/1.0\r\n", "HTTP/1.1 400 Bad Request"},
      {"foreign absolute target",
       "GET http://evil.example/api/v1/test/s/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"local absolute target",
       "GET http://127.0.0.1:817/api/v1/test/s/ping HTTP/1.1\r\nHost: evil.example\r\n",
       "HTTP/1.1 200 OK"},
      {"head too large",
       "GET /api/v1/test/s/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
           std::string(2 << 20, 'x') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    int fd = connectLoopback(srv.Port());
    std::string req = c.head + "\r\n";
    // A head beyond the limit may be cut off by the answer.
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string buf;
    std::string answer = readAnswer(fd, buf);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.want) << c.name;
    if (c.want == "HTTP/1.1 403 Forbidden") {
      EXPECT_TRUE(answer.ends_with("Invalid Host.\n"));
    }
    ::close(fd);
  }
}

TEST(ServerTest, PreflightRoutesAndRedirects) {
  UseSettings();
  registerOnce();
  TestServer srv;
  const uint16_t p = srv.Port();
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(p);

  auto pre =
      Do(p, "OPTIONS", "/api/v1/test/s/post", {origin, "Access-Control-Request-Method: POST"});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:" + std::to_string(p));

  auto noMethod = Do(p, "OPTIONS", "/api/v1/test/s/post", {origin});
  EXPECT_EQ(noMethod.status, 405);
  EXPECT_EQ(noMethod.body, "Method not allowed.\n");

  auto patch = Do(p, "PATCH", "/api/v1/test/s/ping");
  EXPECT_EQ(patch.status, 405);
  EXPECT_EQ(patch.body, "Method not allowed.\n");
  auto none = Do(p, "PATCH", "/no/route");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "Not found.\n");

  auto redir = Do(p, "GET", "/api/v1//test/s/ping?a=1");
  EXPECT_EQ(redir.status, 301);
  EXPECT_EQ(redir.Header("Location"), "/api/v1/test/s/ping?a=1");
  EXPECT_EQ(redir.body, "<a href=\"/api/v1/test/s/ping?a=1\">Moved Permanently</a>.\n\n");
  {
    // The client's query text is escaped in the page.
    int fd = connectLoopback(p);
    std::string req =
        "GET /api/v1//test/s/ping?a=\"><script>x('&')</script> HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string buf;
    std::string answer = readAnswer(fd, buf);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 301 ")) << answer;
    EXPECT_TRUE(answer.ends_with(
        "\r\n\r\n<a href=\"/api/v1/test/s/ping?a=&#34;&gt;&lt;script&gt;x(&#39;&amp;&#39;)&lt;/"
        "script&gt;\">Moved Permanently</a>.\n\n"))
        << answer;
  }
  // A trailing slash is kept (and then names no endpoint).
  auto slash = Do(p, "GET", "/api/v1/test/s/ping/");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, "Not found.\n");
}

TEST(ServerTest, PanicGives500AndServerKeepsServing) {
  auto dev = UseSettings();
  registerOnce();
  TestServer srv;
  auto r = Do(srv.Port(), "GET", "/api/v1/test/s/panic");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error.\n");
  dev->store(true);
  auto d = Do(srv.Port(), "GET", "/api/v1/test/s/panic");
  EXPECT_EQ(d.status, 500);
  EXPECT_TRUE(d.body.starts_with("Internal Server Error: boom\n\n")) << d.body;
  dev->store(false);
  EXPECT_EQ(Do(srv.Port(), "GET", "/api/v1/test/s/ping").status, 200);
}

TEST(ServerTest, BodyLimit) {
  UseSettings();
  registerOnce();
  TestServer srv;
  auto ok = Do(srv.Port(), "POST", "/api/v1/test/s/post", {}, std::string(100000, 'x'));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "100000\n");
  // Declared too large: refused without reading the body.
  auto big = Do(srv.Port(), "POST", "/api/v1/test/s/post", {"Content-Length: 20000001"}, "", true);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "too much input data\n");
}

// The resident set of this process in bytes.
int64_t residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

// Requests refused on their head are answered without reading their body,
// and the connection closes behind the answer.
TEST(ServerTest, RefusesBeforeReadingBody) {
  UseSettings({"adminkey?read=admin&write=admin"});
  UpdateAPIKeys();
  registerOnce();
  static bool reg = [] {
    Endpoint admin;
    admin.Path = "test/s/adminpost";
    admin.Write = PermitAdmin;
    admin.ActionFunc = [](Request& r) -> Result<std::string> {
      return std::to_string(r.InputData.size());
    };
    EXPECT_FALSE(RegisterEndpoint(admin));
    return true;
  }();
  (void)reg;
  TestServer srv;
  struct Case {
    std::string name, head, wantStatus;
  };
  const std::vector<Case> cases = {
      {"wrong host", "POST /api/v1/test/s/post HTTP/1.1\r\nHost: evil.example\r\n", "403"},
      {"cross origin",
       "POST /api/v1/test/s/post HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n",
       "403"},
      {"no credentials", "POST /api/v1/test/s/adminpost HTTP/1.1\r\nHost: 127.0.0.1\r\n", "401"},
      {"unknown route", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n", "404"},
  };
  for (const auto& c : cases) {
    int fd = connectLoopback(srv.Port());
    std::string req = c.head + "Content-Length: 20000000\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    auto start = std::chrono::steady_clock::now();
    std::string buf;
    std::string answer = readAnswer(fd, buf);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.wantStatus + " ")) << c.name << ": " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name;
    char tmp[16];
    EXPECT_EQ(::read(fd, tmp, sizeof tmp), 0) << c.name << ": closed after the answer";
    ::close(fd);
  }

  // The accepted request reads its body; a body cut short answers 500.
  auto ok = Do(srv.Port(), "POST", "/api/v1/test/s/adminpost", {"Authorization: Bearer adminkey"},
               "12345");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "5\n");
  int fd = connectLoopback(srv.Port());
  std::string req =
      "POST /api/v1/test/s/post HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ::shutdown(fd, SHUT_WR);
  std::string buf;
  std::string answer = readAnswer(fd, buf);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << answer;
  EXPECT_NE(answer.find("\r\n\r\nfailed to read body: "), std::string::npos) << answer;
  ::close(fd);

  // Many refused connections at once cost little memory.
  const int64_t atRest = residentBytes();
  std::vector<int> fds;
  const std::string head =
      "POST /api/v1/test/s/post HTTP/1.1\r\nHost: evil.example\r\n"
      "Content-Length: 20000000\r\n\r\n";
  for (int i = 0; i < 512; i++) {
    int f = connectLoopback(srv.Port());
    ASSERT_EQ(::write(f, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    fds.push_back(f);
  }
  int refused = 0;
  for (int f : fds) {
    std::string b;
    if (readAnswer(f, b).starts_with("HTTP/1.1 403 ")) refused++;
  }
  const int64_t grown = residentBytes() - atRest;
  for (int f : fds) ::close(f);
  EXPECT_EQ(refused, 512);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // Sanitizers add memory of their own to every thread.
  EXPECT_LT(grown, int64_t{64} << 20);
#endif
  std::printf("resident memory with 512 refused connections: %+lld KiB\n",
              static_cast<long long>(grown >> 10));
}

// Bodies being read are bounded across connections: one beyond the limit
// fails to read instead of taking more memory.
TEST(ServerTest, BodyBytesInFlightAreBounded) {
  UseSettings();
  registerOnce();
  ServerOptions o;
  o.maxBodyBytesInFlight = 1000;
  TestServer srv(o);
  // One body holds the budget while its sender pauses: the server asks for
  // it ("100 Continue") only once it holds its share.
  int held = connectLoopback(srv.Port());
  std::string req =
      "POST /api/v1/test/s/post HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 800\r\n"
      "Expect: 100-continue\r\n\r\n";
  ASSERT_EQ(::write(held, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string buf;
  EXPECT_EQ(readAnswer(held, buf, false), "HTTP/1.1 100 Continue\r\n\r\n");
  auto over = Do(srv.Port(), "POST", "/api/v1/test/s/post", {}, std::string(500, 'x'));
  EXPECT_EQ(over.status, 500);
  EXPECT_EQ(over.body, "failed to read body: too much request data in flight\n");
  std::string rest(800, 'x');
  ASSERT_EQ(::write(held, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  std::string answer = readAnswer(held, buf);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n800\n")) << answer;
  ::close(held);
  // Given back once answered.
  auto again = Do(srv.Port(), "POST", "/api/v1/test/s/post", {}, std::string(500, 'x'));
  EXPECT_EQ(again.status, 200);
}

// Bodies, chunked ones included, are counted by the memory they take and
// never go beyond the budget together; every sender beyond it is answered
// instead of cut off, and the memory goes back once the bodies are gone.
TEST(ServerTest, BodiesStayWithinTheBudgetAndLeaveNoMemoryBehind) {
  UseSettings();
  registerOnce();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr size_t kSize = 4 << 20, kBudget = 12 << 20;
#else
  constexpr size_t kSize = 19 << 20, kBudget = 64 << 20;
#endif
  ServerOptions o;
  o.maxBodyBytesInFlight = kBudget;
  o.lingerTimeout = std::chrono::seconds(30);
  TestServer srv(o);
  const std::string payload(kSize, 'x');
  std::string chunked;
  for (size_t off = 0; off < payload.size(); off += 1 << 20) {
    size_t n = std::min<size_t>(1 << 20, payload.size() - off);
    chunked += fmt::format("{:x}\r\n", n);
    chunked.append(payload, off, n);
    chunked += "\r\n";
  }
  chunked += "0\r\n\r\n";
  const int64_t atRest = residentBytes();
  std::atomic<bool> sampling{true};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      uint64_t v = srv.Get().BodyBytesInFlight();
      if (v > peak.load()) peak.store(v);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int ok = 0, over = 0;
  for (int round = 0; round < 2; round++) {
    constexpr int kClients = 16;
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
      clients.emplace_back([&, i] {
        int fd = connectLoopback(srv.Port());
        const bool isChunked = i % 2 == 1;
        std::string head = "POST /api/v1/test/s/post HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        head += isChunked ? "Transfer-Encoding: chunked\r\n\r\n"
                          : fmt::format("Content-Length: {}\r\n\r\n", payload.size());
        std::string_view rest = isChunked ? chunked : payload;
        bool sent =
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        while (sent && !rest.empty()) {
          ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0)
            sent = false;
          else
            rest.remove_prefix(static_cast<size_t>(n));
        }
        std::string buf;
        answers[i] = sent ? readAnswer(fd, buf) : "cut off while sending";
        ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
    for (const auto& a : answers) {
      if (a.starts_with("HTTP/1.1 200 ")) {
        ok++;
        EXPECT_TRUE(a.ends_with("\r\n\r\n" + std::to_string(kSize) + "\n")) << a;
      } else if (a.starts_with("HTTP/1.1 500 ")) {
        over++;
        EXPECT_TRUE(a.ends_with("failed to read body: too much request data in flight\n")) << a;
      } else {
        ADD_FAILURE() << "not answered: " << a.substr(0, 80);
      }
    }
  }
  sampling = false;
  sampler.join();
  EXPECT_GT(ok, 0);
  EXPECT_LE(peak.load(), kBudget);
  EXPECT_EQ(srv.Get().BodyBytesInFlight(), 0u);
  const int64_t grown = residentBytes() - atRest;
  std::printf(
      "bodies: %d answered 200, %d over the budget, peak %llu bytes, memory after %+lld KiB\n", ok,
      over, static_cast<unsigned long long>(peak.load()), static_cast<long long>(grown >> 10));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grown, int64_t{48} << 20);
#endif
}

TEST(ServerTest, ShutdownWaitsForRequestInFlight) {
  UseSettings();
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseF = release.get_future().share();
  static std::atomic<std::promise<void>*> enteredP;
  static std::shared_future<void> releaseS;
  enteredP = &entered;
  releaseS = releaseF;
  static bool reg = [] {
    Endpoint slow;
    slow.Path = "test/s/slow";
    slow.Read = PermitAnyone;
    slow.ActionFunc = [](Request&) -> Result<std::string> {
      enteredP.load()->set_value();
      releaseS.wait();
      return "done";
    };
    EXPECT_FALSE(RegisterEndpoint(slow));
    return true;
  }();
  (void)reg;

  auto srv = std::make_unique<TestServer>();
  const uint16_t p = srv->Port();
  auto reply = std::async(std::launch::async, [p] { return Do(p, "GET", "/api/v1/test/s/slow"); });
  entered.get_future().wait();
  auto shut = std::async(std::launch::async, [&] { return srv->Get().Shutdown(); });
  EXPECT_EQ(shut.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(shut.get());
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done\n");
  EXPECT_EQ(srv->Get().OpenConnections(), 0u);
  srv.reset();
}

TEST(ServerTest, ShutdownClosesIdleKeptAliveConnections) {
  UseSettings();
  registerOnce();
  TestServer srv;
  // libcurl keeps the connection open between these two requests.
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/api/v1/test/s/ping";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  std::string sink;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, testing::onBody);
  testing::Reply rep;
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &rep);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  EXPECT_EQ(srv.Get().OpenConnections(), 1u);
  EXPECT_FALSE(srv.Get().Shutdown());  // does not wait for the idle connection
  EXPECT_EQ(srv.Get().OpenConnections(), 0u);
  curl_easy_cleanup(c);
}

// A server that listened but never served lets go of its socket when it goes.
TEST(ServerTest, ServerThatNeverServedClosesItsSocket) {
  UseSettings();
  uint16_t port = 0;
  {
    Server s;
    ASSERT_FALSE(s.Listen("127.0.0.1:0"));
    port = s.Port();
    EXPECT_FALSE(s.Shutdown());
    EXPECT_TRUE(errors::Is(s.Serve(), ErrServerClosed()));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(ServerTest, HeaderTimeoutClosesSilentConnections) {
  UseSettings();
  ServerOptions o;
  o.readHeaderTimeout = std::chrono::milliseconds(100);
  TestServer srv(o);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char buf[16];
  // The server closes the connection: read returns 0 (EOF).
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
}

// Sends a ping on fd and reads the answer's status line ("" when the
// connection ended instead).
// Sends a ping on a kept-alive connection; false when it did not go out whole.
bool sendPing(int fd) {
  static const std::string req = "GET /api/v1/test/s/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
}

// The status line of the next answer on fd.
std::string readStatus(int fd, std::string& buf) {
  std::string answer = readAnswer(fd, buf);
  return answer.substr(0, answer.find("\r\n"));
}

std::string pingOn(int fd, std::string& buf) {
  if (!sendPing(fd)) return "";
  return readStatus(fd, buf);
}

// Raises this process's open-file soft limit to at least n; false when the
// hard limit is lower.
bool raiseOpenFiles(rlim_t n) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < n) return false;
  if (rl.rlim_cur >= n) return true;
  rl.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Waits (up to 5 s) until srv has n connections open.
bool waitOpen(Server& srv, size_t n) {
  for (int i = 0; i < 1000 && srv.OpenConnections() != n; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return srv.OpenConnections() == n;
}

// At the cap, a newcomer takes the place of a connection that has had time
// to send its request and has not, else of the kept-alive one idle the
// longest; a connection whose request may still be on its way stays.
TEST(ServerTest, AtTheCapAConnectionThatHadTimeToAskMakesRoom) {
  UseSettings();
  registerOnce();
  struct Case {
    const char* name;
    std::chrono::milliseconds readHeaderTimeout;  // the grace is a tenth
    bool silentFirst;  // the silent one connects before the kept one asks
    bool pastGrace;    // the newcomer comes once the silent one's grace is over
    bool silentGoes;
  };
  const Case cases[] = {
      {"silent within its grace stays, the idle one goes", std::chrono::seconds(30), false, false,
       false},
      {"silent past its grace goes", std::chrono::seconds(3), false, true, true},
      {"silent waiting longer than the idle one goes", std::chrono::seconds(30), true, false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.maxConnections = 2;
    o.readHeaderTimeout = tc.readHeaderTimeout;
    TestServer srv(o);
    std::string kbuf, sbuf;
    int silent = -1, kept = -1;
    if (tc.silentFirst) {
      silent = connectLoopback(srv.Port());
      ASSERT_TRUE(waitOpen(srv.Get(), 1));
    }
    kept = connectLoopback(srv.Port());
    ASSERT_EQ(pingOn(kept, kbuf), "HTTP/1.1 200 OK");
    const auto silentSince = std::chrono::steady_clock::now();
    if (!tc.silentFirst) silent = connectLoopback(srv.Port());
    ASSERT_TRUE(waitOpen(srv.Get(), 2));
    if (tc.pastGrace)
      std::this_thread::sleep_for(tc.readHeaderTimeout / 10 + std::chrono::milliseconds(200));
    // The kept-alive one may still be in its thread's hands, its answer out
    // but not yet waiting again: nothing may go then, and a newcomer is
    // refused. Newcomers come until one is answered.
    int status = 0;
    for (int i = 0; i < 1000; i++) {
      status = Do(srv.Port(), "GET", "/api/v1/test/s/ping").status;
      if (status != 503) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(status, 200);
    const int gone = tc.silentGoes ? silent : kept;
    const int stays = tc.silentGoes ? kept : silent;
    char c;
    EXPECT_EQ(::read(gone, &c, 1), 0);
    // Closed to make room, not by its own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - silentSince, tc.readHeaderTimeout);
    EXPECT_EQ(pingOn(stays, tc.silentGoes ? kbuf : sbuf), "HTTP/1.1 200 OK");
    ::close(silent);
    ::close(kept);
  }
}

// At the cap with every waiting connection still within its grace, nothing
// may go: the newcomer is answered 503, and the waiting ones are served.
TEST(ServerTest, AtTheCapConnectionsWithinTheirGraceStayAndTheNewcomerGets503) {
  UseSettings();
  registerOnce();
  ServerOptions o;
  o.maxConnections = 2;
  o.readHeaderTimeout = std::chrono::seconds(30);
  TestServer srv(o);
  int a = connectLoopback(srv.Port());
  int b = connectLoopback(srv.Port());
  ASSERT_TRUE(waitOpen(srv.Get(), 2));
  auto r = Do(srv.Port(), "GET", "/api/v1/test/s/ping");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Too many open connections.\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  for (int fd : {a, b}) {
    std::string buf;
    EXPECT_EQ(pingOn(fd, buf), "HTTP/1.1 200 OK");
    ::close(fd);
  }
}

// One peer holding every slot with idle kept-alive connections locks nobody
// out: a new client gets its answer, and the oldest idle connection goes.
TEST(ServerTest, IdleKeptAliveConnectionsNeverLockOutANewClient) {
  if (!raiseOpenFiles(2048)) GTEST_SKIP() << "needs 2048 open files";
  UseSettings();
  registerOnce();
  ServerOptions o;
  o.maxConnections = 512;
  TestServer srv(o);
  std::vector<int> fds;
  std::string buf;
  for (int i = 0; i < 512; i++) {
    fds.push_back(connectLoopback(srv.Port()));
    ASSERT_EQ(pingOn(fds.back(), buf), "HTTP/1.1 200 OK") << i;
  }
  EXPECT_EQ(srv.Get().OpenConnections(), 512u);
  auto r = Do(srv.Port(), "GET", "/api/v1/test/s/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Pong.\n");
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0) << "the oldest idle connection was closed";
  EXPECT_EQ(pingOn(fds[511], buf), "HTTP/1.1 200 OK");
  EXPECT_EQ(pingOn(fds[1], buf), "HTTP/1.1 200 OK");
  for (int fd : fds) ::close(fd);
}

// Runs a program and returns its exit status and its standard output.
std::pair<int, std::string> runProgram(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {::pclose(p), out};
}

// What a real client's fresh requests got beside a flooding peer.
struct FloodRun {
  int status = -1;  // the client's: 0 when every request got the status asked for
  std::string out;
  int opened = 0;  // connections the peer opened meanwhile
};

// Runs fresh_requests.py (count requests, each on a new connection, each to
// get status) against port while a peer keeps opening connections, one
// every pause, doing ask(fd, i) on the i-th, and keeping the last keep of
// them (held first) open.
FloodRun freshRequestsBesideAFlood(uint16_t port, int count, const char* status,
                                   std::deque<int> held, size_t keep,
                                   std::chrono::milliseconds pause,
                                   const std::function<void(int, int)>& ask) {
  FloodRun run;
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread peer([&] {
    for (int i = 0; !stop.load(); i++) {
      held.push_back(connectLoopback(port));
      ask(held.back(), i);
      while (held.size() > keep) {
        ::close(held.front());
        held.pop_front();
      }
      opened++;
      std::this_thread::sleep_for(pause);
    }
  });
  std::tie(run.status, run.out) = runProgram(
      fmt::format("/usr/bin/python3 {}/fresh_requests.py {} /api/v1/test/s/ping {} {} 2>&1",
                  GW_API_TESTDATA, port, count, status));
  stop = true;
  peer.join();
  for (int fd : held) ::close(fd);
  run.opened = opened.load();
  return run;
}

// At the cap, beside a peer that holds hundreds of idle kept-alive
// connections and keeps opening more (every fourth one sending nothing), a
// real client making fresh requests, each on a new connection, gets every
// one answered: its connections whose request has not been read yet never
// make room for the peer's.
TEST(ServerTest, FreshRequestsBesideAPeerHoldingIdleConnectionsAreAllAnswered) {
  if (!raiseOpenFiles(4096)) GTEST_SKIP() << "needs 4096 open files";
  UseSettings();
  registerOnce();
  ServerOptions o;
  o.maxConnections = 320;
  TestServer srv(o);
  const uint16_t p = srv.Port();
  std::deque<int> peer;
  for (int i = 0; i < 300; i++) {
    std::string buf;
    peer.push_back(connectLoopback(p));
    ASSERT_EQ(pingOn(peer.back(), buf), "HTTP/1.1 200 OK") << i;
  }
  auto run = freshRequestsBesideAFlood(p, 2000, "200", std::move(peer), 400,
                                       std::chrono::milliseconds(2), [](int fd, int i) {
                                         if (i % 4 == 0) return;
                                         std::string buf;
                                         (void)pingOn(fd, buf);
                                       });
  EXPECT_EQ(run.status, 0) << run.out;
  // The peer went well past the cap meanwhile.
  EXPECT_GT(run.opened, 100) << run.out;
}

// The refusal of a newcomer at the cap, up to its end.
struct Refused {
  int fd = -1;
  std::string answer;  // what it read before it sent anything
};

// Connects to a server whose cap is full and reads the refusal (without its
// end: the server may linger).
Refused connectRefused(uint16_t port) {
  Refused r;
  r.fd = connectLoopback(port);
  std::string buf;
  r.answer = readAnswer(r.fd, buf);
  return r;
}

// Whether fd's connection ended with a reset.
bool wasReset(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == ECONNRESET || err == EPIPE;
}

// At the cap with the refused newcomers lingering at their limit, one more
// is refused as they are: it lingers, and its request, however much of it
// is still on its way, is read before the close, so its client sends it
// whole and reads the 503. (A refused connection closed at once, its
// request unread, resets: the client's send fails, and a client that sees
// the reset first never reads its answer.) The one that lingered longest
// gives way, with an end, not a reset.
TEST(ServerTest, ARefusedNewcomerBeyondTheLingeringOnesGetsItsAnswerAndNoReset) {
  UseSettings();
  registerOnce();
  ServerOptions o;
  o.maxConnections = 2;
  // Nothing times out while the test runs: the silent ones are within
  // their grace, the refused ones linger.
  o.readHeaderTimeout = std::chrono::minutes(10);
  o.lingerTimeout = std::chrono::minutes(10);
  TestServer srv(o);
  const uint16_t p = srv.Port();
  int silent[2];
  for (int& fd : silent) fd = connectLoopback(p);
  ASSERT_TRUE(waitOpen(srv.Get(), 2));
  // The limit of lingering refusals for this cap.
  constexpr size_t kLingering = 16;
  std::vector<Refused> lingering;
  for (size_t i = 0; i < kLingering; i++) {
    lingering.push_back(connectRefused(p));
    ASSERT_EQ(lingering.back().answer.substr(0, 12), "HTTP/1.1 503") << i;
  }
  ASSERT_TRUE(waitOpen(srv.Get(), 2 + kLingering));

  // A request with a body of 8 MiB, far more than the sockets' buffers
  // hold, sent while the server answers.
  const std::string body(8 << 20, 'x');
  const std::string req = fmt::format(
      "POST /api/v1/test/s/post HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
  int late = connectLoopback(p);
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(late, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(sent, req.size()) << "sending failed: " << std::strerror(errno);
  std::string buf;
  const std::string answer = readAnswer(late, buf);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
  EXPECT_NE(answer.find("Too many open connections.\n"), std::string::npos) << answer;
  char c;
  EXPECT_EQ(::read(late, &c, 1), 0);
  EXPECT_FALSE(wasReset(late));
  ::close(late);

  // The first refused gave way: it has its answer and its end, and no reset.
  EXPECT_EQ(::read(lingering.front().fd, &c, 1), 0);
  EXPECT_FALSE(wasReset(lingering.front().fd));
  // The refusals stay within their limit.
  EXPECT_LE(srv.Get().OpenConnections(), 2 + kLingering);
  for (auto& r : lingering) ::close(r.fd);
  for (int fd : silent) ::close(fd);
}

// At the cap, with every connection held by a peer that sends nothing and
// the same peer flooding the server with more, a real client making fresh
// requests, each on a new connection, reads a 503 for every one, never a
// reset.
TEST(ServerTest, FreshRequestsRefusedWhileAPeerFloodsConnectionsAllRead503) {
  if (!raiseOpenFiles(4096)) GTEST_SKIP() << "needs 4096 open files";
  UseSettings();
  registerOnce();
  ServerOptions o;
  o.maxConnections = 64;
  o.readHeaderTimeout = std::chrono::minutes(10);
  TestServer srv(o);
  const uint16_t p = srv.Port();
  std::vector<int> holding;
  for (int i = 0; i < 64; i++) holding.push_back(connectLoopback(p));
  ASSERT_TRUE(waitOpen(srv.Get(), 64));
  // Some of the peer's ask, some stay silent; none reads or closes soon.
  auto run = freshRequestsBesideAFlood(p, 1000, "503", {}, 200, std::chrono::milliseconds(1),
                                       [](int fd, int i) {
                                         if (i % 2 == 0) (void)sendPing(fd);
                                       });
  EXPECT_EQ(run.status, 0) << run.out;
  // The peer's connections outnumbered the lingering ones many times.
  EXPECT_GT(run.opened, 100) << run.out;
  for (int fd : holding) ::close(fd);
}

// An endpoint at /api/v1/<path> whose calls wait until the test releases
// them. Registered once per path; each test arms it anew and releases it
// at the latest when it ends, before its server stops.
class BlockingEndpoint {
 public:
  explicit BlockingEndpoint(const std::string& path) : state_(stateFor(path)) {
    state_->entered = 0;
    state_->released = release_.get_future().share();
  }
  ~BlockingEndpoint() { Release(); }
  int Entered() const { return state_->entered.load(); }
  // Waits (up to 10 s) until n calls are in the handler.
  bool WaitEntered(int n) const {
    for (int i = 0; i < 2000 && Entered() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Entered() >= n;
  }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  struct State {
    std::atomic<int> entered{0};
    std::shared_future<void> released;
  };
  static State* stateFor(const std::string& path) {
    static std::mutex mu;
    static std::map<std::string, State*> states;
    std::lock_guard lock(mu);
    State*& st = states[path];
    if (st == nullptr) {
      st = new State;
      Endpoint e;
      e.Path = path;
      e.Read = PermitAnyone;
      e.ActionFunc = [st](Request&) -> Result<std::string> {
        st->entered++;
        st->released.wait();
        return "done";
      };
      EXPECT_FALSE(RegisterEndpoint(e));
    }
    return st;
  }

  State* state_;
  std::promise<void> release_;
  bool released_ = false;
};

// When every connection is busy, a newcomer is answered 503 and closed; a
// real client reads the answer.
TEST(ServerTest, NewcomerFindingEveryConnectionBusyGets503) {
  UseSettings();
  registerOnce();
  ServerOptions o;
  o.maxConnections = 2;
  TestServer srv(o);
  BlockingEndpoint busy("test/s/busy");
  const uint16_t p = srv.Port();
  auto a = std::async(std::launch::async, [p] { return Do(p, "GET", "/api/v1/test/s/busy"); });
  auto b = std::async(std::launch::async, [p] { return Do(p, "GET", "/api/v1/test/s/busy"); });
  EXPECT_TRUE(busy.WaitEntered(2)) << busy.Entered();
  auto r = Do(p, "GET", "/api/v1/test/s/ping");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Too many open connections.\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  busy.Release();
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
  EXPECT_EQ(Do(p, "GET", "/api/v1/test/s/ping").status, 200);
}

// Connections taken for closing hold their descriptors until their thread
// closes them, and count against the server's share until then. While the
// only shard thread is stuck in a request and closes nothing, each newcomer
// refused at the cap beyond the lingering ones takes the place of the one
// lingering longest, and accepting stops once the connections hold the
// share (the cap, 16 lingering, 16 taken for closing): the rest wait in the
// backlog. Once the thread is free the taken ones close, accepting resumes,
// and every waiting newcomer reads its 503, never a reset.
TEST(ServerTest, ConnectionsTakenForClosingCountUntilTheirClose) {
  UseSettings();
  registerOnce();
  ServerOptions o;
  o.maxConnections = 2;
  o.maxThreads = 2;  // the accepting thread and one shard's
  o.readHeaderTimeout = std::chrono::minutes(10);
  o.lingerTimeout = std::chrono::minutes(10);
  TestServer srv(o);
  BlockingEndpoint busy("test/s/busy3");
  const uint16_t p = srv.Port();
  // Closed by the server once answered.
  auto stuck = std::async(std::launch::async, [p] {
    return Do(p, "GET", "/api/v1/test/s/busy3", {"Connection: close"});
  });
  ASSERT_TRUE(busy.WaitEntered(1));

  constexpr int kShare = 2 + 16 + 16;
  constexpr int kFlood = 60;
  struct Peer {
    int fd;
    std::string got;
    bool ended = false;
  };
  std::vector<Peer> peers;
  for (int i = 0; i < kFlood; i++) peers.push_back({connectLoopback(p), "", false});
  // Reads what arrived; the number of peers that have an answer.
  auto answered = [&] {
    int n = 0;
    for (Peer& pr : peers) {
      char buf[512];
      while (!pr.ended) {
        ssize_t r = ::recv(pr.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0) break;
        if (r == 0) pr.ended = true;
        pr.got.append(buf, static_cast<size_t>(r));
      }
      if (pr.got.find("\r\n\r\n") != std::string::npos) n++;
    }
    return n;
  };
  // The first is admitted beside the stuck one (silent, within its grace),
  // the next are refused, until the share is used.
  auto shareUsed = [&] {
    return answered() == kShare - 2 && srv.Get().OpenConnections() == static_cast<size_t>(kShare);
  };
  EXPECT_TRUE(utils::testing::eventually(shareUsed))
      << answered() << " answered, " << srv.Get().OpenConnections() << " open";
  // No more: a server taking more now would have answered them by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(answered(), kShare - 2);
  EXPECT_EQ(srv.Get().OpenConnections(), static_cast<size_t>(kShare));

  busy.Release();
  EXPECT_EQ(stuck.get().status, 200);
  // One more is admitted in the stuck one's place, the rest are refused.
  EXPECT_TRUE(utils::testing::eventually([&] { return answered() == kFlood - 2; })) << answered();
  for (Peer& pr : peers) {
    if (pr.got.empty()) continue;
    EXPECT_EQ(pr.got.substr(0, 12), "HTTP/1.1 503") << pr.got;
    EXPECT_FALSE(wasReset(pr.fd));
  }
  EXPECT_LE(srv.Get().OpenConnections(), static_cast<size_t>(kShare));
  for (Peer& pr : peers) ::close(pr.fd);
}

// n GETs of path, each on a connection of its own, all at once.
std::vector<std::future<testing::Reply>> getInParallel(uint16_t p, const std::string& path, int n) {
  std::vector<std::future<testing::Reply>> out;
  for (int i = 0; i < n; i++) {
    out.push_back(std::async(std::launch::async, [p, path] { return Do(p, "GET", path); }));
  }
  return out;
}

// Requests stuck in their handlers hold up no other connection, on whatever
// thread they wait: every one of them gets into its handler, and a kept-alive
// connection and a new one are served meanwhile.
TEST(ServerTest, StuckRequestsHoldUpNoOtherConnection) {
  UseSettings();
  registerOnce();
  TestServer srv;
  BlockingEndpoint blocking("test/s/stuck");
  const uint16_t p = srv.Port();
  std::string buf;
  int kept = connectLoopback(p);
  ASSERT_EQ(pingOn(kept, buf), "HTTP/1.1 200 OK");
  // More than the server has threads at first, so that some wait for
  // threads to be added.
  constexpr int kStuck = 24;
  auto stuck = getInParallel(p, "/api/v1/test/s/stuck", kStuck);
  EXPECT_TRUE(blocking.WaitEntered(kStuck)) << blocking.Entered();
  EXPECT_EQ(pingOn(kept, buf), "HTTP/1.1 200 OK");
  EXPECT_EQ(Do(p, "GET", "/api/v1/test/s/ping").status, 200);
  blocking.Release();
  for (auto& f : stuck) EXPECT_EQ(f.get().status, 200);
  ::close(kept);
}

// Threads added for stuck requests leave once they serve while nothing is
// stuck any more, not only after a long idle time: under steady load they
// never idle, and on a busy machine threads that were merely not running
// look stuck for a moment, so they would pile up and slow every request.
TEST(ServerTest, AddedThreadsLeaveOnceNothingIsStuck) {
  UseSettings();
  registerOnce();
  TestServer srv;
  BlockingEndpoint blocking("test/s/stuck2");
  const uint16_t p = srv.Port();
  // Connections on every shard, kept alive.
  std::vector<int> conns(64);
  std::string buf;
  for (int& fd : conns) {
    fd = connectLoopback(p);
    ASSERT_EQ(pingOn(fd, buf), "HTTP/1.1 200 OK");
  }
  // On a busy machine one may have been added already; none must stay.
  const size_t start = srv.Get().Threads();

  constexpr int kStuck = 24;
  auto stuck = getInParallel(p, "/api/v1/test/s/stuck2", kStuck);
  ASSERT_TRUE(blocking.WaitEntered(kStuck)) << blocking.Entered();
  ASSERT_GT(srv.Get().Threads(), start);
  blocking.Release();
  for (auto& f : stuck) EXPECT_EQ(f.get().status, 200);

  // Rounds of a ping on every connection at once, so that every thread of
  // a shard gets one, until only the first threads are left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (srv.Get().Threads() > start && std::chrono::steady_clock::now() < deadline) {
    for (int fd : conns) ASSERT_TRUE(sendPing(fd));
    for (int fd : conns) ASSERT_EQ(readStatus(fd, buf), "HTTP/1.1 200 OK");
  }
  EXPECT_LE(srv.Get().Threads(), start);
  for (int fd : conns) ::close(fd);
}

// The number of entries in /proc/<pid>/<dir>.
int countEntries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

// Pins the calling thread, and the threads it starts later, to two of the
// processors it may run on (one when it has only one).
void pinToTwoProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = CPU_SETSIZE - 1, n = 0; cpu >= 0 && n < 2; cpu--) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      n++;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
}

// Another part of the server's process: it opens and closes a file every
// millisecond and counts the process's descriptors meanwhile.
class DescriptorProbe {
 public:
  DescriptorProbe() : base_(countEntries("/proc/self/fd")) {}
  ~DescriptorProbe() { Stop(); }
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // Reading the directory takes a descriptor too.
        const int n = countEntries("/proc/self/fd");
        if (n < 0) {
          if (errno == EMFILE) emfile_++;
        } else {
          max_ = std::max(max_.load(), n);
        }
        const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
        } else if (errno == EMFILE) {
          emfile_++;
        }
        opens_ += 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // "<opens> <EMFILE> <most descriptors seen> <descriptors before the start>"
  std::string Report() const {
    return fmt::format("{} {} {} {}", opens_.load(), emfile_.load(), max_.load(), base_);
  }

 private:
  const int base_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opens_{0}, emfile_{0}, max_{0};
  std::thread thread_;
};

// The server of the open-file limit tests, in a process of their own: it
// lowers its open-file soft limit, optionally runs on two processors only,
// uses up all but a few descriptors, or probes its descriptors (another part
// of the process opening a file every millisecond), serves, tells its port
// on the descriptor it was given, and stops when its standard input ends.
// With the probe it ends with the line "<opens> <EMFILE> <most descriptors>
// <descriptors before the server> <warnings logged>" on that descriptor.
TEST(ServerChild, Serve) {
  const char* portFd = std::getenv("GW_API_CHILD_PORT_FD");
  if (portFd == nullptr) GTEST_SKIP() << "run by the open-file limit tests";
  if (std::getenv("GW_API_CHILD_TWO_CPUS") != nullptr) pinToTwoProcessors();
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = std::strtoul(std::getenv("GW_API_CHILD_NOFILE"), nullptr, 10);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  UseSettings();
  registerOnce();
  ServerOptions o;
  if (const char* ms = std::getenv("GW_API_CHILD_HEADER_TIMEOUT_MS")) {
    o.readHeaderTimeout = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
  const bool probing = std::getenv("GW_API_CHILD_PROBE") != nullptr;
  DescriptorProbe probe;
  const uint64_t warnings = log::TotalWarningLogLines();
  TestServer srv(o);
  for (int i = 0; i < 2000 && srv.Get().Threads() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(srv.Get().Threads(), 0u);
  if (probing) probe.Start();
  std::vector<int> hog;
  if (const char* spare = std::getenv("GW_API_CHILD_SPARE")) {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
    for (long n = std::strtol(spare, nullptr, 10); n > 0 && !hog.empty(); n--) {
      ::close(hog.back());
      hog.pop_back();
    }
  }
  const int out = std::atoi(portFd);
  std::string line = std::to_string(srv.Port()) + "\n";
  ASSERT_EQ(::write(out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  if (!probing) ::close(out);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : hog) ::close(fd);
  if (probing) {
    probe.Stop();
    line = fmt::format("{} {}\n", probe.Report(), log::TotalWarningLogLines() - warnings);
    ASSERT_EQ(::write(out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(out);
  }
}

// A server in a child process (ServerChild.Serve).
class ChildServer {
 public:
  struct Options {
    int nofile = 1024;
    int spare = -1;  // descriptors left free, -1: all
    int headerTimeoutMs = 0;
    bool twoProcessors = false;
    bool probe = false;
  };
  ChildServer(int nofile, int spare, int headerTimeoutMs = 0)
      : ChildServer(Options{nofile, spare, headerTimeoutMs}) {}
  explicit ChildServer(const Options& opt) {
    int portPipe[2], in[2];
    EXPECT_EQ(::pipe2(portPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
    env.push_back("GW_API_CHILD_PORT_FD=" + std::to_string(portPipe[1]));
    env.push_back("GW_API_CHILD_NOFILE=" + std::to_string(opt.nofile));
    if (opt.spare >= 0) env.push_back("GW_API_CHILD_SPARE=" + std::to_string(opt.spare));
    if (opt.headerTimeoutMs > 0) {
      env.push_back("GW_API_CHILD_HEADER_TIMEOUT_MS=" + std::to_string(opt.headerTimeoutMs));
    }
    if (opt.twoProcessors) env.push_back("GW_API_CHILD_TWO_CPUS=1");
    if (opt.probe) env.push_back("GW_API_CHILD_PROBE=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=ServerChild.Serve";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::fcntl(portPipe[1], F_SETFD, 0);
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(portPipe[1]);
    ::close(in[0]);
    stdin_ = in[1];
    out_ = portPipe[0];
    std::string got = readLine(60000);
    port_ = got.empty() ? 0 : static_cast<uint16_t>(std::stoul(got));
  }
  // Stops the child; its exit status (-1 when it had to be killed).
  int Stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    report_ = readLine(60000);
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    for (int i = 0; i < 6000; i++) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  ~ChildServer() {
    if (pid_ > 0) (void)Stop();
    if (out_ >= 0) ::close(out_);
  }
  uint16_t Port() const { return port_; }
  // The probe's last line, once stopped.
  const std::string& Report() const { return report_; }
  int Threads() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  }
  int Descriptors() const { return countEntries("/proc/" + std::to_string(pid_) + "/fd"); }

 private:
  // The next line the child writes (without its end), "" at its end or
  // after timeoutMs.
  std::string readLine(int timeoutMs) {
    if (out_ < 0) return "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char c;
    std::string line;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pf{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return line;
      if (::read(out_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string report_;
};

// Under an open-file soft limit of 1,024, 1,000 idle connections never stop
// the server: it holds at most a quarter of the limit, with one descriptor
// each and a bounded number of threads; a new client is answered while they
// are open and after they close, and connections open before stay open.
TEST(ServerTest, OpenFileLimitNeverStopsTheServer) {
  if (!raiseOpenFiles(4096)) GTEST_SKIP() << "needs 4096 open files";
  // A head time-out of 3 s: the flood's silent connections are past their
  // grace (a tenth of it) soon, and stay until the checks are done.
  ChildServer child(1024, -1, 3000);
  ASSERT_NE(child.Port(), 0);
  std::string buf;
  std::vector<int> before;
  for (int i = 0; i < 3; i++) {
    before.push_back(connectLoopback(child.Port()));
    ASSERT_EQ(pingOn(before.back(), buf), "HTTP/1.1 200 OK");
  }
  std::vector<int> idle;
  for (int i = 0; i < 1000; i++) idle.push_back(connectLoopback(child.Port()));
  // Once past their grace, the silent ones make room for a new client.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto r = Do(child.Port(), "GET", "/api/v1/test/s/ping");
  EXPECT_EQ(r.status, 200);
  // One per connection (the cap is 256), the newcomers answered 503 while
  // lingering (at most an eighth of the cap), those taken for closing and
  // not closed yet (at most 16), the server's own sets and timers (at most
  // 13), and what the test process holds.
  EXPECT_LE(child.Descriptors(), 256 + 32 + 16 + 13 + 32);
  EXPECT_LE(child.Threads(), 40);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(Do(child.Port(), "GET", "/api/v1/test/s/ping").status, 200);
  // The kept-alive ones of before were idle the longest: they may have made
  // room. Answered, or closed, never left hanging.
  for (int fd : before) {
    std::string b;
    std::string status = pingOn(fd, b);
    EXPECT_TRUE(status.empty() || status == "HTTP/1.1 200 OK") << status;
    ::close(fd);
  }
  int again = connectLoopback(child.Port());
  EXPECT_EQ(pingOn(again, buf), "HTTP/1.1 200 OK");
  EXPECT_EQ(pingOn(again, buf), "HTTP/1.1 200 OK");
  ::close(again);
  EXPECT_EQ(child.Stop(), 0);
}

// Out of descriptors, the server keeps its listener and its connections:
// accepting pauses and resumes once descriptors are free again.
TEST(ServerTest, RunningOutOfDescriptorsPausesAccepting) {
  ChildServer child(1024, 6);
  ASSERT_NE(child.Port(), 0);
  std::string buf;
  std::vector<int> before;
  for (int i = 0; i < 2; i++) {
    before.push_back(connectLoopback(child.Port()));
    ASSERT_EQ(pingOn(before.back(), buf), "HTTP/1.1 200 OK");
  }
  std::vector<int> idle;
  for (int i = 0; i < 50; i++) idle.push_back(connectLoopback(child.Port()));
  // Give the server time to run into the limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int fd : before) EXPECT_EQ(pingOn(fd, buf), "HTTP/1.1 200 OK");
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(Do(child.Port(), "GET", "/api/v1/test/s/ping").status, 200);
  for (int fd : before) EXPECT_EQ(pingOn(fd, buf), "HTTP/1.1 200 OK");
  for (int fd : before) ::close(fd);
  EXPECT_EQ(child.Stop(), 0);
}

// One local peer opening connections as fast as it can, from a few
// threads: of each thread's connections every third is kept open and
// silent (its last 150), every third reset, every third closed at once.
class ConnectionFlood {
 public:
  explicit ConnectionFlood(uint16_t port, int threads = 2) {
    for (int t = 0; t < threads; t++) threads_.emplace_back([this, port] { run(port); });
  }
  ~ConnectionFlood() { (void)Stop(); }
  // Stops, closes what is still open, and returns the connections opened.
  int Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return opened_.load();
  }

 private:
  void run(uint16_t port) {
    std::deque<int> silent;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; !stop_.load(); i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // While the server's backlog is full, a connection gives up soon.
      timeval tv{0, 200000};
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        continue;
      }
      opened_++;
      if (i % 3 == 0) {
        silent.push_back(fd);
        if (silent.size() > 150) {
          ::close(silent.front());
          silent.pop_front();
        }
      } else if (i % 3 == 1) {
        linger l{1, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
      } else {
        ::close(fd);
      }
    }
    for (int fd : silent) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::vector<std::thread> threads_;
};

// One local peer floods the server, on two processors and under a low
// open-file limit, with connections that stay silent, reset or close at
// once. The server keeps to its share of descriptors: one per connection
// up to the cap (a quarter of the limit), the refused ones lingering (an
// eighth of the cap, at least 16), a few taken for closing and not closed
// yet, and its own sets and timers. It runs out of none and logs nothing,
// and another part of the process that opens a file every millisecond
// always gets one. A real client's fresh requests meanwhile are each
// answered, 200 or 503, never cut, also while the peer holds 300 idle
// kept-alive connections besides; and the server still serves afterwards.
TEST(ServerTest, AConnectionFloodKeepsTheServerToItsShareOfDescriptors) {
  if (!raiseOpenFiles(4096)) GTEST_SKIP() << "needs 4096 open files";
  struct Case {
    int nofile;
    int keptAlive;  // idle kept-alive connections the peer holds besides
  };
  struct Outcome {
    uint16_t port = 0;
    int keptAnswered = 0;
    int opened = 0;
    int client = -1;
    std::string clientOut;
    int afterwards = 0;
    int exit = -1;
    std::string report;
  };
  const Case cases[] = {{256, 0}, {1024, 300}};
  Outcome outcomes[2];
  // Both at once: each child runs on two processors, the same two.
  std::vector<std::thread> runs;
  for (size_t k = 0; k < 2; k++) {
    runs.emplace_back([&tc = cases[k], &out = outcomes[k]] {
      ChildServer::Options co;
      co.nofile = tc.nofile;
      co.twoProcessors = true;
      co.probe = true;
      ChildServer child(co);
      out.port = child.Port();
      if (out.port == 0) return;
      std::vector<int> kept;
      for (int i = 0; i < tc.keptAlive; i++) {
        std::string buf;
        kept.push_back(connectLoopback(out.port));
        if (pingOn(kept.back(), buf) == "HTTP/1.1 200 OK") out.keptAnswered++;
      }
      ConnectionFlood flood(out.port);
      std::tie(out.client, out.clientOut) = runProgram(fmt::format(
          "/usr/bin/python3 {}/fresh_requests.py {} /api/v1/test/s/ping 15s 200,503 2>&1",
          GW_API_TESTDATA, out.port));
      out.opened = flood.Stop();
      for (int fd : kept) ::close(fd);
      // Still serving: the flood's connections go, and a request is answered.
      for (int i = 0; i < 500 && out.afterwards != 200; i++) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out.afterwards = static_cast<int>(Do(out.port, "GET", "/api/v1/test/s/ping").status);
      }
      out.exit = child.Stop();
      out.report = child.Report();
    });
  }
  for (auto& t : runs) t.join();
  for (size_t k = 0; k < 2; k++) {
    const Case& tc = cases[k];
    const Outcome& out = outcomes[k];
    SCOPED_TRACE(fmt::format("open-file limit {}, {} kept alive", tc.nofile, tc.keptAlive));
    ASSERT_NE(out.port, 0);
    EXPECT_EQ(out.keptAnswered, tc.keptAlive);
    EXPECT_EQ(out.client, 0) << out.clientOut;
    EXPECT_GT(out.opened, 1000);
    EXPECT_EQ(out.afterwards, 200);
    EXPECT_EQ(out.exit, 0);
    int opens = 0, emfile = -1, most = 0, base = 0;
    uint64_t warnings = 1;
    ASSERT_EQ(std::sscanf(out.report.c_str(), "%d %d %d %d %lu", &opens, &emfile, &most, &base,
                          &warnings),
              5)
        << out.report;
    EXPECT_GT(opens, 1000);
    EXPECT_EQ(emfile, 0);
    EXPECT_EQ(warnings, 0u) << "no \"Too many open files\", nor any other warning";
    const int cap = tc.nofile / 4;
    const int lingering = std::max(16, cap / 8);
    // Connections taken for closing and not closed yet (a few), and the
    // server's own descriptors: listener, its set, wake-up, two timers, a
    // set per shard (at most 8).
    const int closing = 16, own = 13;
    EXPECT_LE(most - base, cap + lingering + closing + own)
        << "descriptors at most " << most << ", before the server " << base;
    std::printf(
        "limit %d: %d connections opened by the peer, server's descriptors at most %d; "
        "client: %s\n",
        tc.nofile, out.opened, most - base, out.clientOut.c_str());
  }
}

// A handler of a module that the test picks; anyone may call it.
class ModuleProbe final : public Handler, public AuthenticatedHandler, public ModuleHandler {
 public:
  std::atomic<modules::Module*> module{nullptr};
  Permission ReadPermission(HTTPRequest&) override { return PermitAnyone; }
  Permission WritePermission(HTTPRequest&) override { return PermitAnyone; }
  modules::Module* BelongsTo() const override { return module.load(); }
  void ServeHTTP(ResponseWriter& w, HTTPRequest& r) override { TextResponse(w, r, "served"); }
};

ModuleProbe& moduleProbe() {
  static ModuleProbe* p = [] {
    auto h = std::make_shared<ModuleProbe>();
    EXPECT_TRUE(RegisterHandler("/test/module-probe", h).has_value());
    return h.get();  // the main router keeps it
  }();
  return *p;
}

modules::Framework* quietFramework() {
  auto* fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  return fw;
}

// Counts the readiness ticks instead of sleeping them; onTick runs at each.
class FakeTicks {
 public:
  explicit FakeTicks(std::function<void(int)> onTick = nullptr) {
    ReadinessTiming t;
    t.sleep = [this, onTick](std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(500));
      int n = ++count_;
      if (onTick) onTick(n);
    };
    SetReadinessTimingForTesting(t);
  }
  ~FakeTicks() { SetReadinessTimingForTesting({}); }
  int Count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

const std::string kNotReady = "The API endpoint is not ready yet. Please try again later.\n";

TEST(ServerTest, ReadinessOfTheHandlersModule) {
  UseSettings();
  ModuleProbe& probe = moduleProbe();
  TestServer srv;

  // Never started, management off: wanted, so about to come online.
  modules::Module* starting =
      quietFramework()->Register("probe-starting", nullptr, nullptr, nullptr);
  // Management on and not enabled: not wanted.
  auto* mgmt = quietFramework();
  mgmt->EnableModuleManagement([](modules::Module*) {});
  modules::Module* unwanted = mgmt->Register("probe-unwanted", nullptr, nullptr, nullptr);
  auto* onFw = quietFramework();
  modules::Module* online = onFw->Register("probe-online", nullptr, nullptr, nullptr);
  ASSERT_FALSE(onFw->Start());
  ASSERT_TRUE(online->Online());

  struct Case {
    std::string name;
    modules::Module* module;
    long status;
    int ticks;
  };
  std::vector<Case> cases = {
      {"no module", nullptr, 200, 0},
      {"online", online, 200, 0},
      {"not wanted", unwanted, 503, 0},
      // 10 seconds in ticks of 500 milliseconds.
      {"starting and never online", starting, 503, 20},
  };
  for (const auto& c : cases) {
    FakeTicks ticks;
    probe.module = c.module;
    auto r = Do(srv.Port(), "GET", "/test/module-probe");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.status == 200 ? "served\n" : kNotReady) << c.name;
    EXPECT_EQ(ticks.Count(), c.ticks) << c.name;
    if (c.status == 503) {
      // A refusal is a plain error with the security headers.
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r.Header("X-Frame-Options"), "deny") << c.name;
    }
  }
  probe.module = nullptr;
}

TEST(ServerTest, ReadinessWaitEndsWhenTheModuleComesOnline) {
  UseSettings();
  ModuleProbe& probe = moduleProbe();
  TestServer srv;
  auto* fw = quietFramework();
  std::atomic<int> starts{0};
  modules::Module* m = fw->Register(
      "probe-late", nullptr,
      [&] {
        starts++;
        return Error();
      },
      nullptr);
  // The module starts during the third tick; the next look finds it online.
  FakeTicks ticks([&](int n) {
    if (n == 3) {
      EXPECT_FALSE(fw->Start());
    }
  });
  probe.module = m;
  auto r = Do(srv.Port(), "GET", "/test/module-probe");
  probe.module = nullptr;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "served\n");
  EXPECT_EQ(ticks.Count(), 3);
  EXPECT_EQ(starts.load(), 1);
}

TEST(ServerTest, ReadinessWaitBlocksOnlyItsRequest) {
  UseSettings();
  registerOnce();
  ModuleProbe& probe = moduleProbe();
  TestServer srv;
  std::promise<void> waiting, release;
  auto released = release.get_future().share();
  FakeTicks ticks([&](int n) {
    if (n != 1) return;
    waiting.set_value();
    EXPECT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  });
  probe.module = quietFramework()->Register("probe-blocking", nullptr, nullptr, nullptr);
  const uint16_t p = srv.Port();
  auto slow = std::async(std::launch::async, [p] { return Do(p, "GET", "/test/module-probe"); });
  waiting.get_future().wait();
  // Another request is served while the first one waits.
  auto r = Do(p, "GET", "/api/v1/test/s/ping");
  EXPECT_EQ(r.status, 200);
  release.set_value();
  auto s = slow.get();
  probe.module = nullptr;
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.body, kNotReady);
}

TEST(ServerTest, ReadinessRefusesAStoppingModuleAtOnce) {
  UseSettings();
  ModuleProbe& probe = moduleProbe();
  TestServer srv;
  auto* fw = quietFramework();
  std::promise<void> stopping, finish;
  auto finished = finish.get_future().share();
  modules::Module* m = fw->Register("probe-stopping", nullptr, nullptr, [&] {
    stopping.set_value();
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return Error();
  });
  ASSERT_FALSE(fw->Start());
  auto shutdown = std::async(std::launch::async, [fw] { return fw->Shutdown(); });
  stopping.get_future().wait();
  ASSERT_TRUE(m->IsStopping());
  FakeTicks ticks;
  probe.module = m;
  auto r = Do(srv.Port(), "GET", "/test/module-probe");
  probe.module = nullptr;
  finish.set_value();
  EXPECT_FALSE(shutdown.get());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, kNotReady);
  EXPECT_EQ(ticks.Count(), 0);
}

TEST(ServerTest, EndpointOfAModuleNotReady) {
  UseSettings();
  static modules::Module* unwanted = [] {
    auto* fw = quietFramework();
    fw->EnableModuleManagement([](modules::Module*) {});
    return fw->Register("probe-endpoint", nullptr, nullptr, nullptr);
  }();
  static bool reg = [] {
    Endpoint e;
    e.Path = "test/s/module";
    e.Read = PermitAnyone;
    e.BelongsTo = unwanted;
    e.ActionFunc = [](Request&) -> Result<std::string> { return "ran"; };
    EXPECT_FALSE(RegisterEndpoint(e));
    return true;
  }();
  (void)reg;
  TestServer srv;
  FakeTicks ticks;
  auto r = Do(srv.Port(), "GET", "/api/v1/test/s/module");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "The API endpoint is not ready yet or the its module is not enabled. Please try again "
            "later.\n");
  EXPECT_EQ(ticks.Count(), 0);
}

}  // namespace
}  // namespace foundation::api
