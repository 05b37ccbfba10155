// Test support for the measuring operations: a started framework with the
// modules "terminal" and "docks", a recording operation terminal, and two
// terminal bases joined by a stand-in crane, each behind a controller that
// grants the crane-controller permission.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/shutdown_test.hpp"
#include "foundation/rng/rng.hpp"
#include "privnet/docks/measure.hpp"
#include "privnet/hub/hub.hpp"
#include "privnet/terminal/module.hpp"
#include "privnet/terminal/msg.hpp"
#include "privnet/terminal/terminal.hpp"
#include "privnet/terminal/testutil_test.hpp"
#include "foundation/utils/eventually_test.hpp"

namespace privnet::docks::testing {

namespace cc = foundation::concurrency;
namespace modules = foundation::modules;
using namespace std::chrono_literals;
using foundation::container::Container;
using terminal::Error;
using terminal::testing::Hex;

using foundation::utils::testing::eventually;

struct Env {
  modules::Framework* fw = nullptr;
  modules::Module* terminal = nullptr;
  modules::Module* docks = nullptr;
};

// Started once per process; the measuring types are registered before the
// terminal module locks the registry.
inline Env& env() {
  static Env* e = [] {
    auto* out = new Env();
    modules::Framework* fw = out->fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    foundation::rng::Default().Register(*fw);
    out->terminal = terminal::detail::registerModule(
        *fw, false, [] { return std::shared_ptr<foundation::rng::Feeder>(); });
    out->docks = fw->Register("docks", nullptr, nullptr, nullptr);
    RegisterMeasuringOps();
    SetOperationsModule(out->docks);
    EXPECT_FALSE(fw->Start());
    modules::testing::ShutdownAfterLastTest(fw);
    return out;
  }();
  return *e;
}

// A hub record of its own for each test.
inline std::shared_ptr<hub::Hub> newHub(const std::string& id) {
  auto h = std::make_shared<hub::Hub>();
  h->ID = id;
  return h;
}

// The result of an operation's result queue, or a note that none came.
inline std::string waitResult(const cc::Channel<Error>& result, cc::Duration d = 30s) {
  auto r = result.ReceiveFor(d);
  if (!r.item) return "<no result>";
  if (!*r.item) return "<none>";
  return fmt::format("{} {}", r.item->ID(), r.item->Message());
}

// An operation terminal that records what operations hand it. With
// crane set it is a crane controller.
class RecTerminalBase : public terminal::OpTerminal {
 public:
  struct Sent {
    std::string hex;  // empty for filler blocks (only counted)
    size_t size = 0;
  };

  terminal::Context Ctx() const override { return terminal::Context::Background(); }
  void Flush() override { flushes.fetch_add(1); }
  std::string FmtID() const override { return "rec#0"; }
  void OpEnd(std::shared_ptr<terminal::Operation> op, Error err) override {
    if (op->HasEnded(true)) return;
    // Recorded before the result is out.
    std::lock_guard g(mu_);
    ends_.push_back(op->End(err));
  }
  Error OpInit(std::shared_ptr<terminal::Operation> op, Container data) override {
    op->SetID(8);
    data.PrependAsBlock(foundation::container::Slice::Copy(op->Type()));
    std::lock_guard g(mu_);
    inits_.push_back(Hex(std::move(data)));
    return Error();
  }
  Error OpSend(terminal::Operation&, Container c, terminal::Duration, bool high) override {
    if (high) ADD_FAILURE() << "high priority send";
    if (sendErr) return sendErr;
    Sent s;
    s.size = c.Length();
    bool filler = s.size == 1000;
    if (!filler) s.hex = Hex(std::move(c));
    {
      std::lock_guard g(mu_);
      sent_.push_back(s);
      if (filler) ++fillers_;
    }
    return Error();
  }

  std::vector<std::string> Inits() {
    std::lock_guard g(mu_);
    return inits_;
  }
  std::vector<std::string> SentHex() {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (auto& s : sent_) {
      if (!s.hex.empty()) out.push_back(s.hex);
    }
    return out;
  }
  size_t Fillers() {
    std::lock_guard g(mu_);
    return fillers_;
  }
  std::vector<Error> Ends() {
    std::lock_guard g(mu_);
    return ends_;
  }

  Error sendErr;  // set before use: every send fails with it
  std::atomic<int> flushes{0};

 private:
  std::mutex mu_;
  std::vector<std::string> inits_;
  std::vector<Sent> sent_;
  size_t fillers_ = 0;
  std::vector<Error> ends_;
};

// Not a crane controller.
class RecTerminal final : public RecTerminalBase {};

// A crane controller with the given connected hub and ship side.
class RecController final : public RecTerminalBase, public CraneControllerInfo {
 public:
  RecController(std::shared_ptr<hub::Hub> h, bool mine) : hub_(std::move(h)), mine_(mine) {}
  std::shared_ptr<hub::Hub> CraneConnectedHub() const override { return hub_; }
  bool CraneIsMine() const override { return mine_; }
  std::string CraneString() const override { return "crane abc123 to test"; }

 private:
  const std::shared_ptr<hub::Hub> hub_;
  const bool mine_;
};

// Stands in for a crane controller terminal: the terminal base's
// extension, knowing the crane's hub and ship side.
class Controller final : public terminal::TerminalExtension, public CraneControllerInfo {
 public:
  Controller(std::shared_ptr<terminal::TerminalBase> base, std::shared_ptr<hub::Hub> h, bool mine)
      : base_(std::move(base)), hub_(std::move(h)), mine_(mine) {}

