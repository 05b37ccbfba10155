// Package state shared by the registry, the exporters and persistence.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/metrics/metrics.hpp"

namespace foundation::metrics::detail {

struct RegistryState {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<Metric>> registry;  // guarded by mu; sorted by labeled id
  Labels globalLabels;                            // guarded by mu
  bool firstMetricRegistered = false;             // guarded by mu
};

RegistryState& State();

// Whether s matches kPrometheusFormat.
bool MatchesPrometheusFormat(std::string_view s);
// Appends name="value" with the value quoted like %q.
void AppendLabel(std::string& out, std::string_view name, std::string_view value);

// Registers m and restores a persistent counter's stored value.
struct RegisterHook {
  static Error Register(const std::shared_ptr<Metric>& m);
};

// Sets a persistent counter to its stored value when stored values were
// loaded; does nothing otherwise.
void RestorePersistedCounter(Counter& c);

}  // namespace foundation::metrics::detail
