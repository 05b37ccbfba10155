// Runs the real test-plugin executable the way a host and a shell would.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <iterator>
#include <mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "firewall/plugin/process/child_process.hpp"
#include "firewall/plugin/process/client.hpp"
#include "firewall/plugin/process/testdata/private_tmpdir.hpp"
#include "firewall/plugin/shared/handshake.hpp"

namespace firewall::plugin::process {
namespace {

using namespace std::chrono_literals;

// Quiets ThreadSanitizer about gRPC's internals in the plugin process.
const std::string kTsanEnv = "TSAN_OPTIONS=" PLUGIN_TSAN_OPTIONS;

// Collects what a child's line callbacks deliver, under mu because they can run while the test's
// thread goes on. Lines come without their newline, so the callbacks add it back. Declare it
// before the ChildProcess, as the tests here do: it is then destroyed after the process object
// whose callbacks refer to it.
struct Output {
  std::mutex mu;
  std::string out, err;
};

TEST(TestPluginTest, RefusesToRunWithoutTheCookie) {
  testdata::PrivateTmpDir tmp;
  for (std::string cookie : {"", "GATEWRIGHT_PLUGIN=nope"}) {
    Output o;
    ChildOptions opts;
    opts.path = TEST_PLUGIN;
    opts.extra_env = {"TMPDIR=" + tmp.Path(), "GATEWRIGHT_PLUGIN=", kTsanEnv};
    if (!cookie.empty()) opts.extra_env.push_back(cookie);
    opts.on_stdout = [&](std::string_view l) {
      std::lock_guard<std::mutex> lock(o.mu);
      o.out.append(l).append("\n");
    };
    opts.on_stderr = [&](std::string_view l) {
      std::lock_guard<std::mutex> lock(o.mu);
      o.err.append(l).append("\n");
    };
    // Unset rather than empty: run it through env -u.
    if (cookie.empty()) {
      // env drops the variable and then replaces itself with the plugin in the same process, so
      // the exit status read below is the plugin's own.
      opts.path = "/usr/bin/env";
      opts.args = {"-u", "GATEWRIGHT_PLUGIN", TEST_PLUGIN};
    }
    auto c = ChildProcess::Start(std::move(opts));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    // The exit comes first, then WaitReaders, so that lines still on their way are in o before it
    // is compared; from there on o is read without the lock.
    ASSERT_TRUE((*c)->WaitExited(20s));
    (*c)->WaitReaders();
    // WEXITSTATUS means something only after a normal exit, so that is checked first.
    EXPECT_TRUE(WIFEXITED((*c)->WaitStatus()));
    EXPECT_EQ(WEXITSTATUS((*c)->WaitStatus()), 1);
    EXPECT_EQ(o.err,
              "This binary is a plugin. These are not meant to be executed directly.\n"
              "Please execute the program that consumes these plugins, which will\n"
              "load any plugins automatically\n");
    EXPECT_EQ(o.out, "");
  }
  // The refusal comes before any socket is made, so TMPDIR stays empty.
  EXPECT_TRUE(tmp.Entries().empty());
}

TEST(TestPluginTest, AnnouncesItselfAndServes) {
  testdata::PrivateTmpDir tmp;
  std::mutex mu;
  std::vector<std::string> lines;
  ChildOptions opts;
  opts.path = TEST_PLUGIN;
  opts.extra_env = {"TMPDIR=" + tmp.Path(),
                    "GATEWRIGHT_PLUGIN=" + std::string(shared::Handshake.cookie_value),
                    "PLUGIN_PROTOCOL_VERSIONS=1", kTsanEnv};
  opts.on_stdout = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  };
  auto c = ChildProcess::Start(std::move(opts));
  ASSERT_TRUE(c.has_value());
  std::string line;
  // Polls for at most 2000 times 10 ms, about 20 s, and stops at the first line. The lock is
  // released before each sleep so that the callback can take it. After a timeout line is still
  // empty and the comparison below fails.
  for (int i = 0; i < 2000 && line.empty(); ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!lines.empty()) line = lines[0];
    }
    if (line.empty()) std::this_thread::sleep_for(10ms);
  }
  // The socket's name is not known beforehand, so it is taken from the folder, and only after the
  // announcement, when the socket must exist. With an entry "abc" in /tmp/x the line has to be
  // "1|1|unix|/tmp/x/abc|grpc|".
  auto entries = tmp.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(line, "1|1|unix|" + tmp.Path() + "/" + entries[0] + "|grpc|");
  EXPECT_FALSE((*c)->Exited());  // serving
  (*c)->Signal(SIGKILL);
  // SIGKILL cannot be caught, so the plugin has no chance to remove its socket; the test unlinks
  // it after the exit.
  ASSERT_TRUE((*c)->WaitExited(20s));
  ::unlink((tmp.Path() + "/" + entries[0]).c_str());
}

