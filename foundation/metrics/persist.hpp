// Persistent counters: the values of counters created with Persist are kept
// in one record and restored at the next start.
//
// Record body (JSON): {"Start":"<RFC 3339 with up to nine fractional
// digits>","Counters":{"<labeled identifier>":<value>,...}}
#pragma once

#include <map>
#include <memory>
#include <string>

#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/utils/rfc3339.hpp"

namespace foundation::metrics {

// A date-time that is written as RFC 3339 text.
struct DateTime {
  utils::Timestamp ts;
  std::string MarshalText() const { return utils::FormatRFC3339Nano(ts); }
  Error UnmarshalText(std::string_view s);
  static auto Describe() { return structs::Text<DateTime>("time.Time"); }
};

struct MetricsStorage final : database::record::Typed<MetricsStorage> {
  DateTime Start;
  std::map<std::string, uint64_t> Counters;

  static auto Describe() {
    return structs::Struct<MetricsStorage>("metrics.metricsStorage",
                                           structs::Field("Start", &MetricsStorage::Start),
                                           structs::Field("Counters", &MetricsStorage::Counters));
  }
};

// Loads the stored counter values from the record at key (a full key such as
// "core:metrics/storage") and enables saving them at module stop. Errors:
// ErrAlreadyInitialized on the second call; "record not of type
// *metricsStorage, but <type>"; the read's error. A missing record is no error.
Error EnableMetricPersistence(const std::string& key);

namespace detail {

// Saves the persistent counters when persistence is enabled (module stop).
void StorePersistentMetrics();

// Forgets that persistence was enabled and what was loaded.
void ResetPersistenceForTesting();

}  // namespace detail

}  // namespace foundation::metrics
