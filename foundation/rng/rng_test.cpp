/*
 * Tests the source inside a real module framework and the feeder's worker on its own. Rig builds a
 * Source with a fake clock and, if wanted, a fake system source, so that limits on bytes and age
 * can be hit exactly and entropy can be withheld. FeederTest runs the worker loop on its own
 * thread and plays both supplier and reader. NumberFrom is fed chosen candidates to check its
 * rejection limit. Tests that depend on other threads wait for a state or a log line instead of
 * assuming an order.
 */
#include "foundation/rng/rng.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/modules/testutil_test.hpp"

namespace foundation::rng {

// Feeder names this struct as a friend, so it must sit in foundation::rng itself; inside the
// unnamed namespace below it would be another type without access.
struct FeederTestAccess {
  static Error Run(Feeder& f, const concurrency::Context& ctx,
                   const concurrency::Channel<std::vector<uint8_t>>& out) {
    return f.run(ctx, out);
  }
  static Error Supply(Feeder& f, const concurrency::Context& ctx, std::vector<uint8_t> data,
                      int64_t entropy) {
    return f.supply(ctx, {std::move(data), entropy});
  }
  static bool NeedsEntropy(Feeder& f) { return f.needsEntropy_.load(); }
};

namespace {

using namespace std::chrono_literals;
using modules::testing::Eventually;
using modules::testing::Host;

// A clock that moves only when told to.
struct FakeClock {
  TimePoint base = concurrency::Clock::now();
  std::atomic<int64_t> offsetNs{0};
  TimePoint Now() const { return base + std::chrono::nanoseconds(offsetNs.load()); }
  // The offset counts from base, not from the last call: Set(5s) followed by Set(1s) moves the
  // clock back.
  void Set(Duration sinceBase) {
    offsetNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceBase).count());
  }
};

struct Rig {
  Host host;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Source* src = nullptr;

  // Without an argument osRead stays empty and the source reads the real system entropy.
  explicit Rig(std::function<Result<size_t>(std::span<uint8_t>)> osRead = nullptr) {
    Source::Options opts;
    // The lambda shares ownership of the clock because the source is never deleted and so outlives
    // the rig.
    opts.now = [c = clock] { return c->Now(); };
    opts.osRead = std::move(osRead);
    // Shortens the wait of a read that finds no batch, which would be 1 s by default.
    opts.timing.reseedWait = 200ms;
    // Sources live as long as their framework: for the whole process.
    src = new Source(std::move(opts));
    src->Register(*host.fw);
  }
  void Start() { ASSERT_FALSE(host.fw->Start()); }
  ~Rig() { (void)host.fw->Shutdown(); }
};

// Drops the bytes and keeps only the count or the error.
Result<size_t> readN(Source& s, size_t n) {
  std::vector<uint8_t> b(n);
  return s.Read(b);
}

TEST(Rng, NotReadyBeforeStart) {
  Rig rig;
  // The fill pattern shows that a failed read leaves the buffer untouched.
  std::vector<uint8_t> b(16, 0xAA);
  auto r = rig.src->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrNotReady()));
  EXPECT_EQ(r.error().Message(), "RNG is not ready yet");
  EXPECT_EQ(b, std::vector<uint8_t>(16, 0xAA));
  EXPECT_EQ(rig.src->Bytes(4).error().Message(), "RNG is not ready yet");
  EXPECT_EQ(rig.src->Number(10).error().Message(), "RNG is not ready yet");
}

TEST(Rng, ReseedsOnlyAfterMoreThanOneMiB) {
  Rig rig;
  rig.Start();
  ASSERT_EQ(*readN(*rig.src, 600000), 600000u);
  // 600000 + 448576 is exactly 1048576, the largest count that does not yet trigger a reseed.
  ASSERT_EQ(*readN(*rig.src, 448576), 448576u);
  EXPECT_EQ(rig.src->BytesReadForTesting(), 1048576);
  // Exactly 1 MiB: no reseed yet.
  ASSERT_TRUE(readN(*rig.src, 10));
  // The limit is checked before a read is counted, so this one passed at 1048576 and left the
  // count 10 above it.
  EXPECT_EQ(rig.src->BytesReadForTesting(), 1048586);
  // Beyond: the read reseeds first (the os feeder has a batch waiting).
  rig.clock->Set(5s);
  ASSERT_TRUE(readN(*rig.src, 7));
  // The count was set to 0 by the reseed and then grew by this read's 7 bytes. At 5 s the age
  // limit plays no part.
  EXPECT_EQ(rig.src->BytesReadForTesting(), 7);
  EXPECT_EQ(rig.src->LastFeedForTesting(), rig.clock->Now());
}