TEST(TestPluginTest, TermAndHangUpSignalsEndItWithoutItsSocket) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    testdata::PrivateTmpDir tmp;
    std::mutex mu;
    std::string line;
    ChildOptions opts;
    opts.path = TEST_PLUGIN;
    opts.extra_env = {"TMPDIR=" + tmp.Path(),
                      "GATEWRIGHT_PLUGIN=" + std::string(shared::Handshake.cookie_value),
                      "PLUGIN_PROTOCOL_VERSIONS=1", kTsanEnv};
    opts.on_stdout = [&](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      if (line.empty()) line = l;
    };
    auto c = ChildProcess::Start(std::move(opts));
    ASSERT_TRUE(c.has_value());
    // The signal has to wait for the announcement: sent earlier, it could end the plugin before
    // there is a socket to clean up.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!line.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Without this check the empty folder at the end would prove nothing.
    ASSERT_EQ(tmp.Entries().size(), 1u);
    (*c)->Signal(sig);
    ASSERT_TRUE((*c)->WaitExited(20s));
    const int st = (*c)->WaitStatus();
    // The plugin has to clean up and still die of the signal itself, so that its parent sees the
    // true cause and not an ordinary exit code.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
    EXPECT_TRUE(tmp.Entries().empty());
  }
}

TEST(TestPluginTest, HostStartsPingsAndStopsIt) {
  testdata::PrivateTmpDir tmp;
  ClientConfig cfg;
  cfg.handshake = shared::Handshake;
  cfg.cmd = TEST_PLUGIN;
  cfg.env = {"TMPDIR=" + tmp.Path(), kTsanEnv};
  Client client(std::move(cfg));
  // Start and Ping give an error that tests true on failure, so false means success.
  ASSERT_FALSE(client.Start());
  EXPECT_FALSE(client.Ping());
  pid_t pid = client.Pid();
  client.Kill();
  EXPECT_TRUE(client.Exited());
  // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
  // was not waited for still counts as existing, so -1 also shows that Kill reaped it.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Unlike the SIGKILL case above, a stop through the client leaves no socket behind.
  EXPECT_TRUE(tmp.Entries().empty());
}

// Runs test-plugin with args and gives its exit status and standard error.
std::pair<int, std::string> RunCommand(std::vector<std::string> args) {
  Output o;
  ChildOptions opts;
  opts.path = TEST_PLUGIN;
  opts.args = std::move(args);
  opts.extra_env = {kTsanEnv};
  opts.on_stderr = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(o.mu);
    o.err.append(l).append("\n");
  };
  auto c = ChildProcess::Start(std::move(opts));
  // -1 lies outside the range of exit statuses, 0 to 255, so a failed start, a timeout or a death
  // by signal cannot pass for the 0 or 1 that callers expect.
  if (!c) return {-1, c.error().Message()};
  if (!(*c)->WaitExited(20s)) return {-1, "still running"};
  (*c)->WaitReaders();
  int st = (*c)->WaitStatus();
  std::lock_guard<std::mutex> lock(o.mu);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, o.err};
}

