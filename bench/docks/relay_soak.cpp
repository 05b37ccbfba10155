// Expansion churn through a relaying test node, for minutes: this process
// (hub A) keeps a crane to hub B (docks-testnode --relay) with one terminal,
// and W workers (8: B lets one terminal hold 10 relays towards one crane,
// and all terminals of one client's crane 15)
// each open an expansion through B to hub C (docks-testnode), count N
// numbers each way through it, and abandon it, again and again. Every
// minute it prints the relays done, their rate and the numbers counted per
// second (the relay's throughput), and B's and C's resident memory and
// threads; at the end the growth of each node's memory per minute over the
// second half of the run, where it should have levelled off.
//
//   build/bench/docks_relay_soak [--minutes M] [--workers W] [--count N]
//                                [--relays-per-crane R]
//
// With R > 0 each worker comes as a client of its own: it launches a crane
// to B, opens a terminal on it, runs R expansions and stops the crane, so
// that B docks and ends cranes as well as relays.
//
// RELAY_SOAK_NODE names another build of docks-testnode to run as the
// nodes (an older one, say), for a run to compare against.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The node process helper below starts this.
const char* relaySoakNode();

#include "bench/soak.hpp"
#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/crane_testutil_test.hpp"
#include "privnet/docks/expansion_testutil_test.hpp"
#include "privnet/docks/op_expand.hpp"
#include "privnet/docks/testnode/node.hpp"
#include "privnet/docks/testnode/process_test.hpp"
#include "privnet/hub/transport.hpp"
#include "privnet/ships/ships.hpp"

// The test node executable: RELAY_SOAK_NODE, or the one of this build.
const char* relaySoakNode() {
  const char* other = std::getenv("RELAY_SOAK_NODE");
  return other != nullptr ? other : RELAY_SOAK_DEFAULT_NODE;
}

