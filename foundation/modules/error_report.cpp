#include "foundation/modules/error_report.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace foundation::modules {
namespace {

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

struct ReportingState {
  std::mutex reportingLock;
  ModuleErrorPtr lastReportedError;
  bool reportToStdErr = true;
};

ReportingState& reporting() {
  static ReportingState* s = new ReportingState();
  return *s;
}

std::string demangle(const char* name) {
  if (name == nullptr) return "?";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

backtrace_state* btState() {
  // Created once and kept: libbacktrace caches the debug information in it.
  static backtrace_state* s = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  return s;
}

struct TraceBuilder {
  std::string out;
  int skip;
};

void symInfo(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  *static_cast<std::string*>(data) = symname != nullptr ? demangle(symname) : "?";
}

int frame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* b = static_cast<TraceBuilder*>(data);
  if (b->skip > 0) {
    --b->skip;
    return 0;
  }
  if (pc == 0 || pc == static_cast<uintptr_t>(-1)) return 0;
  std::string fn;
  if (function != nullptr) {
    fn = demangle(function);
  } else {
    backtrace_syminfo(
        btState(), pc, symInfo, [](void*, const char*, int) {}, &fn);
    if (fn.empty()) fn = "?";
  }
  b->out += fn;
  b->out += '\n';
  if (filename != nullptr) {
    fmt::format_to(std::back_inserter(b->out), "\t{}:{}\n", filename, lineno);
  } else {
    fmt::format_to(std::back_inserter(b->out), "\t? pc=0x{:x}\n", pc);
  }
  return 0;
}

std::chrono::nanoseconds sinceProcessStart() {
  // The process start in steady-clock time, from its start time in clock
  // ticks after boot; read once.
  static const std::chrono::steady_clock::time_point start = [] {
    auto now = std::chrono::steady_clock::now();
    std::ifstream f("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return now;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Field 22 (starttime) is the 20th after the command name.
    for (int i = 0; i < 20 && rest >> field; ++i) {
    }
    long ticks = sysconf(_SC_CLK_TCK);
    timespec boot{};
    if (field.empty() || ticks <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
    double startSec = std::strtod(field.c_str(), nullptr) / static_cast<double>(ticks);
    double bootSec = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
    double age = bootSec - startSec;
    if (age < 0) age = 0;
    return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(age));
  }();
  return std::chrono::steady_clock::now() - start;
}

ModuleErrorPtr make(ModuleError::Fields f) {
  return std::make_shared<const ModuleError>(std::move(f));
}

}  // namespace

std::string CurrentStackTrace(int skip) {
  TraceBuilder b{fmt::format("thread {} [running]:\n", static_cast<long>(::syscall(SYS_gettid))),
                 skip + 1};
  backtrace_state* s = btState();
  if (s == nullptr) return b.out;
  backtrace_full(
      s, 0, frame, [](void*, const char*, int) {}, &b);
  return b.out;
}

std::string FormatReportTime(std::chrono::system_clock::time_point t,
                             std::chrono::nanoseconds monotonic) {
  auto ns = std::chrono::floor<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  int64_t frac = ns - sec * 1000000000;
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char base[32], zone[64];
  std::strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string out = base;
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  out += ' ';
  out += zone;
  int64_t m = monotonic.count();
  char sign = m < 0 ? '-' : '+';
  uint64_t mu = m < 0 ? uint64_t(0) - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
  out += fmt::format(" m={}{}.{:09}", sign, mu / 1000000000, mu % 1000000000);
  return out;
}

std::string ModuleError::FormatWithTimestamp(std::string_view timestamp) const {
  return fmt::format(
      "Message: {}\nTimestamp: {}\nModuleName: {}\nTaskName: {}\nTaskType: {}\nSeverity: "
      "{}\nPanicValue: {}\nStackTrace:\n\n{}\n",
      f_.message, timestamp, f_.moduleName, f_.taskName, f_.taskType, f_.severity, f_.panicValue,
      f_.stackTrace);
}

std::string ModuleError::Format() const {
  return FormatWithTimestamp(
      FormatReportTime(std::chrono::system_clock::now(), sinceProcessStart()));
}

void ModuleError::Report() const {
  ReportingState& r = reporting();
  std::lock_guard lk(r.reportingLock);
  r.lastReportedError = shared_from_this();
  if (r.reportToStdErr) {
    writeStderr(fmt::format("===== Error Report =====\n{}\n===== End of Report =====\n", Format()));
  }
}

ModuleErrorPtr GetLastReportedError() {
  ReportingState& r = reporting();
  std::lock_guard lk(r.reportingLock);
  return r.lastReportedError;
}

std::string PanicValueText(std::exception_ptr panic) {
  if (!panic) return "<nil>";
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "<nil>";
  } catch (const Error& e) {
    return e.Message();
  } catch (...) {
    std::type_info* t = abi::__cxa_current_exception_type();
    return "unknown exception of type " + demangle(t != nullptr ? t->name() : nullptr);
  }
}

[[gnu::noinline]] ModuleErrorPtr NewInfoMessage(std::string_view moduleName,
                                                std::string_view message) {
  ModuleError::Fields f;
  f.message = std::string(message);
  f.moduleName = std::string(moduleName);
  f.severity = "info";
  f.stackTrace = CurrentStackTrace(1);
  return make(std::move(f));
}

[[gnu::noinline]] ModuleErrorPtr NewErrorMessage(std::string_view moduleName,
                                                 std::string_view taskName, const Error& err) {
  ModuleError::Fields f;
  f.message = err.Message();
  f.moduleName = std::string(moduleName);
  f.taskName = std::string(taskName);
  f.severity = "error";
  f.stackTrace = CurrentStackTrace(1);
  return make(std::move(f));
}

[[gnu::noinline]] ModuleErrorPtr NewPanicError(std::string_view moduleName,
                                               std::string_view taskName, std::string_view taskType,
                                               std::string_view panicValue) {
  return make({.message = fmt::format("panic: {}", panicValue),
               .moduleName = std::string(moduleName),
               .taskName = std::string(taskName),
               .taskType = std::string(taskType),
               .severity = "panic",
               .panicValue = std::string(panicValue),
               .stackTrace = CurrentStackTrace(1)});
}

[[gnu::noinline]] ModuleErrorPtr NewPanicError(std::string_view moduleName,
                                               std::string_view taskName, std::string_view taskType,
                                               std::exception_ptr panic) {
  std::string value = PanicValueText(panic);
  return make({.message = fmt::format("panic: {}", value),
               .moduleName = std::string(moduleName),
               .taskName = std::string(taskName),
               .taskType = std::string(taskType),
               .severity = "panic",
               .panicValue = value,
               .stackTrace = CurrentStackTrace(1)});
}

}  // namespace foundation::modules
