/*
 * Exercises the listener through real sockets in a temporary directory: file mode and removal,
 * closing during an accept, running out of descriptors, overlong paths and the TMPDIR default. The
 * fixture makes the directory before a test and removes it afterwards with a plain rmdir, which
 * fails if a socket file was left behind. Each listener is local to its test, so its destructor
 * has run by then.
 */
#include "firewall/plugin/process/unix_listener.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <future>
#include <thread>
#include <vector>

namespace firewall::plugin::process {
namespace {

class UnixListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pltestXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { EXPECT_EQ(::rmdir(dir_.c_str()), 0) << "left files in " << dir_; }
  std::string dir_;
};

// Gives a connected descriptor that the caller closes, or -1. The zeroed address and the copy
// limit keep the path terminated.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(UnixListenerTest, PrivateSocketRemovedOnClose) {
  auto l = UnixListener::Listen(dir_);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const std::string path = (*l)->Path();
  // rfind with position 0 matches at the start alone, so this is a prefix check.
  EXPECT_EQ(path.rfind(dir_ + "/plugin", 0), 0u) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Connecting succeeds before Accept runs, because the kernel queues the connection in the listen
  // backlog.
  int c = Connect(path);
  ASSERT_GE(c, 0);
  int s = (*l)->Accept();
  ASSERT_GE(s, 0);
  EXPECT_EQ(::fcntl(s, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(c);
  ::close(s);

  (*l)->Close();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(UnixListenerTest, CloseWakesABlockedAccept) {
  auto l = UnixListener::Listen(dir_);
  ASSERT_TRUE(l.has_value());
  int got = 0;
  std::thread t([&] { got = (*l)->Accept(); });
  // Gives the thread time to block in Accept. If it is slower, the result is still -1, since the
  // wake-up stays pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (*l)->Close();
  t.join();
  EXPECT_EQ(got, -1);
}

// Running out of descriptors is passing: accepting waits and goes on.
TEST_F(UnixListenerTest, AcceptOutlivesRunningOutOfDescriptors) {
  auto l = UnixListener::Listen(dir_);
  ASSERT_TRUE(l.has_value());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Made before the descriptors run out: it is duplicated to use them up and later connects
  // without needing a new one.
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // The accepting thread starts before the descriptors run out: the
  // undefined-behaviour sanitizer's checks of a starting thread need some.
  std::promise<void> running, go;
  // -2 is a value Accept does not return, so an accept that has not run can be told from a closed
  // listener.
  int got = -2;
  std::thread t([&, ready = go.get_future()]() mutable {
    running.set_value();
    ready.wait();
    got = (*l)->Accept();
  });
  running.get_future().wait();
  rlimit low = old;
  // Only the soft limit drops, so it can be raised again at the end, and 128 keeps the filling
  // short.
  low.rlim_cur = 128;
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
    ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
    (*l)->Close();
    go.set_value();
    t.join();
    return;
  }
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
  EXPECT_EQ(errno, EMFILE);

  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, (*l)->Path().c_str(), sizeof a.sun_path - 1);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  EXPECT_TRUE(connected);
  // With no connection queued Accept would block for good and the join below would hang.
  if (!connected) (*l)->Close();  // ends the accept
  go.set_value();
  // With waits of 5, 10, 20, 40 and 80 ms, accepting fails about five times in this span.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it fails meanwhile
  // One descriptor for the connection, two for the sanitizers' checks as
  // the thread ends.
  for (int i = 0; i < 3; ++i) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  // Accept succeeds on the first try after descriptors are free again.
  t.join();
  EXPECT_GE(got, 0);
  if (got >= 0) ::close(got);
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ::close(client);
  (*l)->Close();
}

TEST_F(UnixListenerTest, TooLongTempDirIsAClearError) {
  // The directory does not exist, but the length is checked before any file is made: 17 + 1 + 120
  // characters plus 13 for the name give 151, over the limit.
  std::string deep = dir_ + "/" + std::string(120, 'd');
  auto l = UnixListener::Listen(deep);
  ASSERT_FALSE(l.has_value());
  EXPECT_NE(l.error().Message().find("too long for a Unix socket"), std::string::npos)
      << l.error().Message();
}

TEST_F(UnixListenerTest, DefaultsToTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  // Copied, because setenv may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  EXPECT_EQ(TempDir(), dir_);
  auto l = UnixListener::Listen();
  // Restored before the assertion on l, which could leave the test early.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ((*l)->Path().rfind(dir_ + "/plugin", 0), 0u);
}

}  // namespace
}  // namespace firewall::plugin::process
