// Levelled logging.
//
// Six severities, a global minimum level and optional per-component levels
// (component = the directory that holds the calling source file), set with
// the flags "log" and "plog". A call below the active level costs one atomic
// load and never formats its arguments. Lines are queued and written by one
// writer thread; lines logged before Start() are held and written, in order,
// once it runs.
//
//   log::Infof("database: started {}", name);   // fmt syntax
//   log::Warning("modules: starting shutdown...");
//
// Context tracers collect the lines of one operation and write them as one
// block under its last line (see ContextTracer).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::log {

enum Severity : uint32_t {
  TraceLevel = 1,
  DebugLevel = 2,
  InfoLevel = 3,
  WarningLevel = 4,
  ErrorLevel = 5,
  CriticalLevel = 6,
};

// "trace" ... "critical"; "none" for any other value.
std::string_view Name(Severity s);
// "TRAC" ... "CRIT"; "NONE" for any other value.
std::string_view String(Severity s);
// Lower-cased full names only; anything else (also "warn" and "") gives 0.
Severity ParseLevel(std::string_view text);

Severity GetLogLevel();
void SetLogLevel(Severity s);

// Calls of Warning/Warningf, Error/Errorf and Critical, counted before the
// level check.
uint64_t TotalWarningLogLines();
uint64_t TotalErrorLogLines();
uint64_t TotalCriticalLogLines();

// The last unexpected (warning and above) lines, oldest first.
std::vector<std::string> GetLastUnexpectedLogs();

// Registers the flags "log" and "plog"; idempotent.
void InitComponent();
// Applies the flags, starts the writer and releases the held lines. Invalid
// flag values are skipped (the logger still starts) and returned as an error.
// Idempotent; does nothing after Shutdown.
foundation::Error Start();
// Writes what is queued, stops the writer and waits for it. Lines logged
// afterwards are written directly by their caller.
void Shutdown();
// Asks the writer to write the queued lines now.
void TriggerWrite();

class ContextTracer;