TEST(TestPluginCommandTest, InstallsItself) {
  testdata::PrivateTmpDir tmp;
  // Both rounds install into the same folder, so the second one replaces the first one's copy and
  // entry. It also covers the long flag form and an extra argument, which does not stop the
  // install.
  for (std::vector<std::string> args : {std::vector<std::string>{"install", "-d", tmp.Path()},
                                        {"install", "extra", "--data=" + tmp.Path()}}) {
    auto [code, err] = RunCommand(args);
    EXPECT_EQ(code, 0) << err;
    // Only the end is compared, because other text comes before the message on its line.
    EXPECT_TRUE(err.ends_with(" test-plugin successfully installed. Please enable the Plugin "
                              "System in the UI and restart the Gatewright\n"))
        << err;
  }
  std::ifstream copy(tmp.Path() + "/plugins/test-plugin", std::ios::binary);
  std::ifstream orig(TEST_PLUGIN, std::ios::binary);
  std::string a((std::istreambuf_iterator<char>(copy)), {}), b((std::istreambuf_iterator<char>(orig)), {});
  // Two unreadable files would both read as empty and compare equal.
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
  std::ifstream list(tmp.Path() + "/plugins.json");
  std::string text((std::istreambuf_iterator<char>(list)), {});
  // One entry after two installs: the second removed the entry of the same name before it put its
  // own in front. The text ends without a newline.
  EXPECT_EQ(text,
            "[\n    {\n        \"name\": \"test-plugin\",\n        \"types\": [\n"
            "            \"decider\",\n            \"reporter\"\n        ]\n    }\n]");
  ::unlink((tmp.Path() + "/plugins/test-plugin").c_str());
  ::rmdir((tmp.Path() + "/plugins").c_str());
}

std::string ReadAll(const std::string& path);

// An install that dies while it copies (killed at a random moment, or over
// its file-size limit) leaves the previous plugin or the new one under the
// plugin's name, complete and executable, never a part of one.
TEST(TestPluginCommandTest, AnInstallKilledDuringTheCopyLeavesOneWholeVersion) {
  testdata::PrivateTmpDir tmp;
  const std::string dir = tmp.Path() + "/plugins";
  const std::string target = dir + "/test-plugin";
  const std::string old_version = "#!/bin/sh\necho old version\n";
  const std::string new_version = ReadAll(TEST_PLUGIN);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  {
    std::ofstream out(target, std::ios::binary);
    out << old_version;
  }
  // check asks for an executable target even when the old version is still there, so the old one
  // must start out executable.
  ASSERT_EQ(::chmod(target.c_str(), 0555), 0);
  // Accepts either version, as long as it is whole. A failure prints the size instead of the
  // binary's bytes.
  auto check = [&](const char* how) {
    SCOPED_TRACE(how);
    std::string now = ReadAll(target);
    EXPECT_TRUE(now == old_version || now == new_version) << now.size() << " bytes";
    EXPECT_EQ(::access(target.c_str(), X_OK), 0);
  };

  // Over the file-size limit: the copy stops after 1 MB, with SIGXFSZ.
  {
    ChildOptions opts;
    opts.path = "/usr/bin/prlimit";
    // prlimit sets the limit and then becomes the plugin. With full 64 KiB blocks, 15 writes make
    // 983,040 bytes; the 16th is cut to the 16,960 bytes left, and copyAll's next write, starting
    // at the limit, raises SIGXFSZ. The executable must be larger than 1,000,000 bytes for this to
    // happen.
    opts.args = {"--fsize=1000000", TEST_PLUGIN, "install", "-d", tmp.Path()};
    opts.extra_env = {kTsanEnv};
    auto c = ChildProcess::Start(std::move(opts));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    ASSERT_TRUE((*c)->WaitExited(60s));
    EXPECT_FALSE(WIFEXITED((*c)->WaitStatus()) && WEXITSTATUS((*c)->WaitStatus()) == 0);
    // Stricter than check: the copy cannot finish, so the rename is not reached and only the old
    // version is right.
    EXPECT_EQ(ReadAll(target), old_version);
    check("file-size limit");
  }
  // Killed at moments spread over the start-up and the copy.
  std::mt19937 rng(std::random_device{}());
  // The rounds build on each other: once one install gets as far as its rename, later rounds start
  // from the new version.
  for (int i = 0; i < 12; ++i) {
    ChildOptions opts;
    opts.path = TEST_PLUGIN;
    opts.args = {"install", "-d", tmp.Path()};
    opts.extra_env = {kTsanEnv};
    auto c = ChildProcess::Start(std::move(opts));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    // Between 0 and 59,999 microseconds, so just under 60 ms at most. The seed differs from run to
    // run, and so do the moments.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    (*c)->Kill();
    // The target is read only after the process has ended, when it can no longer change it.
    ASSERT_TRUE((*c)->WaitExited(60s));
    check("killed");
  }
  // Temporary copies of killed installs are not the plugin.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename();
    EXPECT_TRUE(n == "test-plugin" || n.starts_with(".test-plugin.tmp-")) << n;
    // A killed install cannot unlink its temporary file. It goes here because rmdir below removes
    // only an empty folder.
    if (n != "test-plugin") ::unlink(e.path().c_str());
  }
  ::unlink(target.c_str());
  ::unlink((tmp.Path() + "/plugins.json").c_str());
  ::rmdir(dir.c_str());
}

