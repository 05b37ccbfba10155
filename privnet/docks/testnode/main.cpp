// docks-testnode: a hub for tests that need one in another process. It
// plays the node control: an identity with announcement and status, a pier
// whose docking loop starts server cranes, and client cranes to bootstrap
// entries given with --connect, which it publishes as its links to them. It prints one line per
// event on stdout:
//
//   bootstrap tcp://127.0.0.1:PORT#<hub ID>
//   connected <crane ID> <hub ID>
//   failed <bootstrap entry> <error>
//
// and runs until its stdin ends or it gets SIGTERM or SIGINT; then it
// stops its cranes and exits. A line "relays" on stdin is answered with
//
//   relays <N>
//
// the relays (expand operations) it holds open now.
//
//   docks-testnode [--listen IP] [--port N] [--public] [--name NAME]
//                  [--map NAME] [--connect tcp://IP:PORT#ID]... [--relay]
//                  [--handshake-timeout-ms N] [--load-timeout-ms N]
//
// --handshake-timeout-ms shortens the wait for each start handshake message
// of a docked crane (and so the wait for the whole handshake).
// --load-timeout-ms sets how long a crane's write to a peer that reads
// nothing may wait before the crane ends.
//
// With --relay the node runs the operation "expand" and grants it to every
// terminal a peer opens on its pier's cranes (a few milliseconds after the
// terminal opened).
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/heap.hpp"
#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/docks/crane_start.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/op_expand.hpp"
#include "privnet/docks/hub_import.hpp"
#include "privnet/docks/measure.hpp"
#include "privnet/docks/testnode/node.hpp"
#include "privnet/hub/transport.hpp"
#include "privnet/terminal/counter.hpp"
#include "privnet/terminal/module.hpp"

namespace {

namespace cc = foundation::concurrency;
namespace docks = privnet::docks;
namespace modules = foundation::modules;
namespace ships = privnet::ships;
using privnet::hub::IP;

struct Args {
  std::string listen = "127.0.0.1";
  uint16_t port = 0;
  bool publicHub = false;
  std::string name = "test hub";
  std::string map = "main";
  std::vector<std::string> connect;
  bool relay = false;
  int handshakeTimeoutMs = 0;  // 0: the default waits
  int loadTimeoutMs = 0;       // 0: the default
};

int usage(const char* msg) {
  std::fprintf(stderr, "docks-testnode: %s\n", msg);
  return 2;
}

foundation::Result<std::vector<uint8_t>> randomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(b.data() + got, n - got, 0);
    if (r < 0) return foundation::errors::Unexpected(foundation::errors::New("getrandom failed"));
    got += static_cast<size_t>(r);
  }
  return b;
}

