/*
 * Runs real /bin/sh and /bin/sleep children and checks the lines they print, their wait status and
 * whether their process id still exists. Output arrives on reader threads, so the tests that read
 * it wait for the exit, then for the readers, and only then look at the lines. The Lines
 * collectors are declared before the child, so they outlive the callbacks that point into them.
 */
#include "firewall/plugin/process/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace firewall::plugin::process {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      v.emplace_back(l);
    };
  }
};

TEST(ChildProcessTest, RelaysLinesAndReaps) {
  Lines out, err;
  ChildOptions o;
  o.path = "/bin/sh";
  // The last output, "tail", has no line feed, so it also checks that an unfinished line is
  // delivered at the end of the pipe.
  o.args = {"-c", "echo one; echo \"$GW_TEST_VAR\"; echo two >&2; printf tail; exit 3"};
  o.extra_env = {"GW_TEST_VAR=first", "GW_TEST_VAR=set by host"};
  o.on_stdout = out.Sink();
  o.on_stderr = err.Sink();
  auto c = ChildProcess::Start(std::move(o));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_TRUE((*c)->WaitExited(10s));
  (*c)->WaitReaders();
  EXPECT_TRUE((*c)->Exited());
  EXPECT_TRUE(WIFEXITED((*c)->WaitStatus()));
  EXPECT_EQ(WEXITSTATUS((*c)->WaitStatus()), 3);
  EXPECT_EQ(out.v, (std::vector<std::string>{"one", "set by host", "tail"}));
  EXPECT_EQ(err.v, (std::vector<std::string>{"two"}));
  // Reaped: the id is gone.
  EXPECT_EQ(::kill((*c)->Pid(), 0), -1);
}

TEST(ChildProcessTest, NoInheritedDescriptorsAndDefaultSignals) {
  // Both ends stay open until Start has returned; if they leaked, the count below would be 6
  // instead of 4.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // deliberately without close-on-exec
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  Lines out;
  ChildOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", "ls /proc/self/fd | wc -l; grep -E '^(SigBlk|SigIgn)' /proc/self/status"};
  o.on_stdout = out.Sink();
  auto c = ChildProcess::Start(std::move(o));
  // Restored before the first assertion, since a failing ASSERT returns and would leave SIGINT
  // blocked in this thread.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->WaitExited(10s));
  (*c)->WaitReaders();
  ASSERT_EQ(out.v.size(), 3u);
  // 0, 1, 2 and the one ls opens for reading the directory.
  EXPECT_EQ(out.v[0], "4");
  EXPECT_EQ(out.v[1], "SigBlk:\t0000000000000000");
  // SIGPIPE, ignored here, is back at its default in the child.
  ASSERT_EQ(out.v[2].rfind("SigIgn:\t", 0), 0u);
  // Skips the 8 characters of "SigIgn:" and its tab. Signal n is bit n-1 of the hex mask, so
  // SIGPIPE, 13, is 0x1000.
  uint64_t ignored = std::stoull(out.v[2].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u);
}

TEST(ChildProcessTest, KillEndsAndReaps) {
  ChildOptions o;
  o.path = "/bin/sleep";
  o.args = {"60"};
  auto c = ChildProcess::Start(std::move(o));
  ASSERT_TRUE(c.has_value());
  // A plain bool is enough because WaitExited returns true only after the exit callbacks have run.
  bool notified = false;
  (*c)->OnExit([&] { notified = true; });
  EXPECT_FALSE((*c)->Exited());
  (*c)->Kill();
  ASSERT_TRUE((*c)->WaitExited(10s));
  EXPECT_TRUE(notified);
  EXPECT_TRUE(WIFSIGNALED((*c)->WaitStatus()));
  EXPECT_EQ(WTERMSIG((*c)->WaitStatus()), SIGKILL);
  (*c)->Kill();  // harmless once reaped
}

TEST(ChildProcessTest, DestructorKillsARunningChild) {
  pid_t pid;
  {
    ChildOptions o;
    o.path = "/bin/sleep";
    o.args = {"60"};
    auto c = ChildProcess::Start(std::move(o));
    ASSERT_TRUE(c.has_value());
    pid = (*c)->Pid();
  }
  // A zombie would still accept signal 0, so the failure shows the child was reaped as well as
  // killed.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ChildProcessTest, MissingExecutable) {
  ChildOptions o;
  o.path = "/nonexistent/plugin";
  auto c = ChildProcess::Start(std::move(o));
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Message().find("/nonexistent/plugin"), std::string::npos);
}

}  // namespace
}  // namespace firewall::plugin::process
