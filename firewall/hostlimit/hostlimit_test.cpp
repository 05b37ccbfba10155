// End to end: the host's real modules (databases, configuration, API) under
// a limit on the address space that the host fits with small database maps
// (what it needs without a limit, less its maps, plus 1 GiB) answer every
// request of many WebSocket sessions and plain HTTP clients.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "limitkey";

struct HostRun {
  std::string error;   // why the host could not be run
  int port = 0;
  std::string driver;  // the driver's output
  int driverStatus = -1;
  unsigned long long peak = 0, maps = 0;
  int hostStatus = -1;
  std::string log;  // the host's standard error
};

// One line from fd within the deadline ("" at its end or the deadline).
std::string readLine(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Waits for pid within the deadline, then kills it; its wait status.
int reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

// Starts the host with a fresh data root under limit (0: none), drives it
// and stops it.
HostRun failed(std::string why) {
  HostRun r;
  r.error = std::move(why);
  return r;
}

HostRun runHost(unsigned long long limit) {
  HostRun r;
  std::string tmpl = (fs::temp_directory_path() / "hostlimit-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return failed("mkdtemp failed");
  const std::string top = tmpl, root = top + "/data", logPath = top + "/host.log";
  fs::create_directories(root);
  std::ofstream(root + "/config.json")
      << fmt::format(R"({{"core":{{"apiKeys":["{}?read=admin&write=admin"]}}}})", kKey);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return failed("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string prog = HOSTLIMIT_HOST, limitText = std::to_string(limit);
  std::string rootArg = root;
  char* argv[] = {prog.data(), rootArg.data(), limitText.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return failed("spawn failed");
  }
  std::string line = readLine(out[0], Clock::now() + 60s);
  if (std::sscanf(line.c_str(), "port %d", &r.port) == 1 && r.port != 0) {
    // 48 sessions of 200 requests, 2,000 pings over up to 32 connections.
    // The driver bounds each wait; timeout bounds the whole.
    std::string cmd = fmt::format("timeout -k 5 240 /usr/bin/python3 {} {} {} 48 200 2000 32 2>&1",
                                  HOSTLIMIT_DRIVER, r.port, kKey);
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.driver.append(buf, n);
    r.driverStatus = ::pclose(p);
  } else {
    r.error = "the host gave no port: " + line;
  }
  ::close(in[1]);  // the host stops
  line = readLine(out[0], Clock::now() + 60s);
  std::sscanf(line.c_str(), "peak %llu maps %llu", &r.peak, &r.maps);
  r.hostStatus = reap(pid, Clock::now() + 60s);
  ::close(out[0]);
  std::stringstream log;
  log << std::ifstream(logPath).rdbuf();
  r.log = log.str();
  std::error_code ec;
  fs::remove_all(top, ec);
  return r;
}

TEST(HostLimit, TheHostAnswersEveryRequestUnderAnAddressLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
  // scripts/bootstrap installs it.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null"), 0)
      << "python3-websockets is not installed";

  // A thread per request: under this load the host needs far more address
  // space than its maps take, which only a run without a limit shows.
  rlimit own{};
  if (::getrlimit(RLIMIT_AS, &own) == 0 && own.rlim_max != RLIM_INFINITY) {
    GTEST_SKIP() << "this process has an address-space limit of its own (" << (own.rlim_max >> 20)
                 << " MiB): the host's need is measured without one";
  }
  // What the host needs under this load, without a limit.
  HostRun unlimited = runHost(0);
  ASSERT_EQ(unlimited.error, "");
  ASSERT_EQ(unlimited.driverStatus, 0) << unlimited.driver << unlimited.log;
  ASSERT_GT(unlimited.peak, unlimited.maps);
  EXPECT_TRUE(WIFEXITED(unlimited.hostStatus) && WEXITSTATUS(unlimited.hostStatus) == 0) << unlimited.log;
  const unsigned long long need = unlimited.peak - unlimited.maps;

  const unsigned long long limit = need + (1ull << 30);
  HostRun limited = runHost(limit);
  ASSERT_EQ(limited.error, "") << limited.log;
  EXPECT_EQ(limited.driverStatus, 0) << limited.driver << limited.log;
  EXPECT_EQ(limited.log.find("failed to start thread"), std::string::npos) << limited.log;
  EXPECT_TRUE(WIFEXITED(limited.hostStatus) && WEXITSTATUS(limited.hostStatus) == 0)
      << limited.hostStatus << " " << limited.log;
  // The two databases take a small share of the limit.
  EXPECT_LT(limited.maps, 256ull << 20);
  std::printf("without a limit: peak %llu MiB, maps %llu MiB; under a limit of %llu MiB: "
              "peak %llu MiB, maps %llu MiB; %s",
              unlimited.peak >> 20, unlimited.maps >> 20, limit >> 20, limited.peak >> 20,
              limited.maps >> 20, limited.driver.c_str());
}

}  // namespace
