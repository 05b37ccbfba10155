/*
 * Exchanges a set number of patterned bytes in both directions over one operation and checks each
 * arriving byte by its position. OpenBytes sends the sizes, and runBytesOp on the server side
 * decodes them and starts a worker for SendAll; the opening side's caller has to call SendAll
 * itself. ClientBytes and ServerBytes name the receiver, so each side sends the other's count. The
 * server ends the operation once it has sent and received everything; mu_ guards the counters that
 * the sending and delivering paths share.
 */
#include "privnet/docks/testnode/bytes_op.hpp"

#include <algorithm>
#include <vector>

#include "foundation/concurrency/select.hpp"
#include "privnet/terminal/module.hpp"

namespace privnet::docks::testnode {

namespace cc = foundation::concurrency;
using foundation::container::Slice;
using terminal::Container;
using terminal::Error;

namespace {

struct Observer {
  std::mutex mu;
  std::function<void(const std::shared_ptr<BytesOp>&)> fn;
};

Observer& observer() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* o = new Observer();
  return *o;
}

terminal::OpRun runBytesOp(std::shared_ptr<terminal::OpTerminal> t, uint32_t opID, Container init) {
  BytesOpts opts;
  // The fields are read in the order in which OpenBytes appends them. A zero message length is
  // refused because SendAll would never advance with it.
  auto clientBytes = init.GetNextN64();
  auto serverBytes = init.GetNextN64();
  auto msgLength = init.GetNextN32();
  if (!clientBytes || !serverBytes || !msgLength || *msgLength == 0) {
    return {nullptr, terminal::ErrMalformedData().With("bad bytes options")};
  }
  opts.ClientBytes = *clientBytes;
  opts.ServerBytes = *serverBytes;
  opts.MsgLength = *msgLength;
  auto op = std::make_shared<BytesOp>(std::move(t), true, opts);
  op->SetID(opID);
  {
    // The observer sees the operation before the sender starts. It runs under the mutex, so it
    // must not call SetBytesObserverForTesting, which would lock it again.
    std::lock_guard g(observer().mu);
    if (observer().fn) observer().fn(op);
  }
  foundation::modules::Module* m = terminal::module();
  if (m == nullptr) return {nullptr, terminal::ErrInternalError().With("no terminal module")};
  if (foundation::Error e = m->TryStartWorker("bytes sender", [op](const terminal::Context&) {
        (void)op->SendAll();
        return foundation::Error();
      })) {
    return {nullptr, terminal::ErrInternalError().With("failed to start bytes sender: {}", e)};
  }
  return {op, Error()};
}

}  // namespace

// The top byte of a product that wraps at 64 bits: 0, 1 and 2 give 0x00, 0x9E and 0x3C. Both sides
// compute it from the position alone, so lost or shifted data shows up.
uint8_t BytesPatternAt(uint64_t i) {
  return static_cast<uint8_t>((i * 0x9E3779B97F4A7C15ull) >> 56);
}

Error BytesOp::Deliver(Container c) {
  std::optional<Hold> hold;
  {
    std::lock_guard g(mu_);
    // Copied out so that mu_ is free during the wait; Received and SendAll need it meanwhile. The
    // end of the terminal also lifts the hold.
    hold = hold_;
  }
  if (hold) {
    hold->entered.Close();
    (void)cc::Select({cc::SignalCase(hold->release), cc::DoneCase(t_->Ctx())});
  }

  const uint64_t want = server_ ? opts_.ServerBytes : opts_.ClientBytes;
  Slice data = c.CompileData();
  std::span<const uint8_t> b = data.span();
  uint64_t at;
  {
    std::lock_guard g(mu_);
    // With 100 bytes received, a message of 50 is compared with pattern positions 100 to 149. If
    // 120 were expected, 150 exceeds it and the operation ends with an integrity error.
    at = received_;
    received_ += b.size();
  }
  if (at + b.size() > want) {
    t_->OpEnd(shared_from_this(),
              terminal::ErrIntegrity().With("{} bytes received, {} expected", at + b.size(), want));
    return Error();
  }
  for (size_t k = 0; k < b.size(); ++k) {
    if (b[k] != BytesPatternAt(at + k)) {
      t_->OpEnd(shared_from_this(), terminal::ErrIntegrity().With("byte {} differs", at + k));
      return Error();
    }
  }
  maybeComplete();
  return Error();
}

// Called from both SendAll and Deliver, since either direction may finish last.
void BytesOp::maybeComplete() {
  if (!server_) return;
  {
    std::lock_guard g(mu_);
    if (!sentAll_ || received_ < opts_.ServerBytes) return;
  }
  t_->OpEnd(shared_from_this(), Error());
}

Error BytesOp::End(Error err) {
  {
    std::lock_guard g(mu_);
    // Stored before ended_ closes, so whoever waits for the close finds the error in EndErr.
    endErr_ = err;
  }
  ended_.Close();
  return err;
}

Error BytesOp::SendAll() {
  const uint64_t total = server_ ? opts_.ClientBytes : opts_.ServerBytes;
  for (uint64_t at = 0; at < total;) {
    if (ended_.IsClosed()) return terminal::ErrStopping();
    // The last message takes the rest: 2500 bytes at a length of 1000 go out as 1000, 1000 and
    // 500.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(opts_.MsgLength, total - at));
    std::vector<uint8_t> b(n);
    for (size_t k = 0; k < n; ++k) b[k] = BytesPatternAt(at + k);
    if (Error e = t_->OpSend(*this, Container::New({Slice(std::move(b))}), terminal::Duration::zero(),
                             false)) {
      return e;
    }
    at += n;
    std::lock_guard g(mu_);
    sent_ = at;
  }
  {
    // Reached for a total of zero too, which lets the server complete without sending. The lock is
    // released first because maybeComplete takes it again.
    std::lock_guard g(mu_);
    sentAll_ = true;
  }
  maybeComplete();
  return Error();
}

void BytesOp::HoldDeliveries(cc::Signal entered, cc::Signal release) {
  std::lock_guard g(mu_);
  hold_ = Hold{std::move(entered), std::move(release)};
}

uint64_t BytesOp::Received() const {
  std::lock_guard g(mu_);
  return received_;
}

uint64_t BytesOp::Sent() const {
  std::lock_guard g(mu_);
  return sent_;
}

Error BytesOp::EndErr() const {
  std::lock_guard g(mu_);
  return endErr_;
}

std::expected<std::shared_ptr<BytesOp>, Error> OpenBytes(const std::shared_ptr<terminal::OpTerminal>& t,
                                                         BytesOpts opts) {
  auto op = std::make_shared<BytesOp>(t, false, opts);
  Container init;
  init.AppendNumber(opts.ClientBytes);
  init.AppendNumber(opts.ServerBytes);
  init.AppendNumber(opts.MsgLength);
  if (Error e = t->OpInit(op, std::move(init))) return std::unexpected(e);
  return op;
}

void RegisterBytesOp() {
  static std::once_flag once;
  std::call_once(once, [] {
    terminal::RegisterOpType(
        terminal::OpParams{std::string(BytesOpType), terminal::NoPermission, runBytesOp});
  });
}

void SetBytesObserverForTesting(std::function<void(const std::shared_ptr<BytesOp>&)> fn) {
  std::lock_guard g(observer().mu);
  observer().fn = std::move(fn);
}

}  // namespace privnet::docks::testnode
