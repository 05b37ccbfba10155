/*
 * Exercises the client against real local servers, so that curl, its callbacks and the pausing are
 * tested together. Most tests give the test server a content or a fault for a path, send a request
 * through Client and compare the head, the body from readAll and the kind of error. The server's
 * request log serves to show what was sent, or that nothing was. The last few tests need no server
 * and check request validation, URL editing and status phrases.
 */
#include "foundation/httpclient/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/httpclient/tls_server_test.hpp"
#include "foundation/updater/testserver/server.hpp"

namespace foundation::httpclient {
namespace {

using namespace std::chrono_literals;
using updater::testserver::Fault;
using updater::testserver::Server;

// Reads the whole body; the error of the read that failed, if any.
struct Body {
  std::string data;
  Error err;
};
// Keeps the bytes read before an error, so a test can check both. chunk must be above 0: Read
// answers an empty buffer with 0, which would look like the end of the body.
Body readAll(Response& r, size_t chunk = 4096) {
  Body b;
  std::vector<uint8_t> buf(chunk);
  while (true) {
    auto n = r.Read(buf);
    if (!n) {
      b.err = n.error();
      return b;
    }
    if (*n == 0) return b;
    b.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Short limits instead of the defaults of 30 seconds and one hour, so that a stuck transfer fails
// the test soon.
Options fast() {
  Options o;
  o.ConnectTimeout = 2s;
  o.Timeout = 10s;
  return o;
}

// gtest builds a fresh fixture for every test, so contents, faults and the request log do not
// carry over.
class ClientTest : public ::testing::Test {
 protected:
  std::string url(const std::string& path) { return srv_.URL(0) + path; }
  Server srv_;
  concurrency::Context bg_ = concurrency::Context::Background();
};

TEST_F(ClientTest, ServesBodyWithLengthAndStatus) {
  srv_.Put("a/file.bin", std::string(100000, 'x') + "end");
  Client c(fast());
  auto r = c.Get(bg_, url("a/file.bin"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->StatusCode(), 200);
  EXPECT_EQ((*r)->Status(), "200 OK");
  // 100000 bytes of 'x' plus the 3 of "end".
  EXPECT_EQ((*r)->ContentLength(), 100003);
  EXPECT_EQ((*r)->Header("content-type"), "application/octet-stream");
  EXPECT_EQ((*r)->URL(), url("a/file.bin"));
  // Reads of at most 1000 bytes take the body out of the pending buffer in many steps, which tests
  // the read offset.
  Body b = readAll(**r, 1000);
  EXPECT_FALSE(b.err) << b.err.Message();
  EXPECT_EQ(b.data, std::string(100000, 'x') + "end");
}

TEST_F(ClientTest, StatusTextOfErrorAnswers) {
  srv_.SetFault("teapot", Fault::WithStatus(418));
  Client c(fast());
  struct Case {
    std::string path;
    int code;
    std::string status;
  } cases[] = {
      {"missing", 404, "404 Not Found"},
      {"teapot", 418, "418 I'm a teapot"},
  };
  for (const auto& tc : cases) {
    auto r = c.Get(bg_, url(tc.path));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->StatusCode(), tc.code) << tc.path;
    EXPECT_EQ((*r)->Status(), tc.status) << tc.path;
  }
}

// The head announces 1000 bytes and 500 arrive. Get still succeeds, as the failure comes after the
// head; Read hands out the 500 bytes first and then the error.
TEST_F(ClientTest, TruncatedBodyGivesBytesThenErrTruncated) {
  srv_.Put("cut", std::string(1000, 'y'));
  srv_.SetFault("cut", Fault::Truncated());
  Client c(fast());
  auto r = c.Get(bg_, url("cut"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->ContentLength(), 1000);
  Body b = readAll(**r);
  EXPECT_EQ(b.data, std::string(500, 'y'));
  ASSERT_TRUE(b.err);
  EXPECT_TRUE(errors::Is(b.err, ErrTruncated())) << b.err.Message();
}

TEST_F(ClientTest, ChunkedBodyHasNoLength) {
  srv_.Put("chunked", std::string(5000, 'z'));
  srv_.SetFault("chunked", Fault::ChunkedBody());
  Client c(fast());
  auto r = c.Get(bg_, url("chunked"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->ContentLength(), -1);
  Body b = readAll(**r);
  EXPECT_FALSE(b.err);
  // Equal content also shows that the chunk framing was removed.
  EXPECT_EQ(b.data, std::string(5000, 'z'));
}

TEST_F(ClientTest, RedirectsFollowedOrReturned) {
  srv_.Put("target", "moved here");
  srv_.SetFault("old", Fault::Redirect("/mirror1/target"));
  {
    auto r = Client(fast()).Get(bg_, url("old"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->StatusCode(), 200);
    // The URL reported is the one after the redirect, not the one asked for.
    EXPECT_EQ((*r)->URL(), srv_.URL(1) + "/target");
    EXPECT_EQ(readAll(**r).data, "moved here");
  }
  {
    Options o = fast();
    o.FollowRedirects = false;
    auto r = Client(o).Get(bg_, url("old"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->StatusCode(), 302);
    EXPECT_EQ((*r)->Header("Location"), "/mirror1/target");
  }
  // A loop ends at the redirect limit.
  srv_.SetFault("loop", Fault::Redirect("/mirror0/loop"));
  // The server keeps sending the request back to the same path. curl gives up after the default of
  // 10 redirects, before any final head, so Get itself fails.
  auto r = Client(fast()).Get(bg_, url("loop"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("redirect"), std::string::npos) << r.error().Message();
}

TEST_F(ClientTest, RedirectToOtherProtocolsIsRefused) {
  srv_.SetFault("evil", Fault::Redirect("file:///etc/passwd"));
  auto r = Client(fast()).Get(bg_, url("evil"));
  ASSERT_FALSE(r);
  // The word comes from the Location value that Failure quotes in its message.
  EXPECT_NE(r.error().Message().find("file"), std::string::npos) << r.error().Message();
}

// What an https request fetches rests on the server's TLS: it follows
// redirects to https only, and one to plain http fails naming it. A plain
// request may go on to https. The server is Python's, not ours.
TEST_F(ClientTest, HttpsFollowsOnlyHttpsRedirects) {
  srv_.Put("plain", "over plain http");
  testing::TLSServer tls;
  // A machine that cannot run the TLS server skips the test instead of failing it.
  if (std::string why = tls.Start(srv_.URL(0)); !why.empty()) GTEST_SKIP() << why;
  Options o = fast();
  // The server's certificate is not among the system's trusted ones, so it is named here for curl
  // to accept it.
  o.CAFile = tls.CAFile();
  srv_.SetFault("up", Fault::Redirect(tls.URL("file")));
  struct Case {
    const char* name;
    std::string url;
    std::string body;  // empty: fails with err
    std::string err;
  } cases[] = {
      {"https", tls.URL("file"), "over tls", ""},
      {"https to https", tls.URL("to-https/file"), "over tls", ""},
      {"https to http", tls.URL("to-http/plain"), "",
       "refused redirect to \"" + srv_.URL(0) + "plain\": an https request follows https "
                                                "redirects only"},
      {"http to https", url("up"), "over tls", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client(o).Get(bg_, c.url);
    if (c.body.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->StatusCode(), 200);
    EXPECT_EQ(readAll(**r).data, c.body);
  }
  // The error alone would not prove this: the request could have gone out before failing.
  EXPECT_TRUE(srv_.RequestsFor("plain").empty()) << "nothing went out over plain http";

  // Without the certificate among the trusted ones, nothing is fetched.
  auto untrusted = Client(fast()).Get(bg_, tls.URL("file"));
  ASSERT_FALSE(untrusted);
}

// The bodies are left unread, since a head received already means that the server has logged the
// request.
TEST_F(ClientTest, SendsOnlyTheGivenHeaders) {
  srv_.Put("h", "x");
  Client c(fast());
  auto plain = c.Get(bg_, url("h"));
  ASSERT_TRUE(plain);
  auto req = NewRequest("GET", url("h"));
  ASSERT_TRUE(req);
  req->SetHeader("User-Agent", "first");
  // Differs from the line above in letter case only; SetHeader must replace the first value, not
  // add a second.
  req->SetHeader("user-agent", "Agent/1.0");
  auto withUA = c.Do(bg_, *req);
  ASSERT_TRUE(withUA);
  auto log = srv_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].HasHeader("user-agent"));
  EXPECT_FALSE(log[0].HasHeader("accept-encoding"));
  EXPECT_EQ(log[1].Headers["user-agent"], "Agent/1.0");
  EXPECT_FALSE(log[1].HasHeader("accept-encoding"));
  EXPECT_EQ(log[0].Method, "GET");
}

// The server accepts the request and never answers, so each case must be ended by the limit it
// sets.
TEST_F(ClientTest, HangingServerEndsInTimeOut) {
  srv_.SetFault("hang", Fault::Hanging());
  struct Case {
    const char* name;
    Options o;
  } cases[] = {
      {"overall",
       [] {
         Options o = fast();
         o.Timeout = 300ms;
         return o;
       }()},
      {"low speed",
       [] {
         Options o = fast();
         // Turns the overall limit off, leaving the low-speed check as the one that can end the
         // wait; its limit stays at the default of 1024 bytes per second.
         o.Timeout = 0ms;
         o.LowSpeedTime = 1s;
         return o;
       }()},
  };
  for (const auto& tc : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = Client(tc.o).Get(bg_, url("hang"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(IsTimeout(r.error())) << tc.name << ": " << r.error().Message();
    EXPECT_LT(took, 5s) << tc.name;
  }
}

TEST_F(ClientTest, ContextEndsWaitAndBody) {
  srv_.SetFault("hang", Fault::Hanging());
  {
    auto [ctx, cancel] = concurrency::WithCancel(bg_);
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = Client(fast()).Get(ctx, url("hang"));
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would end the program.
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), concurrency::ErrCanceled())) << r.error().Message();
    // Below the client's poll interval of 1000 ms: the cancellation at 100 ms must have woken the
    // wait, not been noticed when the poll ran out.
    EXPECT_LT(took, 900ms);
  }
  {
    auto [ctx, cancel] = concurrency::WithTimeout(bg_, 100ms);
    auto r = Client(fast()).Get(ctx, url("hang"));
    ASSERT_FALSE(r);
    // The error is the context's deadline, not ErrTimeout; IsTimeout accepts both.
    EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
  }
  // Cancelled between head and body.
  srv_.Put("big", std::string(1 << 20, 'b'));
  auto [ctx, cancel] = concurrency::WithCancel(bg_);
  auto r = Client(fast()).Get(ctx, url("big"));
  ASSERT_TRUE(r);
  cancel();
  // Bytes already buffered come out before the error, so their number is not fixed and goes
  // unchecked.
  Body b = readAll(**r);
  EXPECT_TRUE(errors::Is(b.err, concurrency::ErrCanceled())) << b.err.Message();
  // An ended context sends nothing.
  size_t before = srv_.RequestCount();
  auto again = Client(fast()).Get(ctx, url("big"));
  ASSERT_FALSE(again);
  EXPECT_EQ(srv_.RequestCount(), before);
}

TEST_F(ClientTest, SlowReaderGetsEveryByte) {
  // More than the client holds between reads, so the transfer pauses.
  std::string content;
  // 300000 bytes exceed the 262144 held by the client. The running alphabet makes lost, repeated
  // or swapped pieces show up in the comparison, which a single repeated letter would hide.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  srv_.Put("large", content);
  auto r = Client(fast()).Get(bg_, url("large"));
  ASSERT_TRUE(r);
  // Nothing moves on the client's side meanwhile, as the transfer advances only inside Do and
  // Read.
  std::this_thread::sleep_for(50ms);
  Body b = readAll(**r, 777);
  EXPECT_FALSE(b.err);
  EXPECT_EQ(b.data, content);
}

TEST_F(ClientTest, ConnectionErrors) {
  // A port nobody listens on: bind one, then close it.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the initialiser, so the system picks a free one; getsockname then
  // tells which.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  auto r = Client(fast()).Get(bg_, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x");
  ASSERT_FALSE(r);
  // A refused connection must not pass for a time-out, as callers may treat the two differently.
  EXPECT_FALSE(IsTimeout(r.error()));
  EXPECT_NE(r.error().Message().find("127.0.0.1"), std::string::npos) << r.error().Message();
}

TEST(NewRequest, RefusesWhatCannotBeSent) {
  struct Case {
    std::string method, url, err;
  } cases[] = {
      {"GET", "ftp://example.invalid/x", "unsupported protocol scheme \"ftp\""},
      {"GET", "file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"GET E", "http://example.invalid/", "invalid method \"GET E\""},
      {"GET", "no url at all", ""},
  };
  for (const auto& tc : cases) {
    auto r = NewRequest(tc.method, tc.url);
    ASSERT_FALSE(r) << tc.url;
    // An empty err means that the text is curl's own and may vary; just the refusal is checked.
    if (!tc.err.empty()) {
      EXPECT_EQ(r.error().Message(), tc.err);
    }
  }
  EXPECT_TRUE(NewRequest("GET", "https://example.invalid/a?b=c"));
}

TEST(URL, PathCanBeReplaced) {
  auto u = URL::Parse("https://updates.example.invalid/base/?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Path(), "/base/");
  // An Error tests true when it holds an error, so false here means success.
  ASSERT_FALSE(u->SetPath("/base/all/a b.zip"));
  // The space is encoded, the slashes are kept and the query "x=1" survives the change of path.
  EXPECT_EQ(u->String(), "https://updates.example.invalid/base/all/a%20b.zip?x=1");
  auto bare = URL::Parse("http://127.0.0.1:8080");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Path(), "/");
  EXPECT_FALSE(URL::Parse("::"));
}

TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  // An unlisted code gives an empty text, not a general phrase for its class.
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace foundation::httpclient
