/*
 * Carries the messages of many terminals over one ship. Outgoing messages enter the loading queue
 * through submit; the loader gathers them to a target size, pads, encrypts and packs them, and
 * writes them to the ship. The other way, the unloader reads shipments into the unloading queue,
 * and the handler decrypts them, cuts them into segments and hands these to their terminals. When
 * one of the three loops ends, the crane is stopped: Stop acts once, ends the terminals, sinks the
 * ship and cancels the context, which closes both queues.
 */
#include "privnet/docks/crane.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "crypto/letter.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/microtasks.hpp"
#include "foundation/rng/rng.hpp"
#include "privnet/terminal/msg.hpp"

namespace privnet::docks {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace modules = foundation::modules;
using foundation::container::Slice;

namespace {

// A high-priority micro-task of the crane's module, held while a worker
// works on shipments and let go before it waits.
class MicroTaskHold {
 public:
  explicit MicroTaskHold(modules::Module* m) : m_(m) {}
  ~MicroTaskHold() { Release(); }
  MicroTaskHold(const MicroTaskHold&) = delete;
  MicroTaskHold& operator=(const MicroTaskHold&) = delete;

  // Does nothing without a module or while a task is already held, so the loops can call it on
  // each round.
  void Hold() {
    if (m_ != nullptr && !done_) done_ = modules::SignalHighPriorityMicroTask(m_);
  }
  void Release() {
    // done_ is emptied before the call, so a second Release or the destructor cannot signal the
    // same task twice.
    if (done_) std::exchange(done_, nullptr)();
  }

