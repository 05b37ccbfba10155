#include "foundation/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/log/line.hpp"
#include "foundation/utils/duration.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::log {

namespace detail {
constinit std::atomic<uint32_t> fastLevel{InfoLevel};
constinit std::atomic<bool> pkgLevelsActive{false};
constinit std::atomic<uint64_t> warnLogLines{0};
constinit std::atomic<uint64_t> errLogLines{0};
constinit std::atomic<uint64_t> critLogLines{0};
}  // namespace detail

namespace {

constexpr size_t kBufferCapacity = 1024;
// After the first waiting line the writer lets more gather for up to this
// long (or until half the buffer is used), so busy logging costs few wake-ups.
constexpr auto kWriterPacing = std::chrono::milliseconds(5);
// Lines held before the start are bounded, so a process that never starts
// the logger does not grow without limit.
constexpr size_t kMaxHeldLines = 65536;
constexpr size_t kUnexpectedSlots = 10;
// While the writer thread cannot be created, a logging call tries again at
// most this often (TriggerWrite tries at once).
constexpr auto kWriterRetry = std::chrono::seconds(1);

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

struct Held {
  LogLine line;
  bool checkLevel;  // false for submitted tracers
};

// Process-wide logger state; leaked so that threads logging during exit
// never see it destroyed.
struct State {
  std::atomic<uint32_t> logLevel{InfoLevel};

  std::mutex pkgLevelsLock;
  std::map<std::string, Severity, std::less<>> pkgLevels;

  // Queue and writer.
  std::mutex mu;
  std::condition_variable writerCv;  // lines waiting, trigger, shutdown
  std::condition_variable callerCv;  // room in the buffer, progress of writes
  std::vector<LogLine> buffer;
  std::deque<Held> held;
  bool started = false;
  bool initializing = false;
  bool logsWaitingFlag = false;
  bool writeTrigger = false;
  bool shutdownFlag = false;
  bool direct = false;  // no writer any more: callers write themselves
  // Started, but the writer thread could not be created: callers write
  // their lines themselves until a retry starts it.
  bool writerDown = false;
  std::chrono::steady_clock::time_point nextWriterTry;
  uint64_t queuedSeq = 0;
  uint64_t writtenSeq = 0;

  // Output, owned by whoever writes (the writer, a caller facing a full
  // buffer, or any caller after the shutdown). Lock order: writeMu, then mu.
  std::mutex writeMu;
  Formatter formatter;
  std::string text;  // reused for every batch
  void (*out)(std::string_view) = writeStderr;

  std::mutex lastUnexpectedLogsLock;
  std::string lastUnexpectedLogs[kUnexpectedSlots];
  size_t lastUnexpectedLogsIndex = 0;

