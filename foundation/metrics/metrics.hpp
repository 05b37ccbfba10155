// Metrics: counters, fetching counters, gauges and histograms in one
// process-wide registry, exported in the Prometheus text format.
//
// Every metric has an identifier ("host/mem/total"), whose series name
// replaces "/" with "_" (host_mem_total), optional labels completed with the
// global labels, and options saying who may see it. The labeled identifier is
// the series name followed by the labels sorted as texts:
//   host_mem_total{a="1",instance="gw1"}
// The registry is kept sorted by labeled identifier in byte order; metrics are
// never removed.
//
// Lines written per kind (each ends with "\n"):
//   counter, fetching counter:  <labeled id> <decimal integer>
//   gauge:                      <labeled id> <number>
//   histogram, per non-empty bucket from low to high, then sum and count:
//     <name>_bucket{<labels>,vmrange="<lo>...<hi>"} <count>
//     <name>_sum<{labels}> <number>
//     <name>_count<{labels}> <total count>
// <number> is a decimal integer for integral values, otherwise the shortest
// text that reads back, in exponent form ("1e-05", "1.2345675e+06") when the
// decimal exponent is below -4 or at least 6.
//
// Hot paths: Counter updates are single atomic operations; Histogram updates
// are two atomic operations (bucket count and sum) without a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace foundation::metrics {

using Labels = std::map<std::string, std::string>;

// Permission levels of the API (same numbers) and option expertise levels.
inline constexpr int8_t PermitAnyone = 1;
inline constexpr int8_t PermitUser = 2;
inline constexpr int8_t PermitAdmin = 3;
inline constexpr int8_t PermitSelf = 4;
inline constexpr uint8_t ExpertiseLevelUser = 0;
inline constexpr uint8_t ExpertiseLevelExpert = 1;
inline constexpr uint8_t ExpertiseLevelDeveloper = 2;

// The pattern that series names and label names must match.
inline constexpr std::string_view kPrometheusFormat = "^[a-zA-Z_][a-zA-Z0-9_]*$";

struct Options {
  std::string Name;
  double AlertLimit = 0;      // carried in the metric list only
  double AlertTimeframe = 0;  // carried in the metric list only
  int8_t Permission = 0;      // below PermitAnyone becomes PermitUser
  uint8_t ExpertiseLevel = 0;
  bool Persist = false;  // counters only
};

// "can only be changed before first metric is registered"
const Error& ErrAlreadyStarted();
// "metric already registered"
const Error& ErrAlreadyRegistered();
// "invalid options"
const Error& ErrInvalidOptions();
// "already initialized"
const Error& ErrAlreadyInitialized();

namespace detail {
struct RegisterHook;
}

class Metric {
 public:
  virtual ~Metric() = default;
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& LabeledID() const { return labeledId_; }
  const Options& Opts() const { return opts_; }
  // Own labels completed with the global labels.
  const Labels& GetLabels() const { return labels_; }
  // Appends the metric's lines to out. Calls the value or fetch function of
  // gauges and fetching counters.
  virtual void WritePrometheus(std::string& out) const = 0;

 protected:
  Metric() = default;

  // Validates, completes and stores identifier, labels and options (steps
  // shared by every constructor, before the kind's own metric exists).
  Error init(std::string_view id, Labels labels, const Options* opts);
  // The series name (no labels) and the labels' text inside the braces.
  const std::string& seriesName() const { return seriesName_; }
  const std::string& labelText() const { return labelText_; }

  // Adds m to the registry; ErrAlreadyRegistered on a duplicate.
  static Error registerMetric(const std::shared_ptr<Metric>& m);

 private:
  friend struct detail::RegisterHook;
  std::string id_, labeledId_, seriesName_, labelText_;
  Labels labels_;
  Options opts_;
};

class Counter final : public Metric {
 public:
  void Inc() { v_.fetch_add(1, std::memory_order_relaxed); }
  void Dec() { v_.fetch_sub(1, std::memory_order_relaxed); }
  void Add(int64_t n) { v_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed); }
  void Set(uint64_t n) { v_.store(n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }
  void WritePrometheus(std::string& out) const override;

 private:
  friend Result<std::shared_ptr<Counter>> NewCounter(std::string_view, Labels, const Options*);
  Counter() = default;
  std::atomic<uint64_t> v_{0};
};

