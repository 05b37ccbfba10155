/*
 * Serves random bytes from one Generator and keeps it supplied with fresh entropy. Items go from
 * the os and tick feeders, or from callers of SupplyEntropyIfNeeded, into a Feeder, whose worker
 * joins them into batches and offers these on the channel feeder_. A batch is mixed in either by a
 * read that finds the seed too old or too much used, or by the periodic full feeder. The mutex mu_
 * guards the generator and its counters. Register must come before start and NewFeeder, as both
 * need module_.
 */
#include "foundation/rng/rng.hpp"

#include <chrono>
#include <cstring>
#include <limits>

#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/ticker.hpp"

namespace foundation::rng {

using concurrency::Context;

// One object for the whole process, so callers can recognise the error with errors::Is.
const Error& ErrNotReady() {
  static const Error e = errors::Sentinel("RNG is not ready yet");
  return e;
}

const Error& ErrNoEntropy() {
  static const Error e = errors::Sentinel("failed to get new entropy");
  return e;
}

// ---- Feeder -----------------------------------------------------------------

void Feeder::SupplyEntropyIfNeeded(std::span<const uint8_t> data, int64_t entropy) {
  // Saves copying the data when no batch is being collected. The flag is only a hint: the worker
  // may stop receiving right after this test, and TrySend then drops the item.
  if (!needsEntropy_.load()) return;
  (void)input_.TrySend(entropyData{{data.begin(), data.end()}, entropy});
}

// Two signals are needed because the worker waits in two places: closing input_ ends its Receive,
// and closed_ ends its wait for a reader as well as a blocked supply.
void Feeder::CloseFeeder() {
  closed_.Close();
  input_.Close();
}

Error Feeder::supply(const Context& ctx, entropyData item) {
  auto s = concurrency::Select({concurrency::SendCase(input_, std::move(item)),
                                concurrency::SignalCase(closed_), concurrency::DoneCase(ctx)});
  // Only index 0 without an error means the worker took the item; a closed feeder and an ended
  // context give the same error.
  return s.index == 0 && !s.err ? Error() : errors::New("feeder closed");
}

Error Feeder::run(const Context& ctx, const concurrency::Channel<std::vector<uint8_t>>& out) {
  for (;;) {
    needsEntropy_.store(true);
    // The sum counts what suppliers claim, nothing is measured. Claims of 100, 100 and 56 reach
    // 256 and end the loop.
    while (entropy_ < minFeedEntropy) {
      auto r = input_.Receive(ctx);
      if (!r.item) {
        // Closed or the module stopped: end without error.
        needsEntropy_.store(false);
        return {};
      }
      buffer_.Append(container::Slice(std::move(r.item->data)));
      entropy_ += r.item->entropy;
    }
    // Cleared before the wait below, so that optional offers are turned away while a finished
    // batch has no taker.
    needsEntropy_.store(false);
    std::vector<uint8_t> batch = buffer_.CompileData().ToVector();
    // Wait until a reader takes the batch; a closed feeder stops waiting.
    auto s = concurrency::Select({concurrency::SendCase(out, std::move(batch)),
                                  concurrency::SignalCase(closed_), concurrency::DoneCase(ctx)});
    if (s.index != 0 || s.err) return {};
    // Buffer and sum must be reset together, or the next batch would go out with too few new bits.
    // Surplus is not carried over: after a batch of 300 the count restarts at 0, not 44.
    buffer_ = container::Container();
    entropy_ = 0;
  }
}

// ---- Source -----------------------------------------------------------------

Source::Source(Options opts) : opts_(std::move(opts)) {
  // The seed's age counts from construction; neither start nor the initial feed moves it.
  lastFeed_ = opts_.now ? opts_.now() : concurrency::Clock::now();
}

modules::Module* Source::Register(modules::Framework& fw) {
  module_ = fw.Register(
      "rng", nullptr, [this] { return start(); }, nullptr);
  return module_;
}

Error Source::osEntropy(std::span<uint8_t> buf) {
  auto got = opts_.osRead ? opts_.osRead(buf) : ReadOSEntropy(buf);
  if (!got) return errors::Wrap(got.error(), "could not read entropy from os");
  if (*got < buf.size()) {
    return errors::Errorf("could not read enough entropy from os: got only {} bytes instead of {}",
                          *got, buf.size());
  }
  return {};
}

Error Source::start() {
  // Held until start returns, so the initial feed cannot reseed and readers cannot look at ready_
  // before the setup is done.
  std::lock_guard l(mu_);
  auto gen = Generator::New(opts_.cipher);
  if (!gen) return errors::WithMessage(gen.error(), "failed to initialize rng");
  gen_ = std::move(*gen);

  module_->StartWorker("initial rng feed", [this](const Context&) -> Error {
    uint8_t seed[32];
    // The system is asked before the lock is taken, so a slow source does not hold up readers.
    if (Error err = osEntropy(seed)) return err;
    std::lock_guard l(mu_);
    gen_->Reseed(seed);
    return {};
  });
  // Does not wait for the initial feed: Generator::New has already seeded the generator, so reads
  // work even if that feed fails.
  ready_ = true;
  module_->StartServiceWorker("os rng feeder", Duration::zero(),
                              [this](const Context& ctx) { return osFeeder(ctx); });
  module_->StartServiceWorker("tick rng feeder", Duration::zero(),
                              [this](const Context& ctx) { return tickFeeder(ctx); });
  module_->StartServiceWorker("full feeder", Duration::zero(),
                              [this](const Context& ctx) { return fullFeeder(ctx); });
  return {};
}

Error Source::osFeeder(const Context& ctx) {
  std::shared_ptr<Feeder> f = NewFeeder();
  // Closes the feeder on every way out, so its worker does not outlive this run; a new run makes
  // its own feeder.
  struct Closer {
    Feeder* f;
    ~Closer() { f->CloseFeeder(); }
  } closer{f.get()};
  for (;;) {
    if (ctx.Err()) return {};
    std::vector<uint8_t> data(32);
    if (Error err = osEntropy(data)) return err;
    // An item of 256 bits is a batch by itself. The next supply blocks until that batch is taken,
    // which keeps this loop from spinning.
    if (f->supply(ctx, {std::move(data), 256})) return {};
  }
}

Error Source::tickFeeder(const Context& ctx) {
  std::shared_ptr<Feeder> f = NewFeeder();
  struct Closer {
    Feeder* f;
    ~Closer() { f->CloseFeeder(); }
  } closer{f.get()};
  concurrency::Ticker ticker(opts_.timing.tickInterval);
  struct Stop {
    concurrency::Ticker& t;
    ~Stop() { t.Stop(); }
  } stop{ticker};
  uint64_t value = 0;
  int ticks = 0;
  for (;;) {
    std::optional<TimePoint> tick;
    auto s =
        concurrency::Select({concurrency::RecvCase(ticker.C(), tick), concurrency::DoneCase(ctx)});
    if (s.index != 0) return {};
    // The lowest bit of the wall clock's nanoseconds jitters with the
    // scheduling of this thread.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    value = (value << 1) | (static_cast<uint64_t>(ns) & 1);
    // After 64 ticks every older bit has been shifted out, so value needs no reset. One item takes
    // 64 * 29 ms, about 1.9 s, and claims 8 bits; 32 items, about 59 s, make a batch.
    if (++ticks < 64) continue;
    ticks = 0;
    std::vector<uint8_t> data(8);
    for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
    if (f->supply(ctx, {std::move(data), 8})) return {};
  }
}

Error Source::fullFeeder(const Context& ctx) {
  for (;;) {
    // True means the context ended; a timeout goes on to the feed. bytesRead_ and lastFeed_ stay
    // as they are, so reads keep their own reseed schedule.
    if (ctx.Done().WaitFor(opts_.timing.fullFeedInterval)) return {};
    std::lock_guard l(mu_);
    for (;;) {
      auto r = feeder_.TryReceive();
      if (!r.item) break;
      gen_->Reseed(*r.item);
    }
  }
}

std::shared_ptr<Feeder> Source::NewFeeder() {
  auto f = std::make_shared<Feeder>();
  auto out = feeder_;
  // The worker's lambda shares ownership of the feeder, which therefore stays alive after the
  // caller drops its pointer.
  modules::StartServiceWorker(module_, "feeder", Duration::zero(),
                              [f, out](const Context& ctx) { return f->run(ctx, out); });
  return f;
}

// The caller must hold mu_. It stays held during the wait for a batch, so other readers queue
// behind this one.
Error Source::checkEntropyLocked() {
  if (!ready_) return ErrNotReady();
  TimePoint now = opts_.now ? opts_.now() : concurrency::Clock::now();
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - lastFeed_).count();
  // Both limits are exclusive and age is cut to whole seconds: 1048576 bytes or 600.9 s still
  // pass. The counters change only after a reseed, so a failed read is followed by a new attempt.
  if (bytesRead_ > reseedAfterBytes || age > reseedAfterSeconds) {
    auto r = feeder_.ReceiveFor(opts_.timing.reseedWait);
    if (!r.item) return ErrNoEntropy();
    gen_->Reseed(*r.item);
    bytesRead_ = 0;
    lastFeed_ = opts_.now ? opts_.now() : concurrency::Clock::now();
  }
  return {};
}

