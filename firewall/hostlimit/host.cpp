// hostlimit_host <data root> <address-space limit in bytes, 0 for none>
//
// The host's real modules (those of the demo host) under a limit on the
// address space (RLIMIT_AS), set before anything starts: it prints
// "port <API port>" once the API answers, serves until its standard input
// ends, then prints "peak <VmPeak> maps <bytes of its database maps>"
// (both in bytes) and stops the modules.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "firewall/plugin/hostdemo/host.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"

namespace {

using namespace std::chrono_literals;

// VmPeak in bytes.
unsigned long long peak() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmPeak:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
  }
  return 0;
}

// The bytes of the mappings of the database files.
unsigned long long mapBytes() {
  std::ifstream in("/proc/self/maps");
  std::string line;
  unsigned long long sum = 0;
  while (std::getline(in, line)) {
    if (!line.ends_with("/db.bbolt")) continue;
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2) sum += to - from;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: hostlimit_host <data root> <limit>\n");
    return 2;
  }
  const std::string root = argv[1];
  const unsigned long long limit = std::strtoull(argv[2], nullptr, 10);
  if (limit != 0) {
    rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) {
      fmt::print(stderr, "setrlimit: {}\n", std::strerror(errno));
      return 1;
    }
  }
  // A test program skips the build-stamp check.
  foundation::info::detail::SetProgramNameForTesting("hostlimit.test");
  foundation::log::InitComponent();
  foundation::log::SetLogLevel(foundation::log::WarningLevel);
  if (auto err = firewall::plugin::hostdemo::StartModules(root)) {
    fmt::print(stderr, "starting the modules failed: {}\n", err.Message());
    return 1;
  }
  int port = 0;
  firewall::plugin::hostdemo::WaitUntil(
      [&] {
        auto ports = firewall::plugin::hostdemo::ListeningPorts();
        if (!ports.empty()) port = *ports.begin();
        return port != 0;
      },
      30s);
  fmt::print("port {}\n", port);
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  fmt::print("peak {} maps {}\n", peak(), mapBytes());
  std::fflush(stdout);
  int rc = 0;
  if (auto err = foundation::modules::Shutdown()) {
    fmt::print(stderr, "shutdown failed: {}\n", err.Message());
    rc = 1;
  }
  foundation::modules::Default().ShutdownCompleted().Wait();
  return rc;
}
