// Built-in metrics: build information, process runtime, host load, memory and
// disk, and log line counts; the host statistics behind them; the flags of
// the metrics module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"
#include "foundation/metrics/metrics.hpp"

namespace foundation::metrics {

// Host statistics; nullopt when the system cannot tell. Each source (load,
// memory, disk) caches its answer for one second.
std::optional<double> LoadAvg1();  // divided by the number of processors
std::optional<double> LoadAvg5();
std::optional<double> LoadAvg15();
std::optional<uint64_t> MemTotal();
std::optional<uint64_t> MemUsed();
std::optional<uint64_t> MemAvailable();
std::optional<double> MemUsedPercent();
// The file system that holds the data root.
std::optional<uint64_t> DiskTotal();
std::optional<uint64_t> DiskUsed();
std::optional<uint64_t> DiskFree();
std::optional<double> DiskUsedPercent();

// Registers the flags "metrics-instance", "metrics-comment" and
// "push-metrics" and the module "metrics"; idempotent.
void InitComponent();

// Flag values (defaults until the command line is parsed).
std::string InstanceFlag();
std::string CommentFlag();
std::string PushFlag();

namespace detail {

// Registers the three flags; idempotent.
void initFlags();

// The default instance label for a host name: the name without "-" when
// that matches the name pattern, else empty.
std::string DefaultInstanceFor(std::string_view hostname);

// Creates "info" (with the comment label), "_runtime", the host gauges and
// the log counters, in that order; the first error ends it.
Error CreateBuiltinMetrics(const std::string& comment);

// The process and runtime statistics lines of "_runtime", without global labels.
std::string RuntimeLines();

// Puts the global labels into every sample line of text; comment lines stay
// as they are, empty lines are dropped.
std::string AddGlobalLabelsToLines(std::string_view text, const Labels& global);

}  // namespace detail

}  // namespace foundation::metrics