TEST(Rng, ReseedsByAge) {
  Rig rig;
  rig.Start();
  TimePoint first = rig.src->LastFeedForTesting();
  ASSERT_TRUE(readN(*rig.src, 100));
  // Cut to whole seconds this is 600, which is not more than 600; 601 s below is the first whole
  // second that triggers.
  rig.clock->Set(600900ms);
  ASSERT_TRUE(readN(*rig.src, 100));
  EXPECT_EQ(rig.src->BytesReadForTesting(), 200) << "600.9 s is not more than 600 whole seconds";
  EXPECT_EQ(rig.src->LastFeedForTesting(), first);
  rig.clock->Set(601s);
  ASSERT_TRUE(readN(*rig.src, 100));
  EXPECT_EQ(rig.src->BytesReadForTesting(), 100);
  EXPECT_EQ(rig.src->LastFeedForTesting(), rig.clock->Now());
}

TEST(Rng, FailsWithoutNewEntropy) {
  // The operating system's source returns short reads: no feeder completes
  // a batch (the tick feeder needs about a minute for one).
  Rig rig([](std::span<uint8_t> b) -> Result<size_t> {
    // The buffer is filled but only 5 bytes are reported, and the reported count is what osEntropy
    // judges.
    std::fill(b.begin(), b.end(), 1);
    return 5;
  });
  rig.Start();
  ASSERT_TRUE(readN(*rig.src, 600000));
  // Checked at 600000 bytes, so it still passes and brings the count to 1200000; the next read is
  // the first that needs a batch.
  ASSERT_TRUE(readN(*rig.src, 600000));
  std::vector<uint8_t> b(32, 0xAA);
  auto start = concurrency::Clock::now();
  auto r = rig.src->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to get new entropy");
  // The read must have waited the full reseedWait before giving up.
  EXPECT_GE(concurrency::Clock::now() - start, 200ms);
  EXPECT_EQ(b, std::vector<uint8_t>(32, 0xAA));
  EXPECT_EQ(rig.src->BytesReadForTesting(), 1200000) << "nothing handed out";
  // The next read tries again.
  EXPECT_FALSE(readN(*rig.src, 1).has_value());

  EXPECT_TRUE(rig.host.logs->WaitFor(
      "rng: worker initial rng feed failed: could not read enough entropy from os: got only 5 "
      "bytes instead of 32"));
  EXPECT_TRUE(rig.host.logs->WaitFor(
      "rng: service-worker os rng feeder failed (1): could not read enough entropy from os: got "
      "only 5 bytes instead of 32"));
}

TEST(Rng, OsErrorsAreWrapped) {
  Rig rig([](std::span<uint8_t>) -> Result<size_t> {
    return errors::Unexpected(errors::New("no entropy device"));
  });
  rig.Start();
  EXPECT_TRUE(rig.host.logs->WaitFor(
      "rng: worker initial rng feed failed: could not read entropy from os: no entropy device"));
  // The generator seeded itself at creation, so reads are served.
  EXPECT_TRUE(readN(*rig.src, 16));
}

