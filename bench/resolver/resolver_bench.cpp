// A cached answer through Resolve against one loopback round trip to the
// resolver it came from (unbound on 127.0.0.1), for the same question. The
// cache has to be clearly cheaper than asking again: at most half of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/in_turn.hpp"
#include "firewall/resolver/resolve.hpp"
#include "firewall/resolver/scopes.hpp"
#include "firewall/resolver/testhost_test.hpp"
#include "firewall/resolver/testutil_test.hpp"
#include "foundation/config/values.hpp"

namespace {

namespace resolver = firewall::resolver;
namespace dnsmsg = firewall::network::dnsmsg;
using foundation::concurrency::Context;

// unbound and the modules, set up once for the process.
struct Setup {
  resolver::testing::Unbound unbound;
  resolver::testing::ModuleHost host;
  std::string err;

  Setup() {
    if (!unbound.Start({"\"zone.\" static"},
                       {"one.zone. 3600 IN A 192.0.2.1", "two.zone. 3600 IN A 192.0.2.2"})) {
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

std::string resolve(const char* name) {
  resolver::Query q;
  q.FQDN = name;
  q.QType = dnsmsg::TypeA;
  auto r = resolver::Resolve(Context::Background(), &q);
  if (r.err) return r.err.Message();
  if (!r.rr) return "no answer";
  return {};
}

// One UDP exchange with unbound on a connected socket.
class RoundTrip {
 public:
  RoundTrip(uint16_t port, const char* name) {
    dnsmsg::Message m;
    m.SetID(4711);
    m.SetRecursionDesired(true);
    (void)m.Append(dnsmsg::Section::Question,
                   dnsmsg::RR::NewQuestion(*dnsmsg::Name::Parse(name), dnsmsg::TypeA));
    query_ = *m.Pack();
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
  std::string operator()() {
    if (fd_ < 0) return "no socket";
    if (::send(fd_, query_.data(), query_.size(), 0) < 0) return "send failed";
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

}  // namespace

BENCHMARK_MAIN();
