// Helpers of the resolver tests: the network namespace check, child
// processes stopped by their PID, unbound with a generated configuration,
// the scripted fault server and kdig.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "firewall/resolver/resolver.hpp"
#include "foundation/utils/freeport_test.hpp"
#include "foundation/utils/tempdir_test.hpp"

extern char** environ;

namespace firewall::resolver::testing {

// Skips the test unless it runs in a private network namespace.
#define GW_REQUIRE_NETNS()                                                                    \
  do {                                                                                        \
    if (const char* ns = std::getenv("GW_NETNS"); ns == nullptr || std::string(ns) != "1") { \
      const char* why = std::getenv("GW_NETNS_REFUSED");                                      \
      GTEST_SKIP() << "needs a private network namespace (run through cmake/netns-run)"      \
                   << (why != nullptr ? std::string("; ") + why : std::string());             \
    }                                                                                         \
  } while (0)

// A port on 127.0.0.1 that nothing uses right now (in our own namespace).
inline uint16_t freePort(int type = SOCK_DGRAM) { return foundation::utils::testing::freePort(type); }

using foundation::utils::testing::makeTempDir;

// A child process; stopped by its PID when the object goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts argv[0] with the arguments; stdout goes to a pipe when
  // captureStdout, else to /dev/null.
  bool Start(const std::vector<std::string>& argv, bool captureStdout) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2] = {-1, -1};
    if (captureStdout && ::pipe2(pipefd, O_CLOEXEC) != 0) return false;
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test process, even when that one dies.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(captureStdout ? pipefd[1] : devnull, 1);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    ::close(devnull);
    if (captureStdout) {
      ::close(pipefd[1]);
      if (pid_ > 0) {
        out_ = ::fdopen(pipefd[0], "r");
      } else {
        ::close(pipefd[0]);
      }
    }
    return pid_ > 0;
  }

  // One line of the child's stdout, without the line feed.
  std::string ReadLine() {
    if (out_ == nullptr) return "";
    char buf[256];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ != nullptr) {
      std::fclose(out_);
      out_ = nullptr;
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Sends one A query for name and tells whether any reply came back.
inline bool answersUDP(uint16_t port, const std::string& name) {
  dnsmsg::Message m;
  m.SetID(4242);
  (void)m.Append(dnsmsg::Section::Question,
                 dnsmsg::RR::NewQuestion(*dnsmsg::Name::Parse(name), dnsmsg::TypeA));
  auto wire = m.Pack();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(fd, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint8_t buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0;
}

// unbound on 127.0.0.1 with a generated configuration: everything outside
// the given local zones is refused.
class Unbound {
 public:
  ~Unbound() {
    child_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // zones: "name type" lines for local-zone; data: records for local-data.
  bool Start(const std::vector<std::string>& zones, const std::vector<std::string>& data) {
    dir_ = makeTempDir("unbound");
    port_ = freePort();
    std::ofstream conf(dir_ + "/unbound.conf");
    conf << "server:\n"
         << "  interface: 127.0.0.1\n"
         << "  port: " << port_ << "\n"
         << "  do-ip6: no\n"
         << "  do-daemonize: no\n"
         << "  chroot: \"\"\n"
         << "  username: \"\"\n"
         << "  directory: \"" << dir_ << "\"\n"
         << "  pidfile: \"\"\n"
         << "  use-syslog: no\n"
         << "  logfile: \"\"\n"
         << "  verbosity: 0\n"
         << "  module-config: \"iterator\"\n"
         << "  access-control: 127.0.0.0/8 allow\n"
         << "  local-zone: \".\" refuse\n";
    for (const auto& z : zones) conf << "  local-zone: " << z << "\n";
    for (const auto& d : data) conf << "  local-data: '" << d << "'\n";
    conf << "remote-control:\n  control-enable: no\n";
    conf.close();
    if (!child_.Start({"/usr/sbin/unbound", "-d", "-c", dir_ + "/unbound.conf"}, false)) {
      return false;
    }
    for (int i = 0; i < 100; ++i) {
      if (answersUDP(port_, "probe.invalid.")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  uint16_t Port() const { return port_; }

 private:
  Child child_;
  std::string dir_;
  uint16_t port_ = 0;
};

// The scripted fault server (testdata/faultserver.py).
class FaultServer {
 public:
  bool Start() {
    if (!child_.Start({"/usr/bin/python3", GW_RESOLVER_TESTDATA "/faultserver.py"}, true)) {
      return false;
    }
    std::string line = child_.ReadLine();
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    return port_ != 0;
  }
  uint16_t Port() const { return port_; }

 private:
  Child child_;
  uint16_t port_ = 0;
};

// The lines of a file that contain every one of the given texts.
inline int countLines(const std::string& path, const std::vector<std::string>& texts) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    bool all = true;
    for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

// The question-counting server (testdata/countserver.py) on one address.
class CountServer {
 public:
  ~CountServer() {
    child_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Start(const std::string& address, bool nxdomainAll = false) {
    dir_ = makeTempDir("countserver");
    std::vector<std::string> argv = {"/usr/bin/python3", GW_RESOLVER_TESTDATA "/countserver.py",
                                     address, Log()};
    if (nxdomainAll) argv.push_back("--nxdomain");
    if (!child_.Start(argv, true)) return false;
    port_ = static_cast<uint16_t>(std::atoi(child_.ReadLine().c_str()));
    return port_ != 0;
  }
  uint16_t Port() const { return port_; }
  std::string Log() const { return dir_ + "/questions.log"; }
  // How many questions for name and type ("host.zone.", "A") came in.
  int Count(const std::string& name, const std::string& type) const {
    return countLines(Log(), {name + " " + type});
  }

 private:
  Child child_;
  std::string dir_;
  uint16_t port_ = 0;
};

// A veth pair whose two ends carry site-local addresses, in the test's own
// network namespace; removed again when the object goes.
class VethPair {
 public:
  ~VethPair() {
    if (up_) (void)std::system(("ip link del " + name_ + "0 2>/dev/null").c_str());
  }
  bool Start(const std::string& name, const std::string& addr0, const std::string& addr1) {
    name_ = name;
    std::string a = name + "0", b = name + "1";
    std::string cmd = "ip link add " + a + " type veth peer name " + b + " && ip addr add " +
                      addr0 + " dev " + a + " && ip addr add " + addr1 + " dev " + b +
                      " && ip link set " + a + " up && ip link set " + b + " up";
    up_ = std::system(cmd.c_str()) == 0;
    return up_;
  }

 private:
  std::string name_;
  bool up_ = false;
};

// dnsmasq answering only from its own records on one address, port 53,
// with every question logged.
class Dnsmasq {
 public:
  ~Dnsmasq() {
    child_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // hosts: lines of a hosts file; local: domains answered from the records
  // only; extra: further dnsmasq options.
  bool Start(const std::string& address, const std::vector<std::string>& hosts,
             const std::vector<std::string>& local, const std::vector<std::string>& extra) {
    dir_ = makeTempDir("dnsmasq");
    {
      std::ofstream h(dir_ + "/hosts");
      for (const auto& l : hosts) h << l << "\n";
    }
    std::vector<std::string> argv = {
        "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
        "--no-hosts", "--no-poll", "--bind-interfaces", "--listen-address=" + address,
        "--port=53", "--user=root", "--group=root", "--pid-file=", "--local-ttl=300", "--log-queries",
        "--log-facility=" + Log(), "--addn-hosts=" + dir_ + "/hosts"};
    for (const auto& d : local) argv.push_back("--local=/" + d + "/");
    for (const auto& e : extra) argv.push_back(e);
    if (!child_.Start(argv, false)) return false;
    for (int i = 0; i < 100; ++i) {
      if (countLines(Log(), {"read ", "/hosts"}) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string Log() const { return dir_ + "/dnsmasq.log"; }
  // How many questions for name (without the final dot) and type came in.
  int Count(const std::string& name, const std::string& type) const {
    return countLines(Log(), {"query[" + type + "] " + name + " from"});
  }

 private:
  Child child_;
  std::string dir_;
};

// kdig's short answer for a query (one line per record data).
inline std::string kdigShort(uint16_t port, const std::string& name, const std::string& type) {
  std::string cmd = "/usr/bin/kdig +short +notcp +retry=0 +time=2 @127.0.0.1 -p " +
                    std::to_string(port) + " " + name + " " + type + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// kdig's status line word for a query ("NOERROR", "NXDOMAIN", "REFUSED", ...).
inline std::string kdigStatus(uint16_t port, const std::string& name, const std::string& type) {
  std::string cmd = "/usr/bin/kdig +notcp +retry=0 +time=2 @127.0.0.1 -p " + std::to_string(port) +
                    " " + name + " " + type + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  auto pos = out.find("status: ");
  if (pos == std::string::npos) return "";
  auto end = out.find_first_of(",;\n", pos);
  return out.substr(pos + 8, end - pos - 8);
}

}  // namespace firewall::resolver::testing