TEST(Rng, NumberWithFakeBytes) {
  // Lays a candidate out low byte first, the order in which NumberFrom puts it together again.
  auto le = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  const uint64_t top = UINT64_MAX;
  // Each case lists the candidates in drawing order; reads is how many must be used, so a rejected
  // one shows as an extra read. For max = 2 the limit is 2^64 - 1 itself, as that is a multiple of
  // 3: top is rejected and top - 1 gives 2.
  struct Case {
    const char* name;
    uint64_t max;
    std::vector<uint64_t> candidates;
    uint64_t want;
    size_t reads;
  } cases[] = {
      {"zero reads nothing", 0, {}, 0, 0},
      {"one: even candidate", 1, {42}, 0, 1},
      {"one: odd candidate", 1, {43}, 1, 1},
      {"one: top is at the limit", 1, {top, 43}, 1, 2},
      {"one: below the limit", 1, {top - 2}, 1, 1},
      {"three: top rejected", 2, {top, top - 1}, 2, 2},
      {"65535: top rejected", 65535, {top, 65535}, 65535, 2},
      {"65535: limit rejected", 65535, {top - 65535, top - 65536}, 65535, 2},
      {"65535: below limit", 65535, {top - 65537}, 65534, 1},
      {"large max: rejection", (uint64_t{1} << 63), {(uint64_t{1} << 63) + 1, 5}, 5, 2},
      {"large max: largest accepted",
       (uint64_t{1} << 63),
       {uint64_t{1} << 63},
       uint64_t{1} << 63,
       1},
      {"full range", top, {top}, top, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<uint64_t> left(c.candidates.begin(), c.candidates.end());
    size_t reads = 0;
    auto r = detail::NumberFrom(c.max, [&](size_t n) -> Result<std::vector<uint8_t>> {
      EXPECT_EQ(n, 8u);
      ++reads;
      // Ends the draw with an error if too many candidates are rejected, where repeating one could
      // loop forever.
      if (left.empty()) return errors::Unexpected(errors::New("out of candidates"));
      uint64_t v = left.front();
      left.pop_front();
      return le(v);
    });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(reads, c.reads);
  }
  // An error from the byte source must come through unchanged instead of causing another draw.
  auto failing = detail::NumberFrom(7, [](size_t) -> Result<std::vector<uint8_t>> {
    return errors::Unexpected(errors::New("RNG is not ready yet"));
  });
  EXPECT_EQ(failing.error().Message(), "RNG is not ready yet");
}

TEST(Rng, NumbersFromTheRunningSource) {
  Rig rig;
  rig.Start();
  int ones = 0;
  for (int i = 0; i < 4000; ++i) {
    auto r = rig.src->Number(1);
    ASSERT_TRUE(r.has_value());
    ASSERT_LE(*r, 1u);
    ones += static_cast<int>(*r);
  }
  // Equal chances: far outside this band happens with probability ~1e-15.
  EXPECT_GT(ones, 1600);
  EXPECT_LT(ones, 2400);
  // Both start at the opposite end, so the first draw sets both. A draw takes 8 bytes, so a run
  // well beyond 131072 draws also crosses the 1 MiB limit and reseeds on the way.
  uint64_t lo = UINT64_MAX, hi = 0;
  // Missing an end in n draws has chance ~2*exp(-n/65536): 2M draws make it ~1e-13.
  for (int i = 0; i < 2000000 && (lo != 0 || hi != 65535); ++i) {
    uint64_t v = *rig.src->Number(65535);
    ASSERT_LE(v, 65535u);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 65535u);
}

TEST(Rng, StopEndsFeedersAndWorkers) {
  Rig rig;
  rig.Start();
  // Three service workers, a feeder for each of two of them, and this one.
  auto f = rig.src->NewFeeder();
  // Waits because the os and tick feeders create their own feeders on their worker threads, some
  // time after Start returns.
  ASSERT_TRUE(Eventually([&] { return rig.src->Module()->workerCount() == 6; }));
  ASSERT_FALSE(rig.host.fw->Shutdown());
  EXPECT_EQ(rig.src->Module()->workerCount(), 0);
  EXPECT_FALSE(rig.host.logs->Has("timed out while waiting"));
  // Stopping counts as a normal end: the feeder loops return no error when their context ends.
  EXPECT_FALSE(rig.host.logs->Has("failed"));
}

class FeederTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = concurrency::WithCancel(concurrency::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // The thread gets its own handles and shared pointers rather than the fixture's this, and
    // hands the loop's result back through result_.
    concurrency::Spawn([f = feeder_, ctx = ctx_, out = out_, done = done_, result = result_] {
      *result = FeederTestAccess::Run(*f, ctx, out);
      // Closed only after the result is stored, so a test that has waited for done_ can read
      // result_ without a race.
      done.Close();
    });
  }
  // Cancels and then waits, so no worker runs on into the next test, whatever state this one left
  // it in.
  void TearDown() override {
    cancel_();
    done_.Wait();
  }
  // Blocks until the worker takes the item, so on return the item is already with the worker.
  Error supply(std::vector<uint8_t> data, int64_t entropy) {
    return FeederTestAccess::Supply(*feeder_, ctx_, std::move(data), entropy);
  }
  // Empty when no batch arrives in time, which is how tests show that none is ready.
  std::optional<std::vector<uint8_t>> batch(Duration wait = 5s) {
    return out_.ReceiveFor(wait).item;
  }

  std::shared_ptr<Feeder> feeder_ = std::make_shared<Feeder>();
  concurrency::Channel<std::vector<uint8_t>> out_{0};
  concurrency::Context ctx_;
  concurrency::CancelFunc cancel_;
  concurrency::Signal done_;
  std::shared_ptr<Error> result_ = std::make_shared<Error>();
};

