/*
 * Implements a histogram with logarithmic buckets that many threads can update without a lock.
 * Update() finds the bucket from the logarithm of the value and counts it there, then adds the
 * value to a sum kept as the bits of a double. Export writes the buckets that are not empty with
 * their range as a label, followed by sum and count.
 */
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "foundation/metrics/metrics.hpp"

namespace foundation::metrics {

namespace {

// Built once and never freed, so the references BucketRange() returns stay valid. Entry 0 is the
// range below the first bound and the last one is open upwards; regular bucket j sits at j + 1,
// matching BucketIndex().
const std::array<std::string, Histogram::kBuckets>& rangeTable() {
  static const auto* table = [] {
    auto* t = new std::array<std::string, Histogram::kBuckets>();
    auto bound = [](int j) {
      int decade = Histogram::kMinExponent + j / Histogram::kBucketsPerDecade;
      int step = j % Histogram::kBucketsPerDecade;
      double v = std::pow(10.0, decade) *
                 std::pow(10.0, static_cast<double>(step) / Histogram::kBucketsPerDecade);
      return fmt::format("{:.3e}", v);
    };
    (*t)[0] = "0..." + bound(0);
    for (int j = 0; j < Histogram::kRegularBuckets; ++j) {
      (*t)[j + 1] = bound(j) + "..." + bound(j + 1);
    }
    (*t)[Histogram::kBuckets - 1] = bound(Histogram::kRegularBuckets) + "...+Inf";
    return t;
  }();
  return *table;
}

}  // namespace

// v must not be NaN: it would pass both comparisons and reach the integer conversion. Update()
// filters it out.
int Histogram::BucketIndex(double v) {
  static constexpr double kLow = 1e-9;
  static constexpr double kHigh = 1e18;
  if (v < kLow) return 0;
  if (v >= kHigh) return kBuckets - 1;
  // v = 1 gives p = -kMinExponent * kBucketsPerDecade, a whole number, so it is counted in the
  // bucket that ends at 1.
  double p = kBucketsPerDecade * (std::log10(v) - kMinExponent);
  int idx = static_cast<int>(p);
  // A value on a bound belongs to the bucket below it.
  if (p == std::floor(p) && p > 0) --idx;
  if (idx < 0) idx = 0;
  // Rounding in log10 just below the top bound could point past the last regular bucket.
  if (idx >= kRegularBuckets) idx = kRegularBuckets - 1;
  return idx + 1;
}

const std::string& Histogram::BucketRange(int i) { return rangeTable()[i]; }

void Histogram::Update(double v) {
  if (std::isnan(v) || v < 0) return;
  buckets_[BucketIndex(v)].fetch_add(1, std::memory_order_relaxed);
  // When another thread changes the sum in between, the exchange fails and loads the new bits into
  // old, so the addition is repeated on the current value.
  uint64_t old = sumBits_.load(std::memory_order_relaxed);
  while (!sumBits_.compare_exchange_weak(
      old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v), std::memory_order_relaxed)) {
  }
}

void Histogram::UpdateDuration(std::chrono::steady_clock::time_point start) {
  Update(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void Histogram::Reset() {
  for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
  // All bits zero is the double 0.0.
  sumBits_.store(0, std::memory_order_relaxed);
}

void Histogram::VisitNonZeroBuckets(
    const std::function<void(const std::string&, uint64_t)>& fn) const {
  for (int i = 0; i < kBuckets; ++i) {
    uint64_t n = buckets_[i].load(std::memory_order_relaxed);
    if (n != 0) fn(BucketRange(i), n);
  }
}

// The count is the total of the buckets just read, so it agrees with the written lines even during
// updates; the sum is read later and may already include newer values. Buckets are not cumulative,
// and an empty histogram writes nothing.
void Histogram::WritePrometheus(std::string& out) const {
  uint64_t total = 0;
  const std::string& name = seriesName();
  const std::string& labels = labelText();
  for (int i = 0; i < kBuckets; ++i) {
    uint64_t n = buckets_[i].load(std::memory_order_relaxed);
    if (n == 0) continue;
    total += n;
    out += name;
    out += "_bucket{";
    if (!labels.empty()) {
      out += labels;
      out.push_back(',');
    }
    out += "vmrange=\"";
    out += BucketRange(i);  // digits, '.', 'e', '+', '-' and "Inf": nothing to escape
    fmt::format_to(std::back_inserter(out), "\"}} {}\n", n);
  }
  if (total == 0) return;
  std::string braced = labels.empty() ? std::string() : "{" + labels + "}";
  out += name;
  out += "_sum";
  out += braced;
  out.push_back(' ');
  AppendNumber(out, std::bit_cast<double>(sumBits_.load(std::memory_order_relaxed)));
  out.push_back('\n');
  out += name;
  out += "_count";
  out += braced;
  fmt::format_to(std::back_inserter(out), " {}\n", total);
}

}  // namespace foundation::metrics
