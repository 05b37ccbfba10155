// A flood of unsolicited multicast DNS answers must not turn into storage
// writes: 10,000 messages of 64 fresh names each write less than 10 MB.
// Many callers resolving names nobody asked for before: 1,000 of them keep
// at least 0.8 of the rate 10 get, with a 99th percentile under a second,
// beside unbound's own rate for such names from a plain UDP client.
// A cached answer through Resolve against one loopback round trip to the
// resolver it came from (unbound on 127.0.0.1), for the same question. The
// cache has to be clearly cheaper than asking again: at most half of it.
// With thousands of distinct names cached, a hit must stay at most a tenth
// of a query that skips the cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/in_turn.hpp"
#include "firewall/resolver/internal.hpp"
#include "firewall/resolver/mdns.hpp"
#include "firewall/resolver/resolve.hpp"
#include "firewall/resolver/scopes.hpp"
#include "firewall/resolver/testhost_test.hpp"
#include "firewall/resolver/testutil_test.hpp"
#include "foundation/config/values.hpp"

namespace {

namespace resolver = firewall::resolver;
namespace dnsmsg = firewall::network::dnsmsg;
using foundation::concurrency::Context;

constexpr size_t kMaxNames = 10000;

// The name of the i-th of the distinct names unbound serves.
std::string nameOf(size_t i) { return "n" + std::to_string(i) + ".zone."; }

// unbound and the modules, set up once for the process.
struct Setup {
  resolver::testing::Unbound unbound;
  resolver::testing::ModuleHost host;
  std::string err;

  Setup() {
    std::vector<std::string> data = {"one.zone. 3600 IN A 192.0.2.1", "two.zone. 3600 IN A 192.0.2.2"};
    for (size_t i = 0; i < kMaxNames; ++i) {
      data.push_back(nameOf(i) + " 3600 IN A 198.51." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256));
    }
    // Every name under "load." has the zone's own answer: fresh names
    // without end for the load benchmark.
    data.push_back("load. 3600 IN A 192.0.2.9");
    if (!unbound.Start({"\"zone.\" static", "\"load.\" redirect"}, data)) {
      err = "unbound did not start";
      return;
    }
    // No system nameserver: only unbound is asked.
    host.Start("resolver-bench", "");
    if (host.startErr) {
      err = host.startErr.Message();
      return;
    }
    std::string url = "dns://127.0.0.1:" + std::to_string(unbound.Port());
    if (auto e = foundation::config::SetConfigOption(
            resolver::CfgOptionNameServersKey, foundation::structs::Value(std::vector<std::string>{url}))) {
      err = e.Message();
      return;
    }
    if (!resolver::testing::WaitUntil([] {
          auto l = resolver::resolverListsForTesting();
          return l.global.size() == 1 && l.global[0]->Info->Port != 853;
        })) {
      err = "the configured resolver was not loaded";
    }
  }
};

Setup& setup() {
  static auto* s = new Setup();  // module threads outlive main
  return *s;
}

std::string resolve(const std::string& name, bool noCaching = false) {
  resolver::Query q;
  q.FQDN = name;
  q.QType = dnsmsg::TypeA;
  q.NoCaching = noCaching;
  auto r = resolver::Resolve(Context::Background(), &q);
  if (r.err) return r.err.Message();
  if (!r.rr) return "no answer";
  return {};
}

std::vector<uint8_t> packedQuery(const std::string& name, uint16_t id = 4711) {
  dnsmsg::Message m;
  m.SetID(id);
  m.SetRecursionDesired(true);
  (void)m.Append(dnsmsg::Section::Question,
                 dnsmsg::RR::NewQuestion(*dnsmsg::Name::Parse(name), dnsmsg::TypeA));
  return *m.Pack();
}

