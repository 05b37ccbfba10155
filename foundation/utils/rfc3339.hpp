// RFC 3339 date-times.
//
// Format: YYYY-MM-DDThh:mm:ss[.fraction]<zone>, the zone being "Z" for a zero
// offset and +hh:mm / -hh:mm otherwise (seconds of an offset are not shown).
//   FormatRFC3339      "2006-01-02T15:04:05+07:00"       (whole seconds)
//   FormatRFC3339Nano  "2006-01-02T15:04:05.12+07:00"    (up to nine digits,
//                      trailing zeros and a bare point dropped)
// ParseRFC3339 reads both forms: a fraction of any length (digits past the
// ninth are ignored), "Z" or a numeric offset, nothing else around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::utils {

// A point in time together with the zone offset it is shown in. Seconds count
// from the Unix epoch in UTC; unlike system_clock::time_point (years 1678 to
// 2262) this covers every year RFC 3339 can write, the zero time
// 0001-01-01T00:00:00Z included.
struct Timestamp {
  std::chrono::sys_seconds seconds{};  // UTC
  int32_t nanos = 0;                   // [0, 999999999]
  std::chrono::seconds offset{0};      // east of UTC

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The instant t shown with the offset of the local time zone at t (TZ).
Timestamp LocalTimestamp(std::chrono::system_clock::time_point t);
// The instant t shown in UTC.
Timestamp UTCTimestamp(std::chrono::system_clock::time_point t);
// The instant ts names, or an error when system_clock cannot hold it.
Result<std::chrono::system_clock::time_point> ToTimePoint(const Timestamp& ts);

std::string FormatRFC3339(const Timestamp& ts);
std::string FormatRFC3339Nano(const Timestamp& ts);
// Shorthands for LocalTimestamp(t).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Parses either form. Errors read like
// `parsing time "2023-13-01T00:00:00Z": month out of range`.
Result<Timestamp> ParseRFC3339(std::string_view s);

}  // namespace foundation::utils
