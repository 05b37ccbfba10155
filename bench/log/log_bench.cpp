// Cost of logging calls: below the active level, and a written line against
// producing the same line text with fmt alone.
#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "foundation/log/line.hpp"
#include "foundation/log/log.hpp"

namespace lg = foundation::log;

namespace {

int devNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

void toDevNull(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(devNull(), text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void startLogger() {
  static bool started = [] {
    lg::InitComponent();
    lg::detail::SetOutputForTesting(toDevNull);
    (void)lg::Start();
    return true;
  }();
  (void)started;
}

void BM_DisabledDebugf(benchmark::State& state) {
  startLogger();
  lg::SetLogLevel(lg::InfoLevel);
  int64_t i = 0;
  for (auto _ : state) {
    lg::Debugf("resolver: query {} for {} took {}", i++, "example.com", 1.5);
  }
}
BENCHMARK(BM_DisabledDebugf);

void BM_DisabledTrace(benchmark::State& state) {
  startLogger();
  lg::SetLogLevel(lg::InfoLevel);
  for (auto _ : state) lg::Trace("resolver: query done");
}
BENCHMARK(BM_DisabledTrace);

// A line logged, queued, formatted by the writer and written to /dev/null;
// the writer's time counts because each batch waits until it is written.
void BM_WrittenInfof(benchmark::State& state) {
  startLogger();
  lg::SetLogLevel(lg::InfoLevel);
  int64_t i = 0;
  for (auto _ : state) {
    lg::Infof("resolver: query {} for {} took {}", i++, "example.com", 1.5);
  }
  lg::detail::Flush();
}
BENCHMARK(BM_WrittenInfof);

// The writer's share of a line: the line formatter.
void BM_WriterFormatsLine(benchmark::State& state) {
  lg::Formatter f;
  lg::LogLine l;
  l.msg = "resolver: query 12345 for example.com took 1.5";
  l.level = lg::InfoLevel;
  l.timestamp = lg::Clock::now();
  l.path = __FILE__;
  l.line = 58;
  std::string out;
  for (auto _ : state) {
    out.clear();
    f.appendFormatted(out, l, 0, true);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriterFormatsLine);

// The same line text (time, location, marks, counter, colours, message) made
// by fmt alone, with the time already broken down.
void BM_FmtSameLine(benchmark::State& state) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  int64_t i = 0;
  for (auto _ : state) {
    std::string line =
        fmt::format("{}{:%y%m%d %H:%M:%S}.{:03} {}:{:03} {} {} {:03}{}{} {}\n", "\x1b[34m", tm, 42,
                    "log_bench", 58, "\u25b6", "INFO", i % 999 + 1, "", "\x1b[0m",
                    fmt::format("resolver: query {} for {} took {}", i, "example.com", 1.5));
    ++i;
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FmtSameLine);

// The message text alone.
void BM_FmtMessage(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    std::string msg = fmt::format("resolver: query {} for {} took {}", i++, "example.com", 1.5);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_FmtMessage);

}  // namespace