namespace detail {

struct TracerState;

// The level below which calls are dropped without looking further: the
// global level, or 0 while per-component levels are active.
extern constinit std::atomic<uint32_t> fastLevel;
extern constinit std::atomic<bool> pkgLevelsActive;
extern constinit std::atomic<uint64_t> warnLogLines;
extern constinit std::atomic<uint64_t> errLogLines;
extern constinit std::atomic<uint64_t> critLogLines;

inline bool fastcheck(Severity s) {
  return static_cast<uint32_t>(s) >= fastLevel.load(std::memory_order_relaxed);
}
// Level check against the component of file.
bool componentEnabled(Severity s, const char* file);
// The full level check, done before anything is formatted.
inline bool enabled(Severity s, const char* file) {
  if (!fastcheck(s)) return false;
  if (!pkgLevelsActive.load(std::memory_order_relaxed)) return true;
  return componentEnabled(s, file);
}
void log(Severity s, std::string msg, const std::source_location& loc);
void traceLine(TracerState& t, Severity s, std::string msg, const std::source_location& loc);

// A format string that also captures where the logging call was made.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

template <class... Args>
inline void logf(Severity s, const FormatAt<Args...>& f, Args&&... args) {
  if (enabled(s, f.loc.file_name())) {
    log(s, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
}

inline void logs(Severity s, std::string_view msg, const std::source_location& loc) {
  if (enabled(s, loc.file_name())) log(s, std::string(msg), loc);
}

}  // namespace detail

#define GW_LOG_FORMS_(Plain, Formatted, Level, Count)                                        \
  inline void Plain(std::string_view msg,                                                    \
                    std::source_location loc = std::source_location::current()) {            \
    Count;                                                                                   \
    detail::logs(Level, msg, loc);                                                           \
  }                                                                                          \
  template <class... Args>                                                                   \
  inline void Formatted(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) { \
    Count;                                                                                   \
    detail::logf<std::type_identity_t<Args>...>(Level, f, std::forward<Args>(args)...);      \
  }

GW_LOG_FORMS_(Trace, Tracef, TraceLevel, (void)0)
GW_LOG_FORMS_(Debug, Debugf, DebugLevel, (void)0)
GW_LOG_FORMS_(Info, Infof, InfoLevel, (void)0)
GW_LOG_FORMS_(Warning, Warningf, WarningLevel,
              (detail::warnLogLines.fetch_add(1, std::memory_order_relaxed)))
GW_LOG_FORMS_(Error, Errorf, ErrorLevel,
              (detail::errLogLines.fetch_add(1, std::memory_order_relaxed)))
#undef GW_LOG_FORMS_

// There is no formatted package-level form of the critical severity.
inline void Critical(std::string_view msg,
                     std::source_location loc = std::source_location::current()) {
  detail::critLogLines.fetch_add(1, std::memory_order_relaxed);
  detail::logs(CriticalLevel, msg, loc);
}

// ContextTracer collects the lines of one operation. Its lines are taken
// without a level check; Submit() queues the last one as the main line with
// all earlier ones attached, which the writer prints as one block. A default
// (absent) tracer is valid: its methods log directly, with the level check
// but without the counters, and Submit() does nothing.
//
// Submit once, after the traced operation has ended; add nothing afterwards.
class ContextTracer {
 public:
  ContextTracer() = default;
  // A new, empty tracer (see AddTracer for the usual way to get one).
  static ContextTracer New();

  explicit operator bool() const { return s_ != nullptr; }

  // The tracer's own lock, for callers that coordinate around it.
  void Lock() const;
  bool TryLock() const;
  void Unlock() const;

#define GW_TRACER_FORMS_(Plain, Formatted, Level)                                              \
  void Plain(std::string_view msg, std::source_location loc = std::source_location::current()) \
      const {                                                                                  \
    if (s_) {                                                                                  \
      detail::traceLine(*s_, Level, std::string(msg), loc);                                    \
    } else {                                                                                   \
      detail::logs(Level, msg, loc);                                                           \
    }                                                                                          \
  }                                                                                            \
  template <class... Args>                                                                     \
  void Formatted(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {    \
    if (s_) {                                                                                  \
      detail::traceLine(*s_, Level, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);   \
    } else {                                                                                   \
      detail::logf<std::type_identity_t<Args>...>(Level, f, std::forward<Args>(args)...);      \
    }                                                                                          \
  }

  GW_TRACER_FORMS_(Trace, Tracef, TraceLevel)
  GW_TRACER_FORMS_(Debug, Debugf, DebugLevel)
  GW_TRACER_FORMS_(Info, Infof, InfoLevel)
  GW_TRACER_FORMS_(Warning, Warningf, WarningLevel)
  GW_TRACER_FORMS_(Error, Errorf, ErrorLevel)
  GW_TRACER_FORMS_(Critical, Criticalf, CriticalLevel)
#undef GW_TRACER_FORMS_

  void Submit() const;

  const std::shared_ptr<detail::TracerState>& State() const { return s_; }

 private:
  explicit ContextTracer(std::shared_ptr<detail::TracerState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TracerState> s_;
};

// The key under which a context carries its tracer.
inline constexpr concurrency::ContextKey<ContextTracer> ContextTracerKey{"log tracer"};

struct TracedContext {
  concurrency::Context ctx;
  ContextTracer tracer;
};

// AddTracer gives a new tracer, and a context derived from ctx that carries
// it, when trace logging is active for the caller; otherwise, or when ctx
// already carries a tracer, it returns ctx and no tracer. Only the code that
// got the tracer submits it; code further down finds it with Tracer().
TracedContext AddTracer(const concurrency::Context& ctx,
                        std::source_location loc = std::source_location::current());
// The tracer carried by ctx, or none.
ContextTracer Tracer(const concurrency::Context& ctx);

}  // namespace foundation::log

template <>
struct fmt::formatter<foundation::log::Severity> : fmt::formatter<std::string_view> {
  auto format(foundation::log::Severity s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(foundation::log::String(s), ctx);
  }
};
