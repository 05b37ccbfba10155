// Fuzz target: the init readers of the operations "capacity", "latency"
// and "sync/state".
//
// The first byte picks the type (modulo 3: capacity, latency, sync/state);
// the rest is the init data after the type. It reaches a terminal that granted the
// crane-controller permission as the peer's init message and goes through
// the terminal's dispatch to the operation's runner. Invariants: refused
// capacity options send no filler and leave the one-test guard free;
// accepted ones start the sender; a latency init is answered with kind 2
// and the bytes after its kind exactly when it is a ping (kind 1, a
// varint, as the operation reads it); once the terminal
// ended, every worker is gone and the guard is free again. A state sync
// runs on a crane controller of a public crane on a public hub: it is always
// answered with a stop, and a message that loads is mirrored into the
// crane's state.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/container/container.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/rng/rng.hpp"
#include "fuzz/docks/support.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/op_capacity.hpp"
#include "privnet/docks/op_latency.hpp"
#include "privnet/docks/sync_state.hpp"
#include "privnet/ships/conn.hpp"
#include "privnet/terminal/module.hpp"
#include "privnet/terminal/msg.hpp"
#include "privnet/terminal/terminal.hpp"

namespace cc = foundation::concurrency;
namespace container = foundation::container;
namespace docks = privnet::docks;
namespace modules = foundation::modules;
namespace varint = foundation::formats::varint;
namespace terminal = privnet::terminal;
using namespace std::chrono_literals;

namespace {

using docks_fuzz::check;
using docks_fuzz::waitFor;

struct Env {
  modules::Module* terminal = nullptr;
  modules::Module* docks = nullptr;
};

Env& env() {
  static Env* e = [] {
    docks_fuzz::Modules m = docks_fuzz::StartModules([](const docks_fuzz::Modules& m) {
      docks::RegisterMeasuringOps();
      docks::RegisterSyncStateOp();
      privnet::conf::SetPublicHub(true);
      docks::SetOperationsModule(m.docks);
    });
    return new Env{m.terminal, m.docks};
  }();
  return *e;
}

// What the terminal sent: the data messages of operation 12 and whether a
// stop for it came.
struct Seen {
  std::mutex mu;
  std::vector<std::string> data;  // first bytes of each data message
  size_t fillers = 0;
  bool stop = false;
  cc::Signal any;
};

void record(Seen& seen, container::Container batch) {
  while (batch.Length() > 0) {
    auto len = batch.GetNextN32();
    if (!len || *len == 0) break;
    auto m = batch.GetAsContainer(*len);
    check(m.has_value());
    auto idt = terminal::ParseIDType(*m);
    check(idt.has_value());
    if (idt->id != 12) continue;
    std::lock_guard g(seen.mu);
    if (idt->type == terminal::MsgTypeStop) {
      seen.stop = true;
    } else if (m->Length() == docks::capacityTestMsgSize) {
      ++seen.fillers;
    } else {
      container::Slice s = m->CompileData();
      seen.data.emplace_back(s.view());
    }
  }
  seen.any.Close();
}

// A public ship that the peer launched; it carries nothing.
class IdleShip final : public privnet::ships::ShipBase {
 public:
  IdleShip() {
    conn_ = std::make_shared<privnet::ships::FdConn>(-1);
    secure_ = true;
    initBase();
    MarkPublic();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Env& e = env();
  const bool capacity = data[0] % 3 == 0;
  const bool sync = data[0] % 3 == 2;
  std::span<const uint8_t> initData(data + 1, size - 1);

  auto seen = std::make_shared<Seen>();
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  terminal::TerminalOpts opts;
  opts.FlowControl = terminal::FlowControlNone;
  auto t = terminal::TerminalBase::NewLocalBaseTerminal(
      ctx, 0, "fuzz", nullptr, opts,
      [seen](container::Container c, bool) {
        record(*seen, std::move(c));
        return terminal::Error();
      },
      false);
  check(t.has_value());
  std::shared_ptr<terminal::TerminalBase> term = t->terminal;
  term->GrantPermission(terminal::IsCraneController);
  std::shared_ptr<docks::Crane> crane;
  std::shared_ptr<docks::CraneControllerTerminal> controller;  // the base holds it weakly
  if (sync) {
    auto c = docks::Crane::NewCrane(ctx, std::make_shared<IdleShip>(), nullptr, nullptr,
                                    docks::Crane::Deps{e.docks});
    check(c.has_value());
    crane = *c;
    controller = std::make_shared<docks::CraneControllerTerminal>(term, crane);
    term->SetTerminalExtension(controller);
  }
  term->StartWorkers(e.terminal, "fuzz");

  container::Container msg = container::Container::New({container::Slice::Copy(initData)});
  msg.PrependAsBlock(container::Slice::Copy(capacity ? docks::CapacityOpType
                                             : sync   ? docks::SyncStateOpType
                                                      : docks::LatencyOpType));
  terminal::MakeMsg(msg, 12, terminal::MsgTypeInit);
  check(!term->Deliver(std::move(msg)));
  check(seen->any.WaitFor(10s));

  if (sync) {
    auto m = docks::ParseSyncStateMessage(initData);
    std::lock_guard g(seen->mu);
    check(seen->stop && seen->data.empty());
    auto st = crane->NetState.StoppingState();
    check(crane->IsStopping() == (m && m->Stopping));
    check(st.stoppingRequestedByPeer == (m && m->RequestStopping));
    check(!st.stoppingRequested);
  } else if (capacity) {
    auto o = docks::ParseCapacityTestOptions(initData);
    bool accepted = o && o->TestVolume <= docks::maxCapacityTestVolume &&
                    o->MaxTime <= docks::maxCapacityTestMaxTime;
    if (accepted) {
      check(waitFor([&] {
        std::lock_guard g(seen->mu);
        return seen->fillers > 0 || seen->stop;
      }));
    } else {
      std::lock_guard g(seen->mu);
      check(seen->stop && seen->fillers == 0);
    }
  } else {
    // The kind is a varint, which may come in a longer form than needed
    // (81 80 00 is 1); the answer is kind 2 and the bytes after it.
    auto kind = varint::Unpack64(initData);
    bool ping = kind && kind->value == docks::latencyPingRequest;
    std::lock_guard g(seen->mu);
    if (ping) {
      std::vector<uint8_t> want = varint::Pack64(docks::latencyPingResponse);
      want.insert(want.end(), initData.begin() + static_cast<std::ptrdiff_t>(kind->n), initData.end());
      check(seen->data.size() == 1 &&
            seen->data[0] == std::string_view(reinterpret_cast<const char*>(want.data()), want.size()));
    } else {
      check(seen->stop && seen->data.empty());
    }
  }

  term->Abandon(terminal::Error());
  check(term->Ctx().Done().WaitFor(30s));
  if (crane) crane->Stop(terminal::Error());
  cancel();
  check(waitFor([&] { return e.docks->workerCount() == 0 && !docks::CapacityTestRunning(); }));
  check(waitFor([&] { return e.terminal->workerCount() == 0; }));
  // Until the workers' threads have exited: the leak check must not meet
  // one half way through its exit. A thread that lives on once started (a
  // timer, the log writer) raises the count to wait for.
  static int threads = -1;
  if (threads < 0 || !waitFor([&] { return docks_fuzz::ThreadCount() <= threads; }, 2s)) {
    std::this_thread::sleep_for(100ms);
    threads = docks_fuzz::ThreadCount();
  }
  return 0;
}
