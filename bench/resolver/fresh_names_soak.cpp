// A long run of names nobody asked for before, against unbound on
// loopback, with the stored answer cache held at its cap: every new answer
// is stored and pushes an old one out. Once a minute (or every --interval
// seconds) it prints the names resolved so far, the stored answers, the
// process's anonymous resident memory and the allocator's bytes in use and
// free; at the end the growth per fresh name between the first sample at
// the cap after the warm-up and the last, for anonymous memory and for the
// bytes in use. A structure that grows with every miss shows in both; the
// allocator's fragmentation only in anonymous memory, levelling off.
//
//   fresh_names_soak [--minutes 30] [--cap 50000] [--callers 16]
//                    [--interval 60] [--warmup 5] [--malloc-info FILE]
//
// --warmup is in minutes after the cap was reached; --malloc-info appends
// the allocator's report (per arena: its size, its free chunks by size) to
// FILE at every sample. bench/resolver/
// fresh_names_soak.sh runs it, optionally under gperftools' heap profiler.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firewall/resolver/internal.hpp"
#include "firewall/resolver/resolve.hpp"
#include "firewall/resolver/testhost_test.hpp"
#include "firewall/resolver/testutil_test.hpp"
#include "foundation/config/values.hpp"
#include "foundation/modules/modules.hpp"

namespace {

namespace resolver = firewall::resolver;
namespace dnsmsg = firewall::network::dnsmsg;
using Clock = std::chrono::steady_clock;

long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

struct Sample {
  double minutes = 0;
  uint64_t names = 0;
  size_t stored = 0;
  long anonKiB = 0;
  long inUseKiB = 0;  // allocator: bytes handed out (small and mmapped)
  long freeKiB = 0;   // allocator: free bytes kept in its arenas
};

Sample sample(Clock::time_point t0, uint64_t names) {
  Sample s;
  s.minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60;
  s.names = names;
  s.stored = resolver::storedAnswersCountForTesting();
  s.anonKiB = statusKiB("RssAnon");
  struct mallinfo2 mi = ::mallinfo2();
  s.inUseKiB = static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
  s.freeKiB = static_cast<long>(mi.fordblks / 1024);
  return s;
}

double perName(long fromKiB, long toKiB, uint64_t fromNames, uint64_t toNames) {
  if (toNames <= fromNames) return 0;
  return static_cast<double>(toKiB - fromKiB) * 1024 / static_cast<double>(toNames - fromNames);
}

}  // namespace