 private:
  modules::Module* const m_;
  modules::DoneFn done_;
};

}  // namespace

// Leaves the crane incomplete: the context, the closing of the queues, the registration and the
// load size are set up by NewCrane.
Crane::Crane(Private, std::shared_ptr<ships::Ship> ship, std::shared_ptr<hub::Hub> connectedHub,
             std::shared_ptr<crypto::TrustStore> identity, Deps deps)
    : connectedHub_(std::move(connectedHub)),
      identity_(std::move(identity)),
      ship_(std::move(ship)),
      deps_(deps) {}

// Also covers a crane that was not stopped, such as one whose registration failed in NewCrane.
Crane::~Crane() { cancel_(); }

foundation::Result<std::shared_ptr<Crane>> Crane::NewCrane(
    const Context& ctx, std::shared_ptr<ships::Ship> ship, std::shared_ptr<hub::Hub> connectedHub,
    std::shared_ptr<crypto::TrustStore> identity, Deps deps) {
  if (!ship) return errors::Unexpected(errors::New("crane needs a ship"));
  auto c = std::make_shared<Crane>(Private{}, std::move(ship), std::move(connectedHub),
                                   std::move(identity), deps);
  auto [cctx, cancel] = cc::WithCancel(ctx);
  c->ctx_ = cctx;
  c->cancel_ = cancel;
  // Cancelling the context closes the queues, which ends waits on them. The callback captures the
  // queues and not the crane, so it does not keep the crane alive.
  c->closeQueues_ = cc::AfterFunc(cctx, [q = c->loading_, u = c->unloading_] {
    q->Close();
    u->Close();
  });
  if (auto err = registerCrane(c)) return errors::Unexpected(errors::Wrapf(err, "failed to register crane"));
  // The two sides hand out IDs of different classes and never collide.
  if (!c->ship_->IsMine()) c->nextTerminalID_ += 4;
  c->targetLoadSize_ = docks::TargetLoadSize(c->ship_->LoadSize());
  return c;
}

// Used in log lines, so the remote address passes through the ship's MaskAddress first. "to" marks
// a ship of our own, "from" one of the other side.
std::string Crane::String() const {
  ships::NetAddr addr = ship_->RemoteAddr();
  bool none = addr.HasIP() ? addr.ip.Empty() : addr.Text.empty();
  if (none) return fmt::format("crane {}", id_);
  std::string remote = ship_->MaskAddress(addr);
  if (ship_->IsMine()) return fmt::format("crane {} to {}", id_, remote);
  return fmt::format("crane {} from {}", id_, remote);
}

// opts_ has no lock and seal reads it for each shipment, so the options must be set before the
// loader runs.
void Crane::SetOpts(const terminal::TerminalOpts& opts) { opts_ = opts; }

// Until a session is set, encrypt and decrypt pass data through unchanged. Both take the same
// lock, so the session cannot change in the middle of a letter.
void Crane::SetSession(std::unique_ptr<crypto::Session> s) {
  std::lock_guard g(quibionLock_);
  quibion_ = std::move(s);
}

// Steps of 8 keep the remainder modulo 8, and the 4 that NewCrane adds for a ship that is not ours
// separates the two sides: from a start of 0, one side hands out 8, 16, 24 and the other 12, 20,
// 28. Wrapping at 2^32, a multiple of 8, keeps the classes apart, and the loop skips IDs still in
// use.
uint32_t Crane::getNextTerminalID() {
  std::lock_guard g(terminalsLock_);
  do {
    nextTerminalID_ += 8;  // wraps around
  } while (terminals_.contains(nextTerminalID_));
  return nextTerminalID_;
}

size_t Crane::terminalCount() const {
  std::lock_guard g(terminalsLock_);
  return terminals_.size();
}

std::pair<std::shared_ptr<terminal::TerminalInterface>, bool> Crane::getTerminal(uint32_t id) const {
  std::lock_guard g(terminalsLock_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return {nullptr, false};
  return {it->second, true};
}

void Crane::setTerminal(std::shared_ptr<terminal::TerminalInterface> t) {
  uint32_t id = t->ID();
  std::lock_guard g(terminalsLock_);
  terminals_[id] = std::move(t);
}

// Finding and erasing under one lock means that of several callers ending the same terminal, one
// gets it and the others get false.
std::pair<std::shared_ptr<terminal::TerminalInterface>, bool> Crane::deleteTerminal(uint32_t id) {
  std::lock_guard g(terminalsLock_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return {nullptr, false};
  auto t = std::move(it->second);
  terminals_.erase(it);
  return {std::move(t), true};
}

// Copies the pointers so that Stop can call into the terminals without holding terminalsLock_,
// which lookups and removals need.
std::vector<std::shared_ptr<terminal::TerminalInterface>> Crane::allTerms() const {
  std::lock_guard g(terminalsLock_);
  std::vector<std::shared_ptr<terminal::TerminalInterface>> out;
  out.reserve(terminals_.size());
  for (const auto& [id, t] : terminals_) out.push_back(t);
  return out;
}

Error Crane::submit(Container c, bool important) {
  // Refused here, where the terminal hears of it: the loader could only
  // drop it.
  if (c.Length() > kMaxSegmentLength) {
    return terminal::ErrIncorrectUsage().With("unit of {} bytes exceeds one segment (at most {})",
                                              c.Length(), kMaxSegmentLength);
  }
  // A cancelled context and a refused push look the same to the terminal.
  if (ctx_.Err() || !loading_->Push(std::move(c), important)) return terminal::ErrCanceled();
  return {};
}

Error Crane::submitTerminalMsg(Container c, bool) { return submit(std::move(c), false); }

Error Crane::submitImportantTerminalMsg(Container c, bool) { return submit(std::move(c), true); }

// Without a module fn runs on the caller's thread before this returns. Callers must therefore hold
// no lock that fn takes, such as terminalsLock_.
void Crane::startWorker(std::string name, std::function<void()> fn) {
  if (deps_.module == nullptr) {
    fn();
    return;
  }
  deps_.module->StartWorker(std::move(name), [fn = std::move(fn)](const Context&) {
    fn();
    return foundation::Error();
  });
}

// Ends the terminal on the calling thread, unlike endTerminalFromHandler. An ID no longer in the
// table only prompts a check whether the crane can retire.
void Crane::AbandonTerminal(uint32_t id, Error err) {
  auto [t, found] = deleteTerminal(id);
  if (found) {
    endTerminal(t, std::move(err));
    return;
  }
  retireIfDone();
}

// Expects t to be out of the table already. A stop by the peer and a lack of activity count as
// normal ends: they are logged at debug level and cleared, so the terminal is abandoned without an
// error. Other errors are logged as warnings and passed on.
void Crane::endTerminal(const std::shared_ptr<terminal::TerminalInterface>& t, Error err) {
  const std::string kind = terminal::TerminalKind(*t);
  if (err && err.Is(terminal::ErrStopping())) {
    log::Debugf("wyr/docks: {} {} is being abandoned by peer", kind, t->FmtID());
    err = Error();
  } else if (err && err.Is(terminal::ErrNoActivity())) {
    log::Debugf("wyr/docks: {} {} is being abandoned due to no activity", kind, t->FmtID());
    err = Error();
  } else if (err) {
    log::Warningf("wyr/docks: {} {}: {}", kind, t->FmtID(), err);
  } else {
    log::Debugf("wyr/docks: {} {} is being abandoned", kind, t->FmtID());
  }
  t->Abandon(err);
}

void Crane::endTerminalFromHandler(uint32_t id, const terminal::TerminalInterface* t, Error err) {
  std::shared_ptr<terminal::TerminalInterface> taken;
  {
    std::lock_guard g(terminalsLock_);
    auto it = terminals_.find(id);
    // t is the object the handler looked up. If the ID belongs to another terminal by now, that
    // one stays; a null t, as for a stop message, takes whichever terminal holds the ID.
    if (it != terminals_.end() && (t == nullptr || it->second.get() == t)) {
      taken = std::move(it->second);
      terminals_.erase(it);
    }
  }
  if (!taken) {
    // Nothing to end (an unknown ID, or one being ended already): no worker.
    retireIfDone();
    return;
  }
  // The worker's copy of self keeps the crane alive until the terminal has ended. With a module, a
  // slow Abandon does not hold up the handler.
  auto self = shared_from_this();
  startWorker("end terminal", [self, taken, err] { self->endTerminal(taken, err); });
}

void Crane::retireIfDone() {
  // One entry may remain, which leaves room for terminal 0, the controller that Stop abandons
  // itself.
  if (!IsStopping() || terminalCount() > 1) return;
  // Stop acts once: one worker is enough, however many messages come.
  if (retiring_.exchange(true)) return;
  auto self = shared_from_this();
  startWorker("retire crane", [self] { self->Stop(Error()); });
}

// The first caller does the whole shutdown; later ones return at once, without waiting for it. The
// order matters: terminals are abandoned while the ship can still carry their last messages, then
// the queue is flushed, then the ship sinks and the context is cancelled. The call can block for
// up to kMaxCraneStopDuration plus one second for the flush.
void Crane::Stop(Error err) {
  if (stopped_.exchange(true)) return;
  if (err) {
    // An error can be set and still report IsOK; that is a normal end and not worth a warning.
    if (err.IsOK()) {
      log::Infof("wyr/docks: {} is done", String());
    } else {
      log::Warningf("wyr/docks: {} is stopping: {}", String(), err);
    }
  }
  unregisterCrane(this);
  // Nothing can be sent any more: the terminals' last messages and waits
  // on the crane end at once.
  if (loaderFailed_.load()) {
    ship_->Sink();
    cancel_();
  }

  // Terminal 0 is left out here and abandoned after the others.
  for (const auto& t : allTerms()) {
    if (t->ID() != 0) t->Abandon(err);
  }
  if (auto [controller, found] = getTerminal(0); found) controller->Abandon(err);

  auto deadline = std::chrono::steady_clock::now() + kMaxCraneStopDuration;
  // Nothing in this loop erases entries: it polls every 50 ms until they have been removed
  // elsewhere, and goes on at the deadline even if some remain.
  while (terminalCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The terminals' stop messages are queued now: the loader sends them
  // before the ship sinks (bounded, and not when the loader itself stops).
  if (loaderRunning_.load() && loaderThread_.load() != std::this_thread::get_id()) {
    cc::Signal flushed;
    if (loading_->RequestFlush(flushed)) (void)flushed.WaitFor(std::chrono::seconds(1));
  }
  ship_->Sink();
  cancel_();
  NotifyUpdate();
}

std::expected<Container, Error> Crane::encrypt(Container c) {
  std::lock_guard g(quibionLock_);
  if (!quibion_) return c;
  auto letter = quibion_->Close(c.CompileData().ToVector());
  // An error that From can express as a terminal error is kept as it is; the rest become
  // ErrIntegrity with the cause as text.
  if (!letter) return std::unexpected(terminal::Error::From(letter.error()) ? terminal::Error::From(letter.error())
                                                                             : terminal::ErrIntegrity().With("{}", letter.error()));
  auto wire = letter->ToWire();
  if (!wire) return std::unexpected(terminal::ErrInternalError().With("failed to pack letter: {}", wire.error()));
  return std::move(*wire);
}

// The reverse of encrypt. A letter that does not parse gives ErrMalformedData and one that does
// not open gives ErrIntegrity; RunHandler reports both as ErrIntegrity with this error in the
// text.
std::expected<Container, Error> Crane::decrypt(Container c) {
  std::lock_guard g(quibionLock_);
  if (!quibion_) return c;
  auto letter = crypto::LetterFromWire(c);
  if (!letter) return std::unexpected(terminal::ErrMalformedData().With("failed to parse letter: {}", letter.error()));
  auto data = quibion_->Open(std::move(*letter));
  if (!data) return std::unexpected(terminal::ErrIntegrity().With("{}", data.error()));
  return Container::New({Slice(std::move(*data))});
}

// Padding is added before encryption, so with a session set it lies inside the letter, and its
// size follows from the plain content's length. Traffic is counted here, at the full packed size,
// and not when the bytes are written.
foundation::Result<Slice> Crane::seal(Container c) {
  size_t pad = PaddingSize(c.Length(), opts_.Padding, static_cast<size_t>(targetLoadSize_));
  if (pad > 0 && !AddPadding(c, pad)) {
    log::Debugf("wyr/docks: {} failed to get random padding data, using zeros instead", String());
  }
  auto sealed = encrypt(std::move(c));
  if (!sealed) return errors::Unexpected(errors::Wrapf(sealed.error(), "failed to encrypt"));
  auto shipment = PackShipment(std::move(*sealed));
  if (!shipment) return errors::Unexpected(shipment.error());
  submitCraneTrafficStats(shipment->size());
  NetState.ReportTraffic(shipment->size(), false);
  return std::move(*shipment);
}

// Writes one shipment straight to the ship, past the loading queue and the loader's outbox, so it
// keeps no order with messages waiting there.
foundation::Error Crane::load(Container c) {
  auto shipment = seal(std::move(c));
  if (!shipment) return shipment.error();
  if (auto e = ship_->Load(shipment->span())) return errors::Wrapf(e, "failed to load ship");
  return {};
}

foundation::Error Crane::RunUnloader(const Context&) {
  // The ship reports the end of the stream as ErrEOF; the shipment reader
  // knows it as a read of nothing.
  auto unload = [this](std::span<uint8_t> b) -> foundation::Result<size_t> {
    auto n = ship_->UnloadTo(b);
    if (!n && errors::Is(n.error(), ships::ErrEOF())) return size_t{0};
    return n;
  };
  // Reads go through a buffer: shipments written back to back arrive
  // together, and two reads per shipment would cost two system calls each.
  std::vector<uint8_t> inbox(kUnloaderReadBuffer);
  size_t inPos = 0, inEnd = 0;
  auto read = [&](std::span<uint8_t> b) -> foundation::Result<size_t> {
    if (inPos == inEnd) {
      // Reached only with the buffer empty, so reading past it keeps the bytes in order; a request
      // this large gains nothing from the extra copy.
      if (b.size() >= inbox.size()) return unload(b);
      auto n = unload(inbox);
      // A failure or the end of the stream leaves the buffer empty, so the next call asks the ship
      // again.
      if (!n || *n == 0) return n;
      inPos = 0;
      inEnd = *n;
    }
    // May give less than asked: with 100 bytes buffered and 300 wanted it returns 100, and the
    // caller has to ask again for the rest.
    size_t k = std::min(b.size(), inEnd - inPos);
    std::copy_n(inbox.begin() + static_cast<std::ptrdiff_t>(inPos), k, b.begin());
    inPos += k;
    return k;
  };
  // Whether the buffer holds a whole shipment: it can be read without
  // waiting for the ship.
  auto buffered = [&]() {
    std::span<const uint8_t> b(inbox.data() + inPos, inEnd - inPos);
    if (b.size() < 2) return false;
    auto length = foundation::formats::varint::Unpack16(b.first(2));
    // With a one-byte prefix saying 100, the buffer must hold 101 bytes. A zero or unreadable
    // length answers false, which ends the batch and leaves the judgement to ReadShipment.
    return length && length->value > 0 && b.size() >= length->n + length->value;
  };
  auto count = [this](size_t n) {
    submitCraneTrafficStats(n);
    NetState.ReportTraffic(n, true);
  };
  std::vector<Container> batch;
  for (;;) {
    // The shipment the ship gives next, and those already read with it.
    batch.clear();
    std::optional<Error> failed;
    do {
      auto content = ReadShipment(read, count);
      if (!content) {
        failed = content.error();
        break;
      }
      batch.push_back(std::move(*content));
    } while (batch.size() < kUnloaderMaxBatch && buffered());
    // What came before a failure is delivered first.
    if (!batch.empty() && (ctx_.Err() || !unloading_->Give(std::move(batch)))) {
      Stop(Error());
      return {};
    }
    if (failed) {
      Stop(*failed);
      return {};
    }
  }
}

// A segment whose ID and type cannot be read stops the whole crane, while trouble with a single
// terminal ends just that terminal.
void Crane::handleSegment(Container segment) {
  auto idType = terminal::ParseIDType(segment);
  if (!idType) {
    Stop(terminal::ErrMalformedData().With("failed to get terminal ID and msg type: {}", idType.error()));
    return;
  }
  uint32_t id = idType->id;
  switch (idType->type) {
    case terminal::MsgTypeData:
    case terminal::MsgTypePriorityData: {
      auto [t, found] = getTerminal(id);
      // Data can still be on its way when its terminal has ended, so this is dropped without an
      // error.
      if (!found) {
        log::Tracef("wyr/docks: {} received msg for unknown terminal {}", String(), id);
        return;
      }
      if (Error e = t->Deliver(std::move(segment))) {
        // Passing t.get() makes sure that the terminal which refused the data is the one that
        // ends.
        endTerminalFromHandler(id, t.get(), e.Wrap("failed to deliver data"));
      }
      return;
    }
    case terminal::MsgTypeStop: {
      auto data = segment.CompileData();
      auto parsed = terminal::ParseExternalError(data.span());
      Error err;
      if (parsed) {
        err = *parsed;
      } else {
        log::Warningf("wyr/docks: {} failed to parse abandon error: {}", String(), parsed.error());
        // A stop message with an unreadable reason still ends the terminal, with an unknown error
        // marked as coming from the peer.
        err = terminal::ErrUnknownError().AsExternal();
      }
      endTerminalFromHandler(id, nullptr, err);
      return;
    }
    case terminal::MsgTypeInit:
      establishTerminal(id, std::move(segment));
      return;
    default:
      return;
  }
}

foundation::Error Crane::RunHandler(const Context&) {
  MicroTaskHold work(deps_.module);
  for (;;) {
    work.Release();
    std::optional<Container> item;
    // Waits without a time limit; closing the queue ends the wait. The context is checked first,
    // so a cancelled crane takes no further shipments.
    if (!ctx_.Err()) item = unloading_->Take(std::nullopt);
    if (!item) {
      Stop(Error());
      return {};
    }
    work.Hold();
    auto opened = decrypt(std::move(*item));
    if (!opened) {
      Stop(terminal::ErrIntegrity().With("failed to decrypt: {}", opened.error()));
      return {};
    }
    bool stopped = false;
    // The loader cuts at the target size and not at the end of a message, so a segment can run on
    // into the next shipment. That is why segments_ belongs to the crane and not to one round.
    Error err = segments_.Feed(std::move(*opened), [&](Container seg) {
      // One shipment can hold several segments; those after the one that stopped the crane are
      // skipped.
      if (stopped) return;
      handleSegment(std::move(seg));
      stopped = Stopped();
    });
    if (err) {
      Stop(err);
      return {};
    }
    if (stopped) return {};
  }
}

foundation::Error Crane::RunLoader(const Context&) {
  // Stored before the running flag, so that Stop finds the right thread ID once it sees the flag.
  loaderThread_.store(std::this_thread::get_id());
  loaderRunning_.store(true);
  // Clears the flag on each way out, but only after the body has finished. While the loader itself
  // is inside Stop the flag is still set, which is why Stop compares thread IDs too.
  struct Done {
    Crane* c;
    ~Done() { c->loaderRunning_.store(false); }
  } done{this};
  const size_t target = static_cast<size_t>(targetLoadSize_);
  Container shipment;
  std::optional<cc::TimePoint> waitUntil;
  std::optional<cc::Signal> flushed;  // a flush Stop waits for
  // Held from taking messages until the loader waits again.
  MicroTaskHold work(deps_.module);
  // Sealed shipments not written yet. While full shipments follow one
  // another without waiting, they leave in one write: one system call, and
  // one wake-up of the reader on the other side, for several shipments.
  // The bytes on the wire are the same.
  std::vector<uint8_t> outbox;
  // Room for a batch just under the write limit plus one more shipment, so appending does not
  // reallocate.
  outbox.reserve(kLoaderWriteBatch + kMaxShipmentLength + 2);
  // Once the loader fails nothing drains the queue: it refuses further
  // messages at once, so that terminals ending with the crane do not wait
  // on it.
  auto fail = [&](Error err) {
    // Set before Stop is called, which reads it to sink the ship before it abandons the terminals.
    loaderFailed_.store(true);
    loading_->Close();
    // A stop under way waits for the terminals: let it go on.
    if (Stopped()) {
      ship_->Sink();
      cancel_();
    }
    Stop(std::move(err));
  };
  // On false the failure has been handled and the crane stopped: the caller must just return.
  auto writeOutbox = [&]() -> bool {
    if (outbox.empty()) return true;
    foundation::Error e = ship_->Load(outbox);
    outbox.clear();
    if (!e) return true;
    fail(terminal::ErrShipSunk().With("failed to load shipment: {}", errors::Wrapf(e, "failed to load ship")));
    return false;
  };

  for (;;) {
    // Fill: take what the shipment still needs in one go, important
    // messages first. Sealed shipments are written before the loader waits.
    bool send = false;
    while (shipment.Length() < target && !send) {
      if (ctx_.Err()) {
        Stop(Error());
        return {};
      }
      const size_t need = target - shipment.Length();
      if (outbox.empty()) work.Release();
      LoadingQueue::Taken taken = outbox.empty() ? loading_->Take(need, waitUntil) : loading_->TryTake(need);
      if (taken.got != LoadingQueue::Got::kClosed) work.Hold();
      switch (taken.got) {
        case LoadingQueue::Got::kClosed:
          Stop(Error());
          return {};
        case LoadingQueue::Got::kEmpty:
          // With the outbox now empty, the next round goes to the waiting Take.
          if (!writeOutbox()) return {};
          continue;
        case LoadingQueue::Got::kTimeout:
          // The deadline has passed, so the shipment leaves below the target size; send ends the
          // fill loop.
          send = true;
          continue;
        case LoadingQueue::Got::kFlush:
          flushed = std::move(taken.flush);
          send = true;
          // Leaves only the switch, so messages taken together with the flush still go into the
          // shipment.
          break;
        case LoadingQueue::Got::kMessages:
          break;
      }
      for (Container& msg : taken.msgs) {
        // submit refuses such messages before they are queued, so this catches only one that came
        // another way.
        if (msg.Length() > kMaxSegmentLength) {
          log::Warningf("wyr/docks: {} ignored oversized segment with length {}", String(), msg.Length());
          continue;
        }
        shipment.AppendContainer(msg);
        // The first message of a shipment starts the timer and later ones do not move it, so a
        // steady trickle cannot put off sending.
        if (!waitUntil) waitUntil = cc::Clock::now() + kLoadingMaxWaitDuration;
      }
    }

    // Send, as long as whole target loads are ready.
    for (;;) {
      // With a target of 1000 and 2500 bytes gathered, two rounds seal 1000 each and the last 500
      // stay for the next fill with a new deadline. When a flush is pending, a third round seals
      // the 500 as well.
      Container remainder;
      if (shipment.Length() > target) {
        auto part = shipment.GetAsContainer(target);
        if (!part) {
          fail(terminal::ErrInternalError().With("failed to split segment: {}", part.error()));
          return {};
        }
        // GetAsContainer has taken the front part out, so what shipment still holds is the rest.
        remainder = std::move(shipment);
        shipment = std::move(*part);
      }
      if (shipment.HoldsData()) {
        auto sealed = seal(std::move(shipment));
        if (!sealed) {
          fail(terminal::ErrShipSunk().With("failed to load shipment: {}", sealed.error()));
          return {};
        }
        std::span<const uint8_t> b = sealed->span();
        outbox.insert(outbox.end(), b.begin(), b.end());
        if (outbox.size() >= kLoaderWriteBatch && !writeOutbox()) return {};
      }
      // The old deadline belonged to messages that are sealed now; a rest that stays behind gets
      // its own below.
      waitUntil.reset();
      shipment = std::move(remainder);
      if (shipment.Length() >= target && shipment.HoldsData()) continue;
      if (flushed && shipment.HoldsData()) continue;
      if (shipment.HoldsData()) waitUntil = cc::Clock::now() + kLoadingMaxWaitDuration;
      break;
    }
    // A shipment the timer or a flush sent leaves at once.
    if (send && !writeOutbox()) return {};
    if (flushed) {
      // Signalled only after the outbox is written: Stop sinks the ship as soon as it wakes, and
      // bytes still waiting here would be lost.
      flushed->Close();
      flushed.reset();
    }
  }
}

}  // namespace privnet::docks