  std::string* logLevelFlag = nullptr;
  std::string* pkgLogLevelsFlag = nullptr;
};

State& state() {
  static State* s = new State();
  return *s;
}

void updateFastLevel(State& s) {
  detail::fastLevel.store(
      detail::pkgLevelsActive.load(std::memory_order_relaxed) ? 0 : s.logLevel.load(),
      std::memory_order_relaxed);
}

// The directory holding the source file; empty with fewer than two parts.
std::string_view component(std::string_view file) {
  auto last = file.rfind('/');
  if (last == std::string_view::npos) return {};
  std::string_view dir = file.substr(0, last);
  auto prev = dir.rfind('/');
  return prev == std::string_view::npos ? dir : dir.substr(prev + 1);
}

bool levelPasses(State& s, Severity sev, std::string_view file) {
  if (detail::pkgLevelsActive.load(std::memory_order_relaxed)) {
    if (file.find('/') == std::string_view::npos) return false;
    std::string_view comp = component(file);
    std::lock_guard lk(s.pkgLevelsLock);
    auto it = s.pkgLevels.find(comp);
    if (it != s.pkgLevels.end()) return sev >= it->second;
  }
  return static_cast<uint32_t>(sev) >= s.logLevel.load(std::memory_order_relaxed);
}

// Writes a batch: equal neighbours fold into one line with a count. The
// caller holds writeMu.
void writeLinesLocked(State& s, const std::vector<LogLine>& lines) {
  std::string& text = s.text;
  text.clear();
  for (size_t i = 0; i < lines.size();) {
    size_t j = i + 1;
    while (j < lines.size() && lines[i].Equal(lines[j])) ++j;
    const LogLine& l = lines[i];
    // defaultColorFormater, appending in place.
    s.formatter.appendFormatted(text, l, j - i - 1, true);
    text += '\n';
    if (l.level >= WarningLevel && l.level <= CriticalLevel) {
      std::string plain;
      s.formatter.appendLine(plain, l, j - i - 1, false, s.formatter.lastCount(), false);
      std::lock_guard ul(s.lastUnexpectedLogsLock);
      s.lastUnexpectedLogs[s.lastUnexpectedLogsIndex] = std::move(plain);
      s.lastUnexpectedLogsIndex = (s.lastUnexpectedLogsIndex + 1) % kUnexpectedSlots;
    }
    i = j;
  }
  s.out(text);
  if (text.capacity() > (1u << 20)) std::string().swap(text);  // after an unusual burst
}

void writeLines(State& s, const std::vector<LogLine>& lines) {
  std::lock_guard lk(s.writeMu);
  writeLinesLocked(s, lines);
}

// Takes everything queued and writes it. Batches are taken and written under
// writeMu (taken before mu), so they reach the output in queue order whoever
// writes them.
void drain(State& s, std::vector<LogLine>& batch) {
  std::lock_guard wl(s.writeMu);
  uint64_t seq;
  {
    std::lock_guard lk(s.mu);
    batch.swap(s.buffer);
    s.logsWaitingFlag = false;
    seq = s.queuedSeq;
  }
  s.callerCv.notify_all();  // room again
  if (!batch.empty()) writeLinesLocked(s, batch);
  batch.clear();
  {
    std::lock_guard lk(s.mu);
    if (seq > s.writtenSeq) s.writtenSeq = seq;
  }
  s.callerCv.notify_all();
}

void writer() {
  State& s = state();
  std::vector<LogLine> batch;
  for (;;) {
    {
      std::unique_lock lk(s.mu);
      s.writerCv.wait(lk, [&] { return !s.buffer.empty() || s.writeTrigger || s.shutdownFlag; });
      s.writerCv.wait_for(lk, kWriterPacing, [&] {
        return s.writeTrigger || s.shutdownFlag || s.buffer.size() >= kBufferCapacity / 2;
      });
      s.writeTrigger = false;
      if (s.buffer.empty() && s.shutdownFlag) {
        s.direct = true;
        s.callerCv.notify_all();
        return;
      }
    }
    drain(s, batch);
  }
}

// Starts the writer thread. REQUIRES s.mu held.
foundation::Error startWriterLocked(State& s) {
  if (foundation::Error err = concurrency::StartDetachedThread(writer)) {
    s.writerDown = true;
    s.nextWriterTry = std::chrono::steady_clock::now() + kWriterRetry;
    return err;
  }
  s.writerDown = false;
  if (!s.buffer.empty()) {
    s.logsWaitingFlag = true;
    s.writerCv.notify_one();
  }
  return {};
}

// Queues a line that has passed its level check. A full buffer blocks the
// caller only until it is emptied: the caller empties it itself rather than
// wait for a writer that may not get the processor soon.
void enqueue(State& s, LogLine line, bool checkLevel) {
  std::unique_lock lk(s.mu);
  if (!s.started && !s.direct) {
    if (s.held.size() < kMaxHeldLines) s.held.push_back({std::move(line), checkLevel});
    return;
  }
  if (s.writerDown && !s.direct && std::chrono::steady_clock::now() >= s.nextWriterTry) {
    (void)startWriterLocked(s);
  }
  while (!s.direct && s.buffer.size() >= kBufferCapacity) {
    lk.unlock();
    std::vector<LogLine> batch;
    drain(s, batch);
    lk.lock();
  }
  if (s.direct) {
    lk.unlock();
    writeLines(s, {std::move(line)});
    return;
  }
  s.buffer.push_back(std::move(line));
  ++s.queuedSeq;
  if (s.writerDown) {
    // Written through the queue, so the lines keep their order.
    lk.unlock();
    std::vector<LogLine> batch;
    drain(s, batch);
    return;
  }
  if (!s.logsWaitingFlag) {
    s.logsWaitingFlag = true;
    s.writerCv.notify_one();
  } else if (s.buffer.size() == kBufferCapacity / 2) {
    s.writerCv.notify_one();  // end the writer's pacing
  }
}

LogLine makeLine(Severity sev, std::string msg, const std::source_location& loc) {
  LogLine l;
  l.msg = std::move(msg);
  l.level = sev;
  l.timestamp = Clock::now();
  l.path = loc.file_name() != nullptr ? std::string_view(loc.file_name()) : std::string_view();
  l.line = l.path.empty() ? 0 : loc.line();
  return l;
}

foundation::Error applyLevelFlag(State& s) {
  if (s.logLevelFlag == nullptr || s.logLevelFlag->empty()) return {};
  Severity v = ParseLevel(*s.logLevelFlag);
  if (v == 0) {
    return errors::Errorf("log: invalid log level {}", utils::Quote(*s.logLevelFlag));
  }
  SetLogLevel(v);
  return {};
}

}  // namespace

