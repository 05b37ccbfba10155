#include "privnet/terminal/counter.hpp"

#include <chrono>
#include <mutex>

#include "foundation/concurrency/select.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/formats/dsd/gzip.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/serial.hpp"
#include "privnet/terminal/internal.hpp"
#include "privnet/terminal/module.hpp"

namespace privnet::terminal {

namespace dsd = foundation::formats::dsd;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace structs = foundation::structs;
namespace varint = foundation::formats::varint;

namespace {

foundation::Error loadOptions(std::span<const uint8_t> data, CounterOpts& opts) {
  return detail::loadPeerOptions(data, structs::Serial::Of(opts));
}

struct Observer {
  std::mutex mu;
  std::function<void(std::shared_ptr<CounterOp>)> fn;
};

Observer& observer() {
  static auto* o = new Observer();
  return *o;
}

}  // namespace

structs::StructType<CounterOpts> CounterOpts::Describe() {
  using structs::Field;
  return structs::Struct<CounterOpts>(
      "terminal.CounterOpts", Field("ClientCountTo", &CounterOpts::ClientCountTo),
      Field("ServerCountTo", &CounterOpts::ServerCountTo), Field("Wait", &CounterOpts::Wait),
      Field("Flush", &CounterOpts::Flush), Field("suppressWorker", &CounterOpts::suppressWorker, "-"));
}

bool CounterOp::completeLocked() const {
  // Own numbers count once they were handed over, so that the stop
  // message of this end never overtakes the last of them.
  uint64_t received = server_ ? serverCounter_ : clientCounter_;
  uint64_t receiveTarget = server_ ? opts_.ServerCountTo : opts_.ClientCountTo;
  uint64_t sendTarget = server_ ? opts_.ClientCountTo : opts_.ServerCountTo;
  return received >= receiveTarget && handedOver_ >= sendTarget;
}

Error CounterOp::SendCounter() {
  if (HasEnded(false)) return ErrStopping();
  uint64_t n;
  {
    std::lock_guard g(counterLock_);
    uint64_t& sending = server_ ? clientCounter_ : serverCounter_;
    n = ++sending;
  }
  Container c;
  c.AppendNumber(n);
  Error err = t_->OpSend(*this, std::move(c), Duration::zero(), false);
  if (!err) {
    std::lock_guard g(counterLock_);
    ++handedOver_;
  }
  return err;
}

Error CounterOp::Deliver(Container c) {
  auto n = c.GetNextN64();
  if (!n) {
    t_->OpEnd(shared_from_this(),
              ErrMalformedData().With("failed to parse next number: {}", n.error()));
    return Error();
  }
  uint64_t expected;
  bool complete;
  {
    std::lock_guard g(counterLock_);
    uint64_t& receiving = server_ ? serverCounter_ : clientCounter_;
    expected = ++receiving;
    complete = completeLocked();
  }
  if (*n != expected) {
    log::Warningf("terminal: integrity of counter op violated: received {}, expected {}", *n,
                  expected);
    t_->OpEnd(shared_from_this(), ErrIntegrity().With("counters mismatched"));
    return Error();
  }
  if (complete) t_->OpEnd(shared_from_this(), Error());
  return Error();
}

Error CounterOp::End(Error err) {
  {
    std::lock_guard g(counterLock_);
    if (clientCounter_ < opts_.ClientCountTo || serverCounter_ < opts_.ServerCountTo) {
      err_ = errors::New(fmt::format("counter op {}: did not finish counting ({}<-{} {}->{})", ID(),
                                     opts_.ClientCountTo, clientCounter_, serverCounter_,
                                     opts_.ServerCountTo));
    }
  }
  ended_.Close();
  return err;
}

foundation::Error CounterOp::Err() const {
  std::lock_guard g(counterLock_);
  return err_;
}

uint64_t CounterOp::ClientCounter() const {
  std::lock_guard g(counterLock_);
  return clientCounter_;
}

uint64_t CounterOp::ServerCounter() const {
  std::lock_guard g(counterLock_);
  return serverCounter_;
}

foundation::Error CounterOp::StartSender() {
  foundation::modules::Module* m = module();
  if (m == nullptr) return foundation::modules::ErrNoModule();
  auto self = shared_from_this();
  return m->TryStartWorker("counter sender", [self](const Context& ctx) {
    self->senderWorker(ctx);
    return foundation::Error();
  });
}

void CounterOp::senderWorker(const Context& ctx) {
  const uint64_t target = server_ ? opts_.ClientCountTo : opts_.ServerCountTo;
  while (true) {
    Error err = SendCounter();
    if (err) {
      if (err.Is(ErrStopping())) return;
      foundation::Error failed = errors::New(
          fmt::format("counter op {}: failed to send counter: {}", ID(), err.Message()));
      {
        std::lock_guard g(counterLock_);
        err_ = failed;
      }
      t_->OpEnd(shared_from_this(), ErrInternalError().With("{}", failed.Message()));
      return;
    }
    if (opts_.Flush) t_->Flush();

    uint64_t sent;
    bool complete;
    {
      std::lock_guard g(counterLock_);
      sent = handedOver_;
      complete = completeLocked();
    }
    if (sent >= target) {
      if (complete) t_->OpEnd(shared_from_this(), Error());
      return;
    }
    if (opts_.Wait > 0) {
      foundation::concurrency::Selected s = foundation::concurrency::SelectFor(
          std::chrono::nanoseconds(opts_.Wait),
          {foundation::concurrency::DoneCase(ctx), foundation::concurrency::DoneCase(t_->Ctx())});
      if (s.index >= 0) return;
    }
  }
}

OpRun runCounterOp(std::shared_ptr<OpTerminal> t, uint32_t opID, Container initData) {
  CounterOpts opts;
  foundation::container::Slice data = initData.CompileData();
  if (foundation::Error err = loadOptions(data.span(), opts)) {
    return {nullptr, ErrInternalError().With("failed to unpack options: {}", err)};
  }
  auto op = std::make_shared<CounterOp>(std::move(t), true, opts);
  op->SetID(opID);
  {
    std::lock_guard g(observer().mu);
    if (observer().fn) observer().fn(op);
  }
  if (opts.ClientCountTo > 0) {
    if (foundation::Error err = op->StartSender()) {
      return {nullptr, ErrInternalError().With("failed to start counter sender: {}", err)};
    }
  }
  return {op, Error()};
}

namespace detail {

void setCounterObserverForTesting(std::function<void(std::shared_ptr<CounterOp>)> fn) {
  std::lock_guard g(observer().mu);
  observer().fn = std::move(fn);
}

void registerCounterOp() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterOpType(OpParams{std::string(CounterOpType), NoPermission, runCounterOp});
  });
}

}  // namespace detail

}  // namespace privnet::terminal
