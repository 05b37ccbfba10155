// Serves the anonymous ping "/api/v1/bench/ping" through the API's whole
// server (connections, parsing, main handler, authentication, dispatch) on
// 127.0.0.1, for the load comparison in ping_load.sh. Prints the port and
// serves until its standard input ends.
//
//   [PING_SERVER_TRIM_MS=ms] build/bench/bench_api_ping_server [port]
//
// With PING_SERVER_TRIM_MS the server hands freed memory back that often, as
// the long-running executables do, so that a turn shows what it costs.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/api/api.hpp"
#include "foundation/api/server.hpp"
#include "foundation/utils/heap.hpp"
#include "bench/api/ping_endpoint.hpp"

namespace api = foundation::api;

int main(int argc, char** argv) {
  // Up to the hard limit, so that the connection cap (a quarter of the soft
  // limit) stays above the load's connections.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (const char* trim = std::getenv("PING_SERVER_TRIM_MS")) {
    foundation::utils::TrimFreedMemoryPeriodically(std::chrono::milliseconds(std::atol(trim)));
  }
  if (bench::RegisterPingEndpoint()) return 1;
  api::Server srv;
  std::string port = argc > 1 ? argv[1] : "0";
  if (auto err = srv.Listen("127.0.0.1:" + port)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%u\n", srv.Port());
  std::fflush(stdout);
  std::thread serving([&] { (void)srv.Serve(); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (void)srv.Shutdown();
  serving.join();
  return 0;
}
