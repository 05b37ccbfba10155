// Fuzz target: the runner of the operation "expand" on a relaying hub.
//
// The input is the init data after the type: the destination as a block,
// then the terminal options. The request arrives on a terminal of a docked
// crane whose hub is known ("hubL"); "hubR" and "hubL" are served by a
// started crane (its other end reads and drops everything), "hubA" by the
// arriving crane itself. Invariants: a broken destination or options are
// refused as the parsers say; a queue above the limit gets 114, an unknown
// hub 101, the arriving hub and its crane 13; anything else opens exactly
// one relay terminal on the relay crane, which leaves it when the
// operation ends, with every relay worker and thread gone. One relay per
// terminal (and per terminal, and per arriving crane, over one relay
// crane) is allowed, so a place that an ended relay did not give back
// shows as a refusal of the next accepted request.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "foundation/concurrency/context.hpp"
#include "foundation/container/container.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/rng/rng.hpp"
#include "fuzz/docks/support.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/op_expand.hpp"
#include "privnet/docks/registry.hpp"
#include "privnet/ships/conn.hpp"
#include "privnet/terminal/module.hpp"
#include "privnet/terminal/opts.hpp"
#include "privnet/terminal/terminal.hpp"

namespace cc = foundation::concurrency;
namespace container = foundation::container;
namespace docks = privnet::docks;
namespace modules = foundation::modules;
namespace terminal = privnet::terminal;
using namespace std::chrono_literals;

namespace {

using docks_fuzz::check;
using docks_fuzz::waitFor;

// A secure ship over one file descriptor (-1: carries nothing).
class FdShip final : public privnet::ships::ShipBase {
 public:
  FdShip(int fd, bool mine) {
    conn_ = std::make_shared<privnet::ships::FdConn>(fd);
    mine_ = mine;
    secure_ = true;
    loadSize_ = 1380;
    initBase();
  }
};

struct Env {
  modules::Module* docks = nullptr;
  std::shared_ptr<docks::Crane> relay;     // to "hubR" and "hubL"
  std::shared_ptr<docks::Crane> arriving;  // the docked crane from "hubL"
  std::shared_ptr<docks::CraneTerminal> client;
  int32_t baseWorkers = 0;  // the relay crane's own
  int threads = 0;          // the process's once set up
};

Env& env() {
  static Env* e = [] {
    auto* out = new Env();
    modules::Module* terminalModule = nullptr;
    out->docks = docks_fuzz::StartModules([&](const docks_fuzz::Modules& m) {
                   terminalModule = m.terminal;
                   docks::registerExpandOp();
                   privnet::conf::SetPublicHub(true);
                 }).docks;

    const docks::Crane::Deps deps{out->docks};
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    std::thread([fd = fds[1]] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }).detach();
    auto relay = docks::Crane::NewCrane(cc::Context::Background(),
                                        std::make_shared<FdShip>(fds[0], true), nullptr, nullptr, deps);
    check(relay.has_value());
    out->relay = *relay;
    check(!out->relay->Start());
    out->baseWorkers = out->docks->workerCount();

    auto arriving = docks::Crane::NewCrane(cc::Context::Background(),
                                           std::make_shared<FdShip>(-1, false), nullptr, nullptr, deps);
    check(arriving.has_value());
    out->arriving = *arriving;
    auto hubL = std::make_shared<privnet::hub::Hub>();
    hubL->ID = "hubL";
    check(!out->arriving->SetConnectedHub(hubL));
    docks::AssignCrane("hubR", out->relay);
    docks::AssignCrane("hubL", out->relay);
    docks::AssignCrane("hubA", out->arriving);

    // The client's terminal; what it sends back (the operations' stops)
    // is dropped.
    terminal::TerminalOpts opts;
    opts.FlowControl = terminal::FlowControlNone;
    auto lt = terminal::TerminalBase::NewLocalBaseTerminal(
        out->arriving->Ctx(), out->arriving->getNextTerminalID(), out->arriving->ID(), nullptr,
        opts, [](container::Container, bool) { return terminal::Error(); }, true);
    check(lt.has_value());
    out->client = std::make_shared<docks::CraneTerminal>(lt->terminal, out->arriving);
    lt->terminal->SetTerminalExtension(out->client);
    lt->terminal->StartWorkers(terminalModule, "fuzz client");
    docks::SetMaxRelaysPerTerminal(1);
    docks::SetMaxRelaysPerTerminalToCrane(1);
    docks::SetMaxRelaysPerCraneToCrane(1);
    // Before the modules stop, which waits for the cranes' workers.
    static Env* stopping = out;
    std::atexit([] {
      stopping->relay->Stop(terminal::Error());
      stopping->arriving->Stop(terminal::Error());
    });
    return out;
  }();
  return *e;
}

