// Queued log lines and the line formatter (internal to the logger; tests use it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log/log.hpp"

namespace foundation::log {

using Clock = std::chrono::system_clock;

// One queued line.
struct LogLine {
  std::string msg;
  std::shared_ptr<detail::TracerState> tracer;
  Severity level = TraceLevel;
  Clock::time_point timestamp;
  // Path of the calling source file as the compiler gave it; empty when unknown.
  std::string_view path;
  uint32_t line = 0;

  // The path without its file-name extension.
  std::string_view File() const;
  uint32_t LineNumber() const { return line; }
  Severity GetSeverity() const { return level; }
  const std::string& Text() const { return msg; }
  Clock::time_point Time() const { return timestamp; }

  // Same text, location and severity, and neither carries a tracer; the
  // timestamp does not count.
  bool Equal(const LogLine& o) const;
};

namespace detail {
struct TracerState {
  std::mutex mu;
  std::vector<LogLine> logs;
};
}  // namespace detail

// The colour start of a severity; empty for trace and unknown values.
std::string_view Color(Severity s);
inline constexpr std::string_view kColorEnd = "\x1b[0m";
inline constexpr uint16_t maxCount = 999;

// Formats lines in the writer's layout. Owns the rolling line counter, so one
// writer uses one Formatter.
class Formatter {
 public:
  // The line's text with its tracer block; advances the counter.
  std::string formatLine(const LogLine& l, uint64_t duplicates, bool colors);
  // formatLine appending to out.
  void appendFormatted(std::string& out, const LogLine& l, uint64_t duplicates, bool colors);
  // Appends the text of a line with the given counter value; the counter is
  // not touched. withTracer=false leaves out the tracer block.
  void appendLine(std::string& out, const LogLine& l, uint64_t duplicates, bool colors,
                  uint16_t count, bool withTracer);
  // The counter value the last formatLine printed.
  uint16_t lastCount() const { return printed_; }
  void setCounter(uint16_t c) { counter_ = c; }

 private:
  void appendTime(std::string& out, Clock::time_point t);

  uint16_t counter_ = 0;
  uint16_t printed_ = 0;
  int64_t cachedSecond_ = INT64_MIN;
  char cachedTime_[16] = {};  // "YYMMDD HH:MM:SS"
};

// The formatter the writer uses: colours on.
std::string defaultColorFormater(Formatter& f, const LogLine& l, uint64_t duplicates);

// Compact duration text ("0s", "750ns", "1.5µs", "3m0.25s").
std::string FormatDuration(std::chrono::nanoseconds d);

namespace detail {
// Test hooks. Output replaces the writer's stream (nullptr restores standard
// error); Flush waits until every line queued before the call was written;
// SetPkgLevels applies a "plog" list.
void SetOutputForTesting(void (*out)(std::string_view));
void Flush();
foundation::Error SetPkgLevels(std::string_view list);
}  // namespace detail

}  // namespace foundation::log