void line(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Relays come and go on threads of their own, leaving freed memory in
  // their arenas: it goes back to the system now and then.
  foundation::utils::TrimFreedMemoryPeriodically();
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--public") {
      a.publicHub = true;
    } else if (arg == "--listen" && (v = next())) {
      a.listen = v;
    } else if (arg == "--port" && (v = next())) {
      a.port = static_cast<uint16_t>(std::stoul(v));
    } else if (arg == "--name" && (v = next())) {
      a.name = v;
    } else if (arg == "--map" && (v = next())) {
      a.map = v;
    } else if (arg == "--connect" && (v = next())) {
      a.connect.emplace_back(v);
    } else if (arg == "--relay") {
      a.relay = true;
    } else if (arg == "--handshake-timeout-ms" && (v = next())) {
      a.handshakeTimeoutMs = std::stoi(v);
    } else if (arg == "--load-timeout-ms" && (v = next())) {
      a.loadTimeoutMs = std::stoi(v);
    } else {
      return usage(("unknown or incomplete argument " + arg).c_str());
    }
  }
  auto listenIP = IP::Parse(a.listen);
  if (!listenIP) return usage("--listen needs an IP address");

  // Signals are taken through a descriptor; threads inherit the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);

  crypto::InitComponent();
  ships::InitComponent();
  modules::Framework* fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  docks::RegisterMeasuringOps();
  if (a.relay) docks::registerExpandOp();
  modules::Module* docksModule = docks::testnode::RegisterModules(*fw);
  if (foundation::Error e = fw->Start()) return usage(("cannot start modules: " + e.Message()).c_str());

  if (a.handshakeTimeoutMs > 0) {
    docks::SetHandshakeTimeoutsForTesting(std::chrono::milliseconds(a.handshakeTimeoutMs), {});
  }
  if (a.loadTimeoutMs > 0) ships::SetLoadTimeout(std::chrono::milliseconds(a.loadTimeoutMs));
  privnet::cabin::nodectl::ScopedRandom random(randomBytes);
  docks::Crane::Deps deps{docksModule};

  privnet::conf::SetMainMapName(a.map);
  privnet::conf::SetMainMapScope(privnet::hub::ScopeTest);
  privnet::conf::SetHubHasIPv4(listenIP->Is4());
  privnet::conf::SetHubHasIPv6(!listenIP->Is4());

  std::string tmpl = (std::filesystem::temp_directory_path() / "docks-testnode-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return usage("cannot make a data directory");
  const std::filesystem::path dir = tmpl;
  struct RemoveDir {
    std::filesystem::path p;
    ~RemoveDir() { std::filesystem::remove_all(p); }
  } removeDir{dir};
  if (foundation::Error e = docks::testnode::SetUpMemoryStore(dir.string())) {
    return usage(("cannot set up the hub store: " + e.Message()).c_str());
  }

  auto pier = docks::testnode::DockingPier::Listen(*listenIP, a.port, nullptr, deps);
  if (!pier) return usage(("cannot listen: " + pier.error().Message()).c_str());
  const uint16_t port = (*pier)->Port();

  // The identity issues its announcement as a public hub would; the role
  // asked for applies from then on.
  privnet::conf::SetPublicHub(true);
  docks::testnode::HubOptions ho;
  ho.name = a.name;
  (listenIP->Is4() ? ho.ip4 : ho.ip6) = a.listen;
  ho.transports = {"tcp:" + std::to_string(port)};
  auto identity = docks::testnode::NewHubIdentity(ho);
  privnet::conf::SetPublicHub(a.publicHub);
  if (!identity) return usage(("cannot make the identity: " + identity.error().Message()).c_str());
  (*pier)->SetIdentity(*identity);

  const std::string host = listenIP->Is4() ? a.listen : "[" + a.listen + "]";
  line("bootstrap tcp://" + host + ":" + std::to_string(port) + "#" + (*identity)->ID);

  std::vector<std::shared_ptr<docks::Crane>> clients;
  for (const std::string& entry : a.connect) {
    auto h = privnet::hub::ParseBootstrapHub(entry, a.map);
    if (!h) {
      line("failed " + entry + " " + h.error().Message());
      continue;
    }
    auto ship = ships::Launch(cc::Context::Background(), *h, nullptr, IP());
    if (!ship) {
      line("failed " + entry + " " + ship.error().Message());
      continue;
    }
    auto crane = docks::Crane::NewCrane(cc::Context::Background(), *ship, *h,
                                        *identity, deps);
    if (!crane) {
      line("failed " + entry + " " + crane.error().Message());
      continue;
    }
    if (privnet::terminal::Error e = (*crane)->Start()) {
      line("failed " + entry + " " + e.Message());
      continue;
    }
    clients.push_back(*crane);
    if (foundation::Error e = (*crane)->Publish()) {
      line("failed " + entry + " " + e.Message());
      continue;
    }
    line("connected " + (*crane)->ID() + " " + (*h)->ID);
  }

  // Stands in for the authentication that would grant expanding.
  std::atomic<bool> granting{a.relay};
  std::thread granter;
  if (a.relay) {
    granter = std::thread([&] {
      while (granting.load()) {
        for (const auto& c : (*pier)->Cranes()) {
          for (const auto& t : c->allTerms()) {
            auto ct = std::dynamic_pointer_cast<docks::CraneTerminal>(t);
            if (ct && !ct->HasPermission(privnet::terminal::MayExpand)) {
              ct->GrantPermission(privnet::terminal::MayExpand);
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }

  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sigfd, POLLIN, 0}};
  std::string input;
  for (bool done = false; !done;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      done = n <= 0;
      if (n > 0) input.append(buf, static_cast<size_t>(n));
      for (size_t eol; (eol = input.find('\n')) != std::string::npos; input.erase(0, eol + 1)) {
        if (input.compare(0, eol, "relays") == 0) {
          line("relays " + std::to_string(docks::detail::relaySlotCountsForTesting().total));
        }
      }
      // Only short commands are read; anything else is dropped.
      if (input.size() > 64) input.clear();
    }
  }

  granting.store(false);
  if (granter.joinable()) granter.join();
  (*pier)->Close();
  for (const auto& c : clients) c->Stop(privnet::terminal::Error());
  (void)fw->Shutdown();
  return 0;
}