// A file that cannot be opened gives empty text, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// gdb's answer to commands on program, its debug files looked up under debug_dir.
std::string Gdb(const std::string& program, const std::string& debug_dir,
                const std::vector<std::string>& commands) {
  Output o;
  ChildOptions opts;
  opts.path = "/usr/bin/gdb";
  // The -iex commands run before the program is loaded, the -ex ones after it. The debug folder
  // has to be set early because gdb looks for separate debug files while loading. -nx skips the
  // user's gdb settings, and turning debuginfod off keeps gdb from fetching symbols over the
  // network.
  opts.args = {"-nx", "-batch", "-iex", "set debuginfod enabled off", "-iex",
               "set debug-file-directory " + debug_dir};
  for (const auto& c : commands) {
    opts.args.push_back("-ex");
    opts.args.push_back(c);
  }
  opts.args.push_back(program);
  opts.on_stdout = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(o.mu);
    o.out.append(l).append("\n");
  };
  auto c = ChildProcess::Start(std::move(opts));
  // The text stands in for gdb's answer: the caller's searches then miss and print it.
  if (!c || !(*c)->WaitExited(60s)) return "gdb did not run";
  (*c)->WaitReaders();
  std::lock_guard<std::mutex> lock(o.mu);
  return o.out;
}

// The installed copy carries no debug information, only function names; the
// build's debug file, found by build ID, gives the lines.
TEST(TestPluginCommandTest, InstalledCopyIsSmallAndDebuggable) {
  testdata::PrivateTmpDir tmp;
  auto [code, err] = RunCommand({"install", "-d", tmp.Path()});
  ASSERT_EQ(code, 0) << err;
  const std::string installed = tmp.Path() + "/plugins/test-plugin";
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // 10 << 20 is 10,485,760 bytes. Sanitizer builds are left out because their instrumentation
  // makes the executable much larger.
  EXPECT_LT(st.st_size, 10 << 20);
#endif
  // On a machine without gdb only the size is tested.
  if (::access("/usr/bin/gdb", X_OK) == 0) {
    const std::string fn = "firewall::cmds::test_plugin::InstalledMessage";
    // The install folder serves as a debug folder with no debug files in it, so gdb knows only
    // what the copy itself carries: the function's name, and no lines.
    std::string names = Gdb(installed, tmp.Path(), {"info address " + fn});
    EXPECT_NE(names.find("Symbol \"" + fn), std::string::npos) << names;
    EXPECT_NE(names.find("without debugging"), std::string::npos) << names;
    // The same copy again, now with the build's debug folder: gdb can place the breakpoint at a
    // source file and line.
    std::string lines =
        Gdb(installed, TEST_PLUGIN_DEBUG_DIR, {"break firewall::cmds::test_plugin::JoinPath"});
    EXPECT_NE(lines.find("test-plugin/install.cpp, line "), std::string::npos) << lines;
  }
  ::unlink(installed.c_str());
  ::unlink((tmp.Path() + "/plugins.json").c_str());
  ::rmdir((tmp.Path() + "/plugins").c_str());
}

