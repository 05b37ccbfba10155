// The random source: cryptographically strong bytes from a Fortuna generator
// that is reseeded from entropy feeders (the operating system's random
// source, the timing of a 29 ms ticker, and feeders of other components).
//
// A read reseeds first when more than 1 MiB was handed out or the last seed
// is more than 600 whole seconds old, taking one batch of at least 256
// claimed bits from a feeder (waiting up to 1 s; "failed to get new
// entropy" otherwise). Every 50 minutes all waiting batches are mixed in.
// The source is the module "rng"; before it has started every read fails
// with "RNG is not ready yet".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/container/container.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/rng/fortuna.hpp"

namespace foundation::rng {

using concurrency::Duration;
using concurrency::TimePoint;

inline constexpr int64_t minFeedEntropy = 256;
inline constexpr int64_t reseedAfterSeconds = 600;
inline constexpr int64_t reseedAfterBytes = 1048576;

// "RNG is not ready yet", "failed to get new entropy"
const Error& ErrNotReady();
const Error& ErrNoEntropy();

// Durations the source works with; tests shorten them.
struct Timing {
  Duration reseedWait = std::chrono::seconds(1);
  Duration tickInterval = std::chrono::milliseconds(29);
  Duration fullFeedInterval = std::chrono::seconds(3000);
};

class Source;

// Feeder collects entropy items into batches of at least 256 claimed bits
// and hands each batch to the source. Its worker is the service worker
// "feeder" of the module "rng".
class Feeder {
 public:
  // Offers the data while the feeder collects and its worker is ready to
  // take it; otherwise the data is dropped. Never blocks.
  void SupplyEntropyIfNeeded(std::span<const uint8_t> data, int64_t entropy);
  // Ends the feeder; its worker ends without error.
  void CloseFeeder();

 private:
  friend class Source;
  friend struct FeederTestAccess;
  struct entropyData {
    std::vector<uint8_t> data;
    int64_t entropy = 0;
  };
  // Hands one item over, waiting until the worker takes it (or ctx ends).
  Error supply(const concurrency::Context& ctx, entropyData item);
  Error run(const concurrency::Context& ctx, const concurrency::Channel<std::vector<uint8_t>>& out);

  concurrency::Channel<entropyData> input_{0};
  concurrency::Signal closed_;
  int64_t entropy_ = 0;  // owned by the worker
  std::atomic<bool> needsEntropy_{true};
  container::Container buffer_;  // owned by the worker
};

class Source {
 public:
  struct Options {
    // The clock of the reseed age; steady clock when empty.
    std::function<TimePoint()> now;
    // The operating system's random source used by the feeders; the real
    // one when empty.
    std::function<Result<size_t>(std::span<uint8_t>)> osRead;
    Timing timing;
    std::string cipher = "aes";
  };
  explicit Source(Options opts);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Registers the module "rng" (start function only, no dependencies).
  modules::Module* Register(modules::Framework& fw);
  modules::Module* Module() const { return module_; }

  // Fills b; returns its length. An error leaves b untouched.
  Result<size_t> Read(std::span<uint8_t> b);
  Result<std::vector<uint8_t>> Bytes(size_t n);
  // A uniformly distributed number from 0 to max inclusive.
  Result<uint64_t> Number(uint64_t max);
  // A new feeder, already collecting, served by its own service worker.
  std::shared_ptr<Feeder> NewFeeder();

  // For tests: bytes handed out since the last reseed by a read, and the
  // time of that reseed.
  int64_t BytesReadForTesting();
  TimePoint LastFeedForTesting();

 private:
  Error start();
  Error checkEntropyLocked();
  Error osEntropy(std::span<uint8_t> buf);
  Error osFeeder(const concurrency::Context& ctx);
  Error tickFeeder(const concurrency::Context& ctx);
  Error fullFeeder(const concurrency::Context& ctx);

  const Options opts_;
  modules::Module* module_ = nullptr;

  std::mutex mu_;                   // rngLock
  std::unique_ptr<Generator> gen_;  // guarded by mu_
  bool ready_ = false;              // guarded by mu_
  int64_t bytesRead_ = 0;           // guarded by mu_
  TimePoint lastFeed_;              // guarded by mu_
  // Batches of entropy from all feeders; a batch changes hands only when a
  // reader takes it.
  concurrency::Channel<std::vector<uint8_t>> feeder_{0};
};

// The process-wide source, registered as the module "rng" by InitComponent.
Source& Default();
// Registers the module "rng" with the process-wide framework; idempotent.
void InitComponent();

Result<size_t> Read(std::span<uint8_t> b);
Result<std::vector<uint8_t>> Bytes(size_t n);
Result<uint64_t> Number(uint64_t max);
std::shared_ptr<Feeder> NewFeeder();

// A byte reader whose read operation is Read.
struct RandomReader {
  Result<size_t> Read(std::span<uint8_t> b) const { return rng::Read(b); }
};
inline constexpr RandomReader Reader{};

namespace detail {
// Number over any source of bytes (tests use a fake one).
Result<uint64_t> NumberFrom(uint64_t max,
                            const std::function<Result<std::vector<uint8_t>>(size_t)>& bytes);
}  // namespace detail

}  // namespace foundation::rng