int main(int argc, char** argv) {
  // Under the heap profiler only this process is profiled, not unbound.
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("HEAPPROFILE");
  double minutes = 30, warmup = 5;
  size_t cap = resolver::defaultMaxStoredAnswers;
  int callers = 16, interval = 60;
  std::string mallocInfo;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--minutes") {
      minutes = std::atof(argv[i + 1]);
    } else if (a == "--cap") {
      cap = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (a == "--callers") {
      callers = std::atoi(argv[i + 1]);
    } else if (a == "--interval") {
      interval = std::atoi(argv[i + 1]);
    } else if (a == "--warmup") {
      warmup = std::atof(argv[i + 1]);
    } else if (a == "--malloc-info") {
      mallocInfo = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  resolver::testing::Unbound unbound;
  // Every name under "load." has the zone's own answer: fresh names without end.
  if (!unbound.Start({"\"load.\" redirect"}, {"load. 3600 IN A 192.0.2.9"})) {
    std::fprintf(stderr, "unbound did not start\n");
    return 1;
  }
  auto* host = new resolver::testing::ModuleHost();  // module threads outlive main
  host->Start("resolver-soak", "");
  if (host->startErr) {
    std::fprintf(stderr, "modules did not start: %s\n", host->startErr.Message().c_str());
    return 1;
  }
  const std::string url = "dns://127.0.0.1:" + std::to_string(unbound.Port());
  if (auto e = foundation::config::SetConfigOption(
          resolver::CfgOptionNameServersKey,
          foundation::structs::Value(std::vector<std::string>{url}))) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  if (!resolver::testing::WaitUntil([] {
        auto l = resolver::resolverListsForTesting();
        return l.global.size() == 1 && l.global[0]->Info->Port != 853;
      })) {
    std::fprintf(stderr, "the configured resolver was not loaded\n");
    return 1;
  }
  resolver::setMaxStoredAnswers(cap);

  std::atomic<uint64_t> next{0}, done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; t++) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        resolver::Query q;
        q.FQDN = "s" + std::to_string(next++) + ".load.";
        q.QType = dnsmsg::TypeA;
        auto r = resolver::Resolve(foundation::concurrency::Context::Background(), &q);
        if (r.err || !r.rr) failed++;
        done++;
      }
    });
  }

  std::printf("# cap %zu, %d callers, %.0f min (uptime: load average at the start below)\n", cap,
              callers, minutes);
  std::fflush(stdout);
  (void)std::system("uptime");
  std::printf("%8s %10s %7s %10s %10s %10s %9s %9s\n", "minutes", "names", "stored",
              "anon_KiB", "inuse_KiB", "free_KiB", "anon_B/n", "inuse_B/n");
  const auto t0 = Clock::now();
  std::vector<Sample> samples;
  std::optional<double> capReachedAt;
  Sample prev = sample(t0, 0);
  for (int k = 1;; k++) {
    const auto due = t0 + std::chrono::seconds(static_cast<int64_t>(k) * interval);
    while (Clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Sample s = sample(t0, done.load());
    if (!mallocInfo.empty()) {
      if (FILE* f = std::fopen(mallocInfo.c_str(), "a")) {
        std::fprintf(f, "<!-- %.1f min, %lu names -->\n", s.minutes,
                     static_cast<unsigned long>(s.names));
        (void)::malloc_info(0, f);
        std::fclose(f);
      }
    }
    if (!capReachedAt && s.stored >= cap) capReachedAt = s.minutes;
    std::printf("%8.1f %10lu %7zu %10ld %10ld %10ld %9.2f %9.2f\n", s.minutes,
                static_cast<unsigned long>(s.names), s.stored, s.anonKiB, s.inUseKiB, s.freeKiB,
                perName(prev.anonKiB, s.anonKiB, prev.names, s.names),
                perName(prev.inUseKiB, s.inUseKiB, prev.names, s.names));
    std::fflush(stdout);
    if (capReachedAt) samples.push_back(s);
    prev = s;
    if (s.minutes >= minutes) break;
  }
  stop = true;
  for (auto& t : threads) t.join();

  // From the first sample after the warm-up at the cap to the last.
  const Sample* from = nullptr;
  for (const auto& s : samples) {
    if (s.minutes >= *capReachedAt + warmup) {
      from = &s;
      break;
    }
  }
  const Sample& to = samples.back();
  std::printf("# failed look-ups: %lu of %lu\n", static_cast<unsigned long>(failed.load()),
              static_cast<unsigned long>(done.load()));
  if (from == nullptr || from == &to) {
    std::printf("# too short: the cap was reached at %.1f min\n", capReachedAt.value_or(-1));
  } else {
    std::printf(
        "# at the cap from %.1f to %.1f min: %lu names; anonymous %+ld KiB (%.2f B/name), "
        "in use %+ld KiB (%.2f B/name), free %+ld KiB\n",
        from->minutes, to.minutes, static_cast<unsigned long>(to.names - from->names),
        to.anonKiB - from->anonKiB, perName(from->anonKiB, to.anonKiB, from->names, to.names),
        to.inUseKiB - from->inUseKiB, perName(from->inUseKiB, to.inUseKiB, from->names, to.names),
        to.freeKiB - from->freeKiB);
  }
  (void)std::system("uptime");
  std::fflush(stdout);
  foundation::modules::Framework* fw = host->fw;
  if (fw != nullptr) (void)fw->Shutdown();
  std::_Exit(failed.load() == 0 ? 0 : 1);
}