// Run from the installed copy, install replaces the copy with itself: it
// stays byte for byte the same, and the host can still start it.
TEST(TestPluginCommandTest, InstallFromTheInstalledCopyKeepsAWorkingPlugin) {
  testdata::PrivateTmpDir tmp;
  auto [code, err] = RunCommand({"install", "-d", tmp.Path()});
  ASSERT_EQ(code, 0) << err;
  const std::string installed = tmp.Path() + "/plugins/test-plugin";
  Output o;
  ChildOptions opts;
  // RunCommand starts the built executable, so the child that runs from the installed copy is set
  // up by hand.
  opts.path = installed;
  opts.args = {"install", "-d", tmp.Path()};
  opts.extra_env = {kTsanEnv};
  opts.on_stderr = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(o.mu);
    o.err.append(l).append("\n");
  };
  auto c = ChildProcess::Start(std::move(opts));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->WaitExited(20s));
  (*c)->WaitReaders();
  EXPECT_EQ(WEXITSTATUS((*c)->WaitStatus()), 0) << o.err;
  const std::string copy = ReadAll(installed);
  EXPECT_FALSE(copy.empty());
  EXPECT_TRUE(copy == ReadAll(TEST_PLUGIN));

  // Equal bytes do not show that the file can be run; starting it as a host does also tests its
  // permission bits.
  ClientConfig cfg;
  cfg.handshake = shared::Handshake;
  cfg.cmd = installed;
  cfg.env = {"TMPDIR=" + tmp.Path(), kTsanEnv};
  Client client(std::move(cfg));
  ASSERT_FALSE(client.Start());
  EXPECT_FALSE(client.Ping());
  client.Kill();
  ::unlink(installed.c_str());
  ::unlink((tmp.Path() + "/plugins.json").c_str());
  ::rmdir((tmp.Path() + "/plugins").c_str());
}

// Only the serving plugin ignores interrupts: one stops an install.
TEST(TestPluginCommandTest, InstallStopsOnAnInterrupt) {
  testdata::PrivateTmpDir tmp;
  // The plugin list is a pipe nobody writes: install waits there.
  const std::string list = tmp.Path() + "/plugins.json";
  // Opening a pipe for reading blocks until someone opens it for writing, which holds install in
  // readFile.
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  ChildOptions opts;
  opts.path = TEST_PLUGIN;
  opts.args = {"install", "-d", tmp.Path()};
  opts.extra_env = {kTsanEnv};
  auto c = ChildProcess::Start(std::move(opts));
  ASSERT_TRUE(c.has_value());
  const std::string copy = tmp.Path() + "/plugins/test-plugin";
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The copy gets its name at the rename, shortly before the list is opened, so its appearance
  // shows that install is nearly at the pipe.
  while (::access(copy.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Time to get from the rename to the blocking open.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill((*c)->Pid(), SIGINT), 0);
  ASSERT_TRUE((*c)->WaitExited(10s)) << "install ignored the interrupt";
  int st = (*c)->WaitStatus();
  // Death by SIGINT itself is wanted; an install that caught the signal and exited with a code
  // would fail here.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
  ::unlink(copy.c_str());
  ::unlink(list.c_str());
  ::rmdir((tmp.Path() + "/plugins").c_str());
}

TEST(TestPluginCommandTest, FailsOnParserAndInstallErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The flag errors name the flag with one dash although two were given, and read the same before
  // and after the command word. The last case fails in mkdir, which does not create missing
  // parents.
  for (const auto& c : std::vector<Case>{
           {{"--bogus"}, "failed to run: flag provided but not defined: -bogus"},
           {{"install", "--bogus"}, "failed to run: flag provided but not defined: -bogus"},
           {{"install", "-d", "/nonexistent/dir"},
            "failed to create plugin directory: mkdir /nonexistent/dir/plugins: no such file or "
            "directory"},
       }) {
    auto [code, err] = RunCommand(c.args);
    EXPECT_EQ(code, 1) << err;
    // The message must be the last thing on standard error; the leading space sets it apart from
    // the text before it.
    EXPECT_TRUE(err.ends_with(" " + c.err + "\n")) << err;
  }
}

}  // namespace
}  // namespace firewall::plugin::process