class FetchingCounter final : public Metric {
 public:
  // Fetches the value, stores it and writes it like a counter.
  void WritePrometheus(std::string& out) const override;

 private:
  friend Result<std::shared_ptr<FetchingCounter>> NewFetchingCounter(std::string_view, Labels,
                                                                     std::function<uint64_t()>,
                                                                     const Options*);
  FetchingCounter() = default;
  std::function<uint64_t()> fetch_;
  mutable std::atomic<uint64_t> v_{0};
};

class Gauge final : public Metric {
 public:
  double Get() const { return fn_(); }
  void WritePrometheus(std::string& out) const override;

 private:
  friend Result<std::shared_ptr<Gauge>> NewGauge(std::string_view, Labels, std::function<double()>,
                                                 const Options*);
  Gauge() = default;
  std::function<double()> fn_;
};

class Histogram final : public Metric {
 public:
  // Decades 1e-9 .. 1e18, 18 buckets each, plus one bucket below and one above.
  static constexpr int kBucketsPerDecade = 18;
  static constexpr int kMinExponent = -9;
  static constexpr int kMaxExponent = 18;
  static constexpr int kRegularBuckets = (kMaxExponent - kMinExponent) * kBucketsPerDecade;
  static constexpr int kBuckets = kRegularBuckets + 2;

  // Records v; negative values and NaN are ignored.
  void Update(double v);
  // Records the seconds elapsed since start.
  void UpdateDuration(std::chrono::steady_clock::time_point start);
  void Reset();
  // Calls fn with the range text ("1.000e+00...1.136e+00") and count of every
  // non-empty bucket, lowest first.
  void VisitNonZeroBuckets(const std::function<void(const std::string&, uint64_t)>& fn) const;
  void WritePrometheus(std::string& out) const override;

  // The bucket index v falls into (0 is the bucket below 1e-9, kBuckets-1 the
  // one at 1e18 and above). REQUIRES: v >= 0.
  static int BucketIndex(double v);
  // The range text of bucket i.
  static const std::string& BucketRange(int i);

 private:
  friend Result<std::shared_ptr<Histogram>> NewHistogram(std::string_view, Labels, const Options*);
  Histogram() = default;
  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
  std::atomic<uint64_t> sumBits_{0};  // bits of a double
};

// Constructors: create and register a metric. labels and opts may be empty;
// absent options count as all zero.
Result<std::shared_ptr<Counter>> NewCounter(std::string_view id, Labels labels = {},
                                            const Options* opts = nullptr);
Result<std::shared_ptr<FetchingCounter>> NewFetchingCounter(std::string_view id, Labels labels,
                                                            std::function<uint64_t()> fetch,
                                                            const Options* opts = nullptr);
Result<std::shared_ptr<Gauge>> NewGauge(std::string_view id, Labels labels,
                                        std::function<double()> fn, const Options* opts = nullptr);
Result<std::shared_ptr<Histogram>> NewHistogram(std::string_view id, Labels labels = {},
                                                const Options* opts = nullptr);

// Adds a label to every metric created afterwards; ErrAlreadyStarted once the
// first labeled identifier was built.
Error AddGlobalLabel(std::string_view name, std::string_view value);
// The global labels as they stand.
Labels GlobalLabels();

// All registered metrics in registry order.
std::vector<std::shared_ptr<Metric>> Registered();

// Writes every metric that permission and level may see, in registry order.
// Value and fetch functions run without the registry lock.
void WriteMetrics(std::string& out, int8_t permission, uint8_t level);

// The JSON array of all registered metrics with their metadata.
std::string ExportMetricsJSON();

// Number text of gauge values and histogram sums.
void AppendNumber(std::string& out, double v);

namespace detail {
// Empties registry and global labels and forgets the first registration.
// Metrics held elsewhere stay usable.
void ResetForTesting();
}  // namespace detail

}  // namespace foundation::metrics