// One UDP exchange with unbound on a connected socket.
class RoundTrip {
 public:
  RoundTrip(uint16_t port, const char* name) {
    query_ = packedQuery(name);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RoundTrip() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string operator()() { return operator()(query_); }
  std::string operator()(const std::vector<uint8_t>& query) {
    if (fd_ < 0) return "no socket";
    if (::send(fd_, query.data(), query.size(), 0) < 0) return "send failed";
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return "no reply";
    ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
    if (n < 12) return "short reply";
    return {};
  }

 private:
  std::vector<uint8_t> query_;
  int fd_ = -1;
  uint8_t buf_[512];
};

// Two questions in turn, as a busy host asks them: the same one over and
// over would be reset from the cache on purpose every tenth time.
void BM_CachedResolveVsRoundTrip(benchmark::State& state) {
  auto& s = setup();
  if (!s.err.empty()) {
    state.SkipWithError(s.err.c_str());
    return;
  }
  for (const char* n : {"one.zone.", "two.zone."}) {
    if (std::string e = resolve(n); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
  }
  RoundTrip one(s.unbound.Port(), "one.zone."), two(s.unbound.Port(), "two.zone.");
  bool flip = false;
  bench::TimeInTurn<std::micro>(
      state, "cached_resolve_us",
      [&] {
        flip = !flip;
        return resolve(flip ? "one.zone." : "two.zone.");
      },
      "unbound_roundtrip_us", [&] { return flip ? one() : two(); });
}
BENCHMARK(BM_CachedResolveVsRoundTrip)->UseManualTime();

// The resolver selection of a question that is not cached (it works on its
// own copy of the lists), against the same round trip.
void BM_SelectionVsRoundTrip(benchmark::State& state) {
  auto& s = setup();
  if (!s.err.empty()) {
    state.SkipWithError(s.err.c_str());
    return;
  }
  resolver::Query q;
  q.FQDN = "one.zone.";
  q.QType = dnsmsg::TypeA;
  resolver::check(q);
  RoundTrip one(s.unbound.Port(), "one.zone.");
  bench::TimeInTurn<std::micro>(
      state, "selection_us",
      [&] {
        auto sel = resolver::GetResolversInScope(Context::Background(), q);
        return sel.resolvers.empty() ? std::string("no resolver") : std::string();
      },
      "unbound_roundtrip_us", [&] { return one(); });
}
BENCHMARK(BM_SelectionVsRoundTrip)->UseManualTime();

// The p-th fraction of v (0.5: the median) in Unit.
template <class Unit>
double percentile(std::vector<std::chrono::steady_clock::duration>& v, double p) {
  if (v.empty()) return 0;
  const auto at = std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p));
  auto it = v.begin() + static_cast<ptrdiff_t>(at);
  std::nth_element(v.begin(), it, v.end());
  return std::chrono::duration<double, Unit>(*it).count();
}

long residentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// With range(0) distinct names cached, in turn for each name: a cache hit
// through Resolve, the same question through Resolve skipping the cache
// (the plain DNS transport to unbound over loopback UDP), and a bare UDP
// round trip to unbound. Medians in microseconds; "upstream_over_hit" is
// the uncached median over the hit median.
void BM_CacheHitVsUpstream(benchmark::State& state) {
  auto& s = setup();
  if (!s.err.empty()) {
    state.SkipWithError(s.err.c_str());
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> queries;
  for (size_t i = 0; i < n; ++i) {
    names.push_back(nameOf(i));
    queries.push_back(packedQuery(names.back()));
  }
  const long before = residentKiB();
  for (const auto& name : names) {
    if (std::string e = resolve(name); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
  }
  const long after = residentKiB();
  RoundTrip udp(s.unbound.Port(), "one.zone.");
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::duration> hit, upstream, bare;
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % n;
    auto t0 = Clock::now();
    std::string e1 = resolve(names[k]);
    auto t1 = Clock::now();
    std::string e2 = resolve(names[k], true);
    auto t2 = Clock::now();
    std::string e3 = udp(queries[k]);
    auto t3 = Clock::now();
    for (const auto* e : {&e1, &e2, &e3}) {
      if (!e->empty()) {
        state.SkipWithError(e->c_str());
        return;
      }
    }
    hit.push_back(t1 - t0);
    upstream.push_back(t2 - t1);
    bare.push_back(t3 - t2);
    state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
  }
  const double h = percentile<std::micro>(hit, 0.5), u = percentile<std::micro>(upstream, 0.5),
               b = percentile<std::micro>(bare, 0.5);
  state.counters["hit_median_us"] = h;
  state.counters["upstream_median_us"] = u;
  state.counters["udp_median_us"] = b;
  state.counters["upstream_over_hit"] = h > 0 ? u / h : 0;
  state.counters["rss_fill_KiB"] = static_cast<double>(after - before);
}
BENCHMARK(BM_CacheHitVsUpstream)->Arg(100)->Arg(1000)->Arg(kMaxNames)->Iterations(20000)->UseManualTime();

// unbound's own rate for the given names: one UDP socket keeping up to
// `window` questions in flight, as a load generator does. A question
// without a reply in a second is asked again. Returns queries per second,
// or 0 with err set.
double plainClientRate(uint16_t port, const std::vector<std::string>& names, size_t window,
                       std::string& err) {
  using Clock = std::chrono::steady_clock;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    err = "plain client: no socket";
    if (fd >= 0) ::close(fd);
    return 0;
  }
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  struct InFlight {
    size_t index;
    Clock::time_point sent;
  };
  std::unordered_map<uint16_t, InFlight> inFlight;  // by query ID
  size_t next = 0, answered = 0;
  uint16_t nextID = 1;
  auto send = [&](size_t index) {
    while (inFlight.count(nextID) != 0 || nextID == 0) ++nextID;
    const uint16_t id = nextID++;
    auto q = packedQuery(names[index], id);
    (void)::send(fd, q.data(), q.size(), 0);
    inFlight[id] = {index, Clock::now()};
  };
  const auto t0 = Clock::now();
  uint8_t buf[512];
  while (answered < names.size()) {
    while (next < names.size() && inFlight.size() < window) send(next++);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 12) {
        const uint16_t id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
        if (inFlight.erase(id) != 0) ++answered;
      }
    }
    const auto now = Clock::now();
    std::vector<size_t> again;
    for (auto it = inFlight.begin(); it != inFlight.end();) {
      if (now - it->second.sent > std::chrono::seconds(1)) {
        again.push_back(it->second.index);
        it = inFlight.erase(it);
      } else {
        ++it;
      }
    }
    for (size_t i : again) send(i);
    if (now - t0 > std::chrono::seconds(120)) {
      err = "plain client: unbound stopped answering";
      break;
    }
  }
  ::close(fd);
  return static_cast<double>(names.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// User and system time of the whole process so far.
double processCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Resolves fresh names until the stored cache is at its cap, then writes
// what waits: every caller count then starts from the state of a host that
// has resolved for a while, where each new name also removes an old one.
// Without it the first counts would run below the cap and the later ones
// above it. Empty, or what failed.
std::string fillStoredCache() {
  static std::atomic<size_t> next{0};
  std::atomic<size_t> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; t++) {
    threads.emplace_back([&] {
      while (resolver::storedAnswersCountForTesting() < resolver::maxStoredAnswers() &&
             failures == 0) {
        if (!resolve("f" + std::to_string(next++) + ".load.").empty()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  resolver::recordDatabase()->FlushCache();
  return failures == 0 ? "" : "filling the stored cache failed";
}

// Threads that wait until all n have arrived. libstdc++'s std::latch has
// each waiter wake and yield whenever the count moves, so with a thousand
// callers the ones done early took CPU from those still resolving.
class Gate {
 public:
  explicit Gate(size_t n) : left_(n) {}
  void ArriveAndWait() {
    std::unique_lock l(mu_);
    if (--left_ == 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(l, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t left_;
};

// range(0) callers resolve 10,000 names never asked before (so each one
// goes to unbound and into the cache), each caller taking the next name
// when its last one is answered. In turn, the plain client asks unbound
// for another 10,000 fresh names with as many in flight. Before each
// round the stored cache is at its cap with nothing waiting to be written.
// Counters: both rates in queries per second, their ratio, the callers'
// median and 99th percentile in milliseconds, and the process's CPU time
// per name while the callers ran.
void BM_ConcurrentUncachedNames(benchmark::State& state) {
  auto& s = setup();
  if (!s.err.empty()) {
    state.SkipWithError(s.err.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  static std::atomic<int> batch{0};
  const size_t callers = static_cast<size_t>(state.range(0));
  constexpr size_t kNames = 10000;
  double oursTotal = 0, plainTotal = 0, cpuSecs = 0;
  std::vector<Clock::duration> latencies;
  for (auto _ : state) {
    const int b = batch++;
    std::vector<std::string> ours, plain;
    for (size_t i = 0; i < kNames; ++i) {
      ours.push_back("c" + std::to_string(b) + "-" + std::to_string(i) + ".load.");
      plain.push_back("p" + std::to_string(b) + "-" + std::to_string(i) + ".load.");
    }
    std::string err = fillStoredCache();
    const double plainRate = err.empty() ? plainClientRate(s.unbound.Port(), plain, callers, err) : 0;
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }

    // Cached here: the name each caller looks up once before the clock starts.
    if (std::string e = resolve("one.zone."); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    std::atomic<size_t> nextName{0};
    std::atomic<size_t> failures{0};
    std::vector<std::vector<Clock::duration>> took(callers);
    std::vector<Clock::time_point> finished(callers);
    std::vector<std::thread> threads;
    threads.reserve(callers);
    // The callers are there before the clock starts, and it stops at the
    // last answer: only their look-ups are timed. Each has made one cached
    // look-up first, as a host's long-lived thread has: a fresh thread's
    // first one also faults in its stack and joins a heap arena, which with
    // 10 names a caller at 1,000 callers was a tenth of the CPU time measured.
    // A caller that is done waits for the others, so that no thread's end
    // (its stack given back, which interrupts every core) falls into the
    // look-ups still running.
    Gate ready(callers + 1);
    Gate allDone(callers);
    for (size_t c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        took[c].reserve(kNames / callers + 1);
        if (!resolve("one.zone.").empty()) ++failures;
        ready.ArriveAndWait();
        for (size_t i; (i = nextName++) < kNames;) {
          const auto q0 = Clock::now();
          if (!resolve(ours[i]).empty()) ++failures;
          took[c].push_back(Clock::now() - q0);
        }
        finished[c] = Clock::now();
        allDone.ArriveAndWait();
      });
    }
    const double cpu0 = processCPUSeconds();
    const auto t0 = Clock::now();
    ready.ArriveAndWait();
    for (auto& t : threads) t.join();
    cpuSecs += processCPUSeconds() - cpu0;
    const double secs =
        std::chrono::duration<double>(*std::max_element(finished.begin(), finished.end()) - t0)
            .count();
    if (failures != 0) {
      state.SkipWithError((std::to_string(failures.load()) + " look-ups failed").c_str());
      return;
    }
    for (auto& v : took) latencies.insert(latencies.end(), v.begin(), v.end());
    state.SetIterationTime(secs);
    oursTotal += static_cast<double>(kNames) / secs;
    plainTotal += plainRate;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["resolve_qps"] = oursTotal / n;
  state.counters["unbound_plain_qps"] = plainTotal / n;
  state.counters["ratio"] = plainTotal > 0 ? oursTotal / plainTotal : 0;
  state.counters["p50_ms"] = percentile<std::milli>(latencies, 0.5);
  state.counters["p99_ms"] = percentile<std::milli>(latencies, 0.99);
  state.counters["cpu_us_per_name"] = cpuSecs * 1e6 / (n * kNames);
}
BENCHMARK(BM_ConcurrentUncachedNames)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One counter of /proc/self/io ("write_bytes", "wchar", ...).
long long processIO(const std::string& field) {
  std::ifstream f("/proc/self/io");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

// range(0) unsolicited multicast DNS messages of 64 fresh names each, from
// ten senders in turn, through the message handler; then the database's
// write cache is flushed. Reports what the process wrote meanwhile:
// "write_MB" to the storage layer, "wchar_MB" through write calls.
void BM_MDNSFlood(benchmark::State& state) {
  auto& s = setup();
  if (!s.err.empty()) {
    state.SkipWithError(s.err.c_str());
    return;
  }
  const int messages = static_cast<int>(state.range(0));
  std::vector<firewall::network::netutils::IP> senders;
  for (int i = 1; i <= 10; ++i) {
    senders.push_back(*firewall::network::netutils::IP::Parse("169.254.9." + std::to_string(i)));
  }
  const uint8_t addr[4] = {169, 254, 1, 1};
  int round = 0;
  for (auto _ : state) {
    const long long w0 = processIO("write_bytes"), c0 = processIO("wchar");
    auto t0 = std::chrono::steady_clock::now();
    for (int m = 0; m < messages; ++m) {
      dnsmsg::Message msg;
      msg.SetResponse(true);
      for (int i = 0; i < 64; ++i) {
        auto owner = dnsmsg::Name::Parse("f" + std::to_string(round) + "-" + std::to_string(m) + "-" +
                                         std::to_string(i) + ".local.");
        (void)msg.Append(dnsmsg::Section::Answer, dnsmsg::RR::NewA(*owner, 120, addr));
      }
      resolver::detail::handleMDNSMessage(msg, senders[static_cast<size_t>(m) % senders.size()]);
    }
    resolver::recordDatabase()->FlushCache();
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["write_MB"] = static_cast<double>(processIO("write_bytes") - w0) / 1e6;
    state.counters["wchar_MB"] = static_cast<double>(processIO("wchar") - c0) / 1e6;
    state.counters["messages_per_s"] =
        messages / std::chrono::duration<double>(t1 - t0).count();
    ++round;
  }
}
BENCHMARK(BM_MDNSFlood)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