namespace detail {

bool componentEnabled(Severity sev, const char* file) {
  return levelPasses(state(), sev, file != nullptr ? file : "");
}

void log(Severity sev, std::string msg, const std::source_location& loc) {
  enqueue(state(), makeLine(sev, std::move(msg), loc), true);
}

void traceLine(TracerState& t, Severity sev, std::string msg, const std::source_location& loc) {
  LogLine l = makeLine(sev, std::move(msg), loc);
  std::lock_guard lk(t.mu);
  t.logs.push_back(std::move(l));
}

void SetOutputForTesting(void (*out)(std::string_view)) {
  State& s = state();
  std::lock_guard lk(s.writeMu);
  s.out = out != nullptr ? out : writeStderr;
}

void Flush() {
  State& s = state();
  std::unique_lock lk(s.mu);
  uint64_t target = s.queuedSeq;
  s.writeTrigger = true;
  s.writerCv.notify_one();
  s.callerCv.wait(lk, [&] { return s.direct || !s.started || s.writtenSeq >= target; });
}

foundation::Error SetPkgLevels(std::string_view list) {
  State& s = state();
  std::map<std::string, Severity, std::less<>> levels;
  std::vector<foundation::Error> errs;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view pair = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    Severity v = eq == std::string_view::npos ? Severity(0) : ParseLevel(pair.substr(eq + 1));
    if (eq == 0 || v == 0) {
      errs.push_back(errors::Errorf("log: invalid package log level {}", utils::Quote(pair)));
      continue;
    }
    levels[std::string(pair.substr(0, eq))] = v;
  }
  {
    std::lock_guard lk(s.pkgLevelsLock);
    bool active = !levels.empty();
    s.pkgLevels = std::move(levels);
    pkgLevelsActive.store(active);
  }
  updateFastLevel(s);
  return errors::Join(std::move(errs));
}

}  // namespace detail

Severity GetLogLevel() { return static_cast<Severity>(state().logLevel.load()); }

void SetLogLevel(Severity sev) {
  State& s = state();
  s.logLevel.store(sev);
  updateFastLevel(s);
}

uint64_t TotalWarningLogLines() { return detail::warnLogLines.load(); }
uint64_t TotalErrorLogLines() { return detail::errLogLines.load(); }
uint64_t TotalCriticalLogLines() { return detail::critLogLines.load(); }

std::vector<std::string> GetLastUnexpectedLogs() {
  State& s = state();
  std::lock_guard lk(s.lastUnexpectedLogsLock);
  std::vector<std::string> out;
  for (size_t i = 0; i < kUnexpectedSlots; ++i) {
    const std::string& t = s.lastUnexpectedLogs[(s.lastUnexpectedLogsIndex + i) % kUnexpectedSlots];
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    State& s = state();
    s.logLevelFlag =
        flags::String("log", "", "set log level to [trace|debug|info|warning|error|critical]");
    s.pkgLogLevelsFlag =
        flags::String("plog", "", "set log level of packages: database=trace,notifications=debug");
  });
}