// Runs one request that must be taken, ends it and waits for its workers
// and their threads.
void acceptAndEnd(Env& e, uint32_t opID, container::Container init) {
  terminal::OpRun run = docks::expand(e.client, opID, std::move(init));
  check(run.op && !run.err);
  auto op = std::static_pointer_cast<docks::ExpandOp>(run.op);
  const uint32_t relayID = op->RelayTerminal()->ID();
  check(e.relay->getTerminal(relayID).second);
  (void)op->End(terminal::Error());
  check(op->Ctx().Done().WaitFor(10s));
  check(!e.relay->getTerminal(relayID).second);
  op.reset();
  run.op.reset();
  check(waitFor([&] { return e.docks->workerCount() == e.baseWorkers; }));
  // Until the threads have exited: the leak check must not meet one half
  // way through its exit.
  if (e.threads > 0) check(waitFor([&] { return docks_fuzz::ThreadCount() <= e.threads; }));
}

container::Container request(std::string_view dest, std::string_view optsJSON) {
  container::Container c;
  c.AppendAsBlock(container::Slice::Copy(dest));
  c.Append(container::Slice::Copy("\x01J" + std::string(optsJSON)));
  return c;
}

// What the runner must answer: an error ID, or 0 for an accepted request.
uint32_t expected(container::Container c) {
  auto dst = c.GetNextBlock();
  if (!dst) return terminal::ErrMalformedData().ID();
  auto opts = terminal::ParseTerminalOpts(std::move(c));
  if (!opts) return opts.error().ID();
  if (opts->FlowControlSize > docks::MaxRelayQueueSize()) return terminal::ErrTryAgainLater().ID();
  const std::string d = dst->ToString();
  if (d == "hubL" || d == "hubA") return terminal::ErrPermissinDenied().ID();
  if (d != "hubR") return terminal::ErrHubUnavailable().ID();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Env& e = env();
  static uint32_t nextOpID = 12;
  // The threads that live on once started (timers, the log writer) are
  // started by a first relay of each kind.
  static const bool warm = [&] {
    for (const char* opts : {R"({"fc":1,"qs":100,"pr":true})", R"({"fc":2,"qs":100})"}) {
      acceptAndEnd(e, nextOpID, request("hubR", opts));
      nextOpID += 8;
    }
    std::this_thread::sleep_for(100ms);
    e.threads = docks_fuzz::ThreadCount();
    return true;
  }();
  (void)warm;

  auto input = [&] {
    return container::Container::New({container::Slice::Copy(std::span<const uint8_t>(data, size))});
  };
  const uint32_t opID = nextOpID;
  nextOpID += 8;
  const uint32_t want = expected(input());
  if (want == 0) {
    acceptAndEnd(e, opID, input());
    return 0;
  }
  const size_t relayTerminals = e.relay->terminalCount();
  terminal::OpRun run = docks::expand(e.client, opID, input());
  check(!run.op && run.err.ID() == want);
  check(e.relay->terminalCount() == relayTerminals);
  return 0;
}