  void Abandon(Error err) override { base_->Abandon(err); }
  terminal::Context Ctx() const override { return base_->Ctx(); }
  void Flush() override { base_->Flush(); }
  std::string FmtID() const override { return base_->FmtID(); }
  void OpEnd(std::shared_ptr<terminal::Operation> op, Error err) override {
    base_->OpEnd(std::move(op), err);
  }
  Error OpInit(std::shared_ptr<terminal::Operation> op, Container data) override {
    return base_->OpInit(std::move(op), std::move(data));
  }
  Error OpSend(terminal::Operation& op, Container c, terminal::Duration timeout,
               bool high) override {
    return base_->OpSend(op, std::move(c), timeout, high);
  }

  std::shared_ptr<hub::Hub> CraneConnectedHub() const override { return hub_; }
  bool CraneIsMine() const override { return mine_; }
  std::string CraneString() const override { return "crane " + base_->FmtID(); }

  terminal::TerminalBase& Base() { return *base_; }

 private:
  const std::shared_ptr<terminal::TerminalBase> base_;
  const std::shared_ptr<hub::Hub> hub_;
  const bool mine_;
};

// One direction of the stand-in crane: units go into a queue, a thread
// unframes them and hands them to the other terminal.
class Wire {
 public:
  terminal::UpstreamFunc Func() {
    return [this](Container c, bool) {
      if (!q_.TrySend(std::move(c))) return terminal::ErrQueueOverflow();
      return Error();
    };
  }
  void Run(std::shared_ptr<terminal::TerminalBase> to) {
    th_ = std::thread([this, to] {
      while (true) {
        auto r = q_.Receive();
        if (!r.item) return;
        Container c = std::move(*r.item);
        auto len = c.GetNextN32();
        auto m = len ? c.GetAsContainer(*len) : foundation::Result<Container>(Container());
        auto idt = m ? terminal::ParseIDType(*m) : foundation::Result<terminal::IDType>();
        if (!len || !m || !idt) {
          ADD_FAILURE() << "bad frame";
          continue;
        }
        if (idt->type == terminal::MsgTypeStop) {
          auto e = terminal::ParseExternalError(m->CompileData().span());
          to->Abandon(e ? *e : terminal::ErrUnknownError().AsExternal());
        } else if (Error e = to->Deliver(std::move(*m))) {
          to->Abandon(e);
        }
      }
    });
  }
  void Close() {
    q_.Close();
    if (th_.joinable()) th_.join();
  }
  ~Wire() { Close(); }

 private:
  cc::Channel<Container> q_{1 << 20};
  std::thread th_;
};

// Two controllers joined by a stand-in crane: a launched the ship (its
// connected hub is hubB), b is where it docked (connected hub hubA, which
// may be null).
class Pair {
 public:
  Pair(std::shared_ptr<hub::Hub> hubA, std::shared_ptr<hub::Hub> hubB,
       terminal::FlowControlType flow = terminal::FlowControlDFQ) {
    auto [ctx, cancel] = cc::WithCancel(terminal::Context::Background());
    cancel_ = cancel;
    terminal::TerminalOpts opts;
    opts.FlowControl = flow;
    auto la = terminal::TerminalBase::NewLocalBaseTerminal(ctx, 0, "crane", nullptr, opts,
                                                           ab_.Func(), true);
    EXPECT_TRUE(la.has_value());
    auto rb = terminal::TerminalBase::NewRemoteBaseTerminal(ctx, 0, "crane", nullptr,
                                                            la->initData, ba_.Func(), true);
    EXPECT_TRUE(rb.has_value());
    ta_ = la->terminal;
    tb_ = rb->terminal;
    a = std::make_shared<Controller>(ta_, std::move(hubB), true);
    b = std::make_shared<Controller>(tb_, std::move(hubA), false);
    ta_->SetTerminalExtension(a);
    tb_->SetTerminalExtension(b);
    ta_->GrantPermission(terminal::IsCraneController);
    tb_->GrantPermission(terminal::IsCraneController);
    ab_.Run(tb_);
    ba_.Run(ta_);
    ta_->StartWorkers(env().terminal, "a");
    tb_->StartWorkers(env().terminal, "b");
  }
  ~Pair() {
    ta_->Abandon(Error());
    EXPECT_TRUE(ta_->Ctx().Done().WaitFor(20s));
    EXPECT_TRUE(tb_->Ctx().Done().WaitFor(20s));
    cancel_();
    ab_.Close();
    ba_.Close();
  }
  bool Idle() { return ta_->GetActiveOpCount() == 0 && tb_->GetActiveOpCount() == 0; }

  std::shared_ptr<Controller> a, b;

 private:
  cc::CancelFunc cancel_;
  Wire ab_, ba_;
  std::shared_ptr<terminal::TerminalBase> ta_, tb_;
};

// Shortened durations for one test; restored afterwards.
class Timings {
 public:
  explicit Timings(detail::OpTimings t) { detail::setOpTimingsForTesting(t); }
  ~Timings() {
    detail::setOpTimingsForTesting(detail::OpTimings{});
    detail::setMeasureClockForTesting(nullptr);
  }
};

}  // namespace privnet::docks::testing