foundation::Error Start() {
  InitComponent();
  State& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.started || s.initializing || s.direct) return {};
    s.initializing = true;
  }
  std::vector<foundation::Error> errs;
  errs.push_back(applyLevelFlag(s));
  if (s.pkgLogLevelsFlag != nullptr && !s.pkgLogLevelsFlag->empty()) {
    errs.push_back(detail::SetPkgLevels(*s.pkgLogLevelsFlag));
  }

  std::unique_lock lk(s.mu);
  // Held calls go through the level check that was skipped while holding.
  for (Held& h : s.held) {
    if (h.checkLevel && !levelPasses(s, h.line.level, h.line.path)) continue;
    s.buffer.push_back(std::move(h.line));
    ++s.queuedSeq;
  }
  s.held.clear();
  s.started = true;
  s.initializing = false;
  if (foundation::Error err = startWriterLocked(s)) {
    // Logging goes on without the thread: callers write their own lines.
    lk.unlock();
    std::vector<LogLine> batch;
    drain(s, batch);
    Warningf("log: cannot start the writer, lines are written directly: {}", err);
  }
  return errors::Join(std::move(errs));
}

void Shutdown() {
  State& s = state();
  std::unique_lock lk(s.mu);
  if (!s.started) {
    // No writer: write what was held instead of dropping it.
    if (!s.direct) {
      s.direct = true;
      std::vector<LogLine> lines;
      for (Held& h : s.held) {
        if (h.checkLevel && !levelPasses(s, h.line.level, h.line.path)) continue;
        lines.push_back(std::move(h.line));
      }
      s.held.clear();
      lk.unlock();
      if (!lines.empty()) writeLines(s, lines);
    }
    return;
  }
  if (s.writerDown) {
    s.direct = true;
    lk.unlock();
    s.callerCv.notify_all();
    std::vector<LogLine> batch;
    drain(s, batch);
    return;
  }
  s.shutdownFlag = true;
  s.writerCv.notify_one();
  s.callerCv.wait(lk, [&] { return s.direct; });
}

TracedContext AddTracer(const concurrency::Context& ctx, std::source_location loc) {
  State& s = state();
  auto traceActive = [&](uint32_t level) { return level <= TraceLevel; };
  bool pkgActive = detail::pkgLevelsActive.load(std::memory_order_relaxed);
  if (!pkgActive && !traceActive(s.logLevel.load(std::memory_order_relaxed))) return {ctx, {}};
  if (pkgActive) {
    std::string_view file = loc.file_name() != nullptr ? loc.file_name() : "";
    if (file.find('/') == std::string_view::npos) return {ctx, {}};
    std::string_view comp = component(file);
    uint32_t level = s.logLevel.load(std::memory_order_relaxed);
    {
      std::lock_guard lk(s.pkgLevelsLock);
      auto it = s.pkgLevels.find(comp);
      if (it != s.pkgLevels.end()) level = it->second;
    }
    if (!traceActive(level)) return {ctx, {}};
  }
  if (ctx.Value(ContextTracerKey)) return {ctx, {}};
  ContextTracer t = ContextTracer::New();
  return {concurrency::WithValue(ctx, ContextTracerKey, t), t};
}

ContextTracer Tracer(const concurrency::Context& ctx) {
  return ctx.Value(ContextTracerKey).value_or(ContextTracer());
}

void TriggerWrite() {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.writerDown && !s.direct) (void)startWriterLocked(s);
  s.writeTrigger = true;
  s.writerCv.notify_one();
}

ContextTracer ContextTracer::New() {
  return ContextTracer(std::make_shared<detail::TracerState>());
}

void ContextTracer::Lock() const { s_->mu.lock(); }
bool ContextTracer::TryLock() const { return s_->mu.try_lock(); }
void ContextTracer::Unlock() const { s_->mu.unlock(); }

void ContextTracer::Submit() const {
  if (!s_) return;
  LogLine main;
  {
    std::lock_guard lk(s_->mu);
    if (s_->logs.empty()) return;
    main = std::move(s_->logs.back());
    s_->logs.pop_back();
  }
  main.tracer = s_;
  enqueue(state(), std::move(main), false);
}

}  // namespace foundation::log