namespace {

namespace cc = foundation::concurrency;
namespace docks = privnet::docks;
namespace terminal = privnet::terminal;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string entryOf(const std::string& line) {
  return line.rfind("bootstrap ", 0) == 0 ? line.substr(std::string("bootstrap ").size()) : "";
}

std::shared_ptr<docks::Crane> launchCrane(const std::string& entry) {
  auto bootstrap = privnet::hub::ParseBootstrapHub(entry, "main");
  if (!bootstrap) return nullptr;
  auto ship = privnet::ships::Launch(cc::Context::Background(), *bootstrap, nullptr,
                                     privnet::hub::IP());
  if (!ship) return nullptr;
  auto crane = docks::Crane::NewCrane(cc::Context::Background(), *ship, *bootstrap, nullptr,
                                      docks::testing::Deps());
  if (!crane || (*crane)->Start()) return nullptr;
  return *crane;
}

std::shared_ptr<docks::CraneTerminal> openTerminal(const std::shared_ptr<docks::Crane>& crane) {
  std::weak_ptr<docks::Crane> weak = crane;
  auto local = terminal::TerminalBase::NewLocalBaseTerminal(
      crane->Ctx(), crane->getNextTerminalID(), crane->ID(), nullptr, terminal::TerminalOpts{},
      [weak](terminal::Container msg, bool hp) -> terminal::Error {
        auto cr = weak.lock();
        return cr ? cr->submitTerminalMsg(std::move(msg), hp) : terminal::ErrCanceled();
      },
      true);
  if (!local) return nullptr;
  auto t = std::make_shared<docks::CraneTerminal>(local->terminal, crane);
  local->terminal->SetTerminalExtension(t);
  if (crane->EstablishNewTerminal(t, local->initData)) return nullptr;
  local->terminal->StartWorkers(docks::testing::craneModule(), "soak terminal");
  return t;
}

// One expansion through relayOp to destID that counts n numbers each way
// within wait; empty when it did, else why not.
std::string countThrough(const std::shared_ptr<terminal::OpTerminal>& relayOp,
                         const std::string& destID, uint64_t n, std::chrono::seconds wait) {
  auto et = docks::testing::NewExpansionTerminal(relayOp, destID, terminal::TerminalOpts{},
                                                 docks::testing::craneModule());
  if (!et) return "expansion refused: " + et.error().Message();
  terminal::CounterOpts co;
  co.ClientCountTo = n;
  co.ServerCountTo = n;
  co.Flush = true;
  auto counter = docks::testing::OpenCounter(*et, co);
  std::string why;
  if (!counter->WaitFor(wait)) {
    why = "counting did not end in " + std::to_string(wait.count()) + " s";
  } else if (counter->Err()) {
    why = "counting failed: " + counter->Err().Message();
  } else if (counter->ClientCounter() != n || counter->ServerCounter() != n) {
    why = "counted " + std::to_string(counter->ClientCounter()) + "/" +
          std::to_string(counter->ServerCounter());
  }
  (*et)->Abandon(terminal::Error());
  (void)(*et)->Ctx().Done().WaitFor(10s);
  return why;
}

// A real client authenticates on a new terminal and expands once it has
// been granted; B's stand-in grants a few milliseconds after the terminal
// opened, which a client learns only from an expansion that is not
// refused. So a small one goes first, again until it counts through (true)
// or 10 s passed; it is not counted as a relay.
bool awaitExpanding(const std::shared_ptr<terminal::OpTerminal>& t, const std::string& destID) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (countThrough(t, destID, 1, 10s).empty()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The first failures' reasons go to standard error, each once.
void tellFailure(const std::string& why) {
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard l(mu);
  if (told.size() < 20 && told.insert(why).second) std::fprintf(stderr, "relay failed: %s\n", why.c_str());
}

// One relay counting n numbers each way; false when it was refused or did
// not count to the end.
bool relayOnce(const std::shared_ptr<terminal::OpTerminal>& relayOp, const std::string& destID,
               uint64_t n) {
  std::string why = countThrough(relayOp, destID, n, 20s);
  if (!why.empty()) tellFailure(why);
  return why.empty();
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 10, workers = 8, perCrane = 0;
  uint64_t count = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--minutes") {
      minutes = std::atoi(argv[i + 1]);
    } else if (a == "--workers") {
      workers = std::atoi(argv[i + 1]);
    } else if (a == "--count") {
      count = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (a == "--relays-per-crane") {
      perCrane = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--minutes M] [--workers W] [--count N] [--relays-per-crane R]\n",
                   argv[0]);
      return 2;
    }
  }

  docks::registerExpandOp();
  (void)docks::testing::craneModule();
  privnet::ships::InitComponent();
  std::string dir = (std::filesystem::temp_directory_path() / "relay-soak-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr || docks::testnode::SetUpMemoryStore(dir)) {
    std::fprintf(stderr, "cannot set up the store\n");
    return 1;
  }
  privnet::cabin::nodectl::Role role;
  role.hubHasIPv4 = true;
  role.mainMapScope = privnet::hub::ScopeTest;
  std::optional<privnet::cabin::nodectl::ScopedRole> scopedRole(std::in_place, role);
  std::optional<privnet::cabin::nodectl::ScopedRandom> random(std::in_place);

  int rc = 0;
  {
    docks::testing::NodeProcess c({"--name", "hub C"});
    const std::string cEntry = entryOf(c.Line());
    docks::testing::NodeProcess b({"--public", "--relay", "--name", "hub B", "--connect", cEntry});
    const std::string bEntry = entryOf(b.Line());
    if (cEntry.empty() || bEntry.empty() || b.Line().rfind("connected ", 0) != 0) {
      std::fprintf(stderr, "the nodes did not start\n");
      return 1;
    }
    const std::string cID = cEntry.substr(cEntry.find('#') + 1);
    auto crane = launchCrane(bEntry);
    auto toB = crane ? openTerminal(crane) : nullptr;
    if (!toB || !awaitExpanding(toB, cID)) {
      std::fprintf(stderr, "no crane to the relaying node\n");
      return 1;
    }

    std::printf("relay soak: %d min, %d workers, %llu numbers each way per relay, %s, nodes %s, "
                "%u cores\n",
                minutes, workers, static_cast<unsigned long long>(count),
                perCrane > 0 ? ("a crane per " + std::to_string(perCrane) + " relays").c_str()
                             : "one crane",
                relaySoakNode(), std::thread::hardware_concurrency());
    std::printf("%4s %9s %9s %12s %9s %9s %9s %9s\n", "min", "relays", "relays/s", "numbers/s",
                "B_MB", "C_MB", "B_thr", "failed");
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> relays{0}, failed{0};
    std::vector<std::thread> ws;
    for (int w = 0; w < workers; w++) {
      ws.emplace_back([&] {
        auto relay = [&](const std::shared_ptr<terminal::OpTerminal>& t) {
          if (relayOnce(t, cID, count)) {
            relays.fetch_add(1);
          } else {
            failed.fetch_add(1);
            std::this_thread::sleep_for(20ms);  // the relay grants a moment after opening
          }
        };
        while (!stop.load()) {
          if (perCrane <= 0) {
            relay(toB);
            continue;
          }
          auto own = launchCrane(bEntry);
          auto t = own ? openTerminal(own) : nullptr;
          if (!t || !awaitExpanding(t, cID)) {
            tellFailure(!own ? "no crane to B"
                        : !t ? "no terminal on a new crane to B"
                             : "expanding not granted on a new terminal to B");
            failed.fetch_add(1);
            if (own) own->Stop(terminal::Error());
            std::this_thread::sleep_for(20ms);
            continue;
          }
          for (int k = 0; k < perCrane && !stop.load(); k++) relay(t);
          t->Abandon(terminal::Error());
          own->Stop(terminal::Error());
          for (int i = 0; i < 1000 && !own->Stopped(); i++) std::this_thread::sleep_for(10ms);
        }
      });
    }

    std::vector<double> bMB, cMB;
    const auto start = Clock::now();
    uint64_t lastRelays = 0;
    auto last = start;
    for (int m = 1; m <= minutes; m++) {
      std::this_thread::sleep_until(start + std::chrono::minutes(m));
      const auto now = Clock::now();
      const uint64_t r = relays.load();
      const double secs = std::chrono::duration<double>(now - last).count();
      const double rate = static_cast<double>(r - lastRelays) / secs;
      bMB.push_back(bench::ResidentMB(b.Pid()));
      cMB.push_back(bench::ResidentMB(c.Pid()));
      std::printf("%4d %9llu %9.1f %12.0f %9.1f %9.1f %9ld %9llu\n", m,
                  static_cast<unsigned long long>(r), rate, rate * 2.0 * static_cast<double>(count),
                  bMB.back(), cMB.back(), bench::StatusField(b.Pid(), "Threads"),
                  static_cast<unsigned long long>(failed.load()));
      std::fflush(stdout);
      lastRelays = r;
      last = now;
    }
    stop.store(true);
    for (auto& t : ws) t.join();

    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("relays %llu (%.1f/s), failed %llu; B %.1f -> %.1f MB, second half %+.2f MB/min; "
                "C %.1f -> %.1f MB, second half %+.2f MB/min\n",
                static_cast<unsigned long long>(relays.load()),
                static_cast<double>(relays.load()) / total,
                static_cast<unsigned long long>(failed.load()), bMB.empty() ? 0 : bMB.front(),
                bMB.empty() ? 0 : bMB.back(), bench::SecondHalfSlope(bMB),
                cMB.empty() ? 0 : cMB.front(),
                cMB.empty() ? 0 : cMB.back(), bench::SecondHalfSlope(cMB));
    std::fflush(stdout);
    toB->Abandon(terminal::Error());
    crane->Stop(terminal::Error());
    b.Stop();
    c.Stop();
    if (b.Wait() != 0 || c.Wait() != 0) rc = 1;
  }
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  ::_exit(rc);
}