TEST_F(FeederTest, BatchesOfAtLeast256Bits) {
  ASSERT_FALSE(supply({1, 2}, 256));
  EXPECT_EQ(batch(), (std::vector<uint8_t>{1, 2})) << "one item of 256 bits is a batch alone";

  ASSERT_FALSE(supply({3}, 100));
  ASSERT_FALSE(supply({4, 5}, 100));
  EXPECT_FALSE(batch(30ms)) << "200 bits are not enough";
  // 100 + 100 + 56 is exactly 256, so this item completes the batch, and the data keeps its order
  // of arrival.
  ASSERT_FALSE(supply({6}, 56));
  EXPECT_EQ(batch(), (std::vector<uint8_t>{3, 4, 5, 6}));
}

TEST_F(FeederTest, DropsDataWhileHandingOver) {
  ASSERT_FALSE(supply({1}, 300));
  // A cleared flag means the batch is complete and the worker has stopped collecting; it stays so
  // until the batch is read below.
  ASSERT_TRUE(Eventually([&] { return !FeederTestAccess::NeedsEntropy(*feeder_); }));
  auto start = concurrency::Clock::now();
  feeder_->SupplyEntropyIfNeeded(std::vector<uint8_t>{9, 9}, 256);
  EXPECT_LT(concurrency::Clock::now() - start, 1s);
  EXPECT_EQ(batch(), (std::vector<uint8_t>{1}));
  // Blocks until the worker collects again, which it does once the first batch has been taken.
  ASSERT_FALSE(supply({2}, 256));
  EXPECT_EQ(batch(), (std::vector<uint8_t>{2})) << "the dropped data is not in the next batch";
}

TEST_F(FeederTest, SupplyIfNeededWhileCollecting) {
  // Offers succeed only while the worker waits for an item; retry until one does.
  ASSERT_TRUE(Eventually([&] {
    feeder_->SupplyEntropyIfNeeded(std::vector<uint8_t>{7}, 256);
    // One item of 256 bits completes a batch and clears the flag, so a cleared flag proves that an
    // offer was taken. Later offers are then dropped, which leaves a single 7.
    return !FeederTestAccess::NeedsEntropy(*feeder_);
  }));
  EXPECT_EQ(batch(), (std::vector<uint8_t>{7}));
}

TEST_F(FeederTest, CloseEndsTheWorker) {
  feeder_->CloseFeeder();
  ASSERT_TRUE(done_.WaitFor(5s));
  EXPECT_FALSE(*result_);
  // The worker clears the flag on its way out, so later offers return at once.
  EXPECT_FALSE(FeederTestAccess::NeedsEntropy(*feeder_));
  feeder_->SupplyEntropyIfNeeded(std::vector<uint8_t>{1}, 256);  // no effect, no block
}

TEST_F(FeederTest, CloseWhileHandingOver) {
  ASSERT_FALSE(supply({1}, 256));
  ASSERT_TRUE(Eventually([&] { return !FeederTestAccess::NeedsEntropy(*feeder_); }));
  // Nobody reads the batch, so the worker sits in its hand-over, where closing input_ alone would
  // not wake it; closed_ does.
  feeder_->CloseFeeder();
  ASSERT_TRUE(done_.WaitFor(5s));
  EXPECT_FALSE(*result_);
}

TEST_F(FeederTest, ContextEndEndsTheWorker) {
  // Here neither the feeder nor its input is closed, so the context alone has to end the worker,
  // and again without an error.
  cancel_();
  ASSERT_TRUE(done_.WaitFor(5s));
  EXPECT_FALSE(*result_);
}

}  // namespace
}  // namespace foundation::rng