Result<size_t> Source::Read(std::span<uint8_t> b) {
  std::lock_guard l(mu_);
  if (Error err = checkEntropyLocked()) return errors::Unexpected(err);
  gen_->Read(b);
  bytesRead_ += static_cast<int64_t>(b.size());
  return b.size();
}

Result<std::vector<uint8_t>> Source::Bytes(size_t n) {
  std::vector<uint8_t> out(n);
  auto r = Read(out);
  if (!r) return errors::Unexpected(r.error());
  return out;
}

Result<uint64_t> Source::Number(uint64_t max) {
  return detail::NumberFrom(max, [this](size_t n) { return Bytes(n); });
}

int64_t Source::BytesReadForTesting() {
  std::lock_guard l(mu_);
  return bytesRead_;
}

TimePoint Source::LastFeedForTesting() {
  std::lock_guard l(mu_);
  return lastFeed_;
}

namespace detail {

Result<uint64_t> NumberFrom(uint64_t max,
                            const std::function<Result<std::vector<uint8_t>>(size_t)>& bytes) {
  if (max == 0) return 0;
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  // Candidates at or above the largest multiple of max+1 would favour the
  // small results; they are drawn again.
  const uint64_t limit = max == kTop ? kTop : kTop / (max + 1) * (max + 1);
  for (;;) {
    auto b = bytes(8);
    if (!b) return errors::Unexpected(b.error());
    if (b->size() < 8) return errors::Unexpected(errors::New("rng: short read"));
    uint64_t candidate = 0;
    // Little-endian: byte 7 ends up highest.
    for (int i = 7; i >= 0; --i) candidate = (candidate << 8) | (*b)[i];
    if (max == kTop) return candidate;
    if (candidate >= limit) continue;
    return candidate % (max + 1);
  }
}

}  // namespace detail

// ---- Process-wide source ----------------------------------------------------

Source& Default() {
  // Never deleted, so workers still running at process exit do not lose it.
  static Source* s = new Source(Source::Options{});
  return *s;
}

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    modules::InitComponent();
    Default().Register(modules::Default());
  });
}

Result<size_t> Read(std::span<uint8_t> b) { return Default().Read(b); }
Result<std::vector<uint8_t>> Bytes(size_t n) { return Default().Bytes(n); }
Result<uint64_t> Number(uint64_t max) { return Default().Number(max); }
// Needs InitComponent first, as module_ is null until then.
std::shared_ptr<Feeder> NewFeeder() { return Default().NewFeeder(); }

}  // namespace foundation::rng
