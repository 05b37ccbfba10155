/*
 * Supplies the metrics that describe the process and its host, together with the flags that
 * configure the metrics module. Host values come from three queries (load, memory, disk), each
 * behind a StatSource that caches the answer; the public getters pick one field, and the gauges
 * made in CreateBuiltinMetrics turn a missing value into 0. Process values are not cached:
 * RuntimeMetric reads /proc and the allocator at each export and adds the global labels to the
 * finished text. The flag getters register the flags on first use, so they can be called in any
 * order.
 */
#include "foundation/metrics/builtin.hpp"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "foundation/dataroot/dataroot.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/metrics/internal.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::metrics {

namespace {

// Long enough for one export to serve the gauges of a source from one query, short enough to keep
// the values current.
constexpr std::chrono::seconds kHostStatTTL{1};

// One cached host statistics source.
template <class T>
class StatSource {
 public:
  explicit StatSource(std::function<std::optional<T>()> query) : query_(std::move(query)) {}
  // The lock is held during the query, so concurrent callers wait and then share one answer. A
  // nullopt is cached like a value: a failing source is asked again, and logs its warning again,
  // only after the time has run out.
  std::optional<T> Get() {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (now < expires_) return value_;
    value_ = query_();
    expires_ = now + kHostStatTTL;
    return value_;
  }

 private:
  std::function<std::optional<T>()> query_;
  std::mutex mu_;
  std::optional<T> value_;                         // guarded by mu_
  // Starts at the clock's epoch, so the first Get() runs the query.
  std::chrono::steady_clock::time_point expires_;  // guarded by mu_
};

// Load averages already divided by the number of online processors.
struct LoadStat {
  double avg1, avg5, avg15;
};
// Sizes in bytes; usedPercent runs from 0 to 100.
struct MemStat {
  uint64_t total, used, available;
  double usedPercent;
};
// Sizes in bytes. used + free can be less than total, because blocks reserved for privileged users
// count in neither.
struct DiskStat {
  uint64_t total, used, free;
  double usedPercent;
};

std::optional<LoadStat> queryLoad() {
  double l[3];
  if (getloadavg(l, 3) != 3) {
    log::Warningf("metrics: failed to get load avg: {}", "getloadavg failed");
    return std::nullopt;
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; the floor of 1 keeps the load undivided then instead of turning
  // it negative.
  if (cpus < 1) cpus = 1;
  // A load of 6.0 on 4 processors becomes 1.5.
  return LoadStat{l[0] / cpus, l[1] / cpus, l[2] / cpus};
}

std::optional<MemStat> queryMem() {
  std::ifstream in("/proc/meminfo");
  if (!in) {
    log::Warningf("metrics: failed to get memory stats: {}", "cannot open /proc/meminfo");
    return std::nullopt;
  }
  std::map<std::string, uint64_t> kv;
  std::string key;
  uint64_t val;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    // "MemTotal:  16384 kB" gives the key "MemTotal:" and the value 16384; the unit is left
    // unread. Lines without a number in second place are skipped.
    if (ls >> key >> val) {
      if (!key.empty() && key.back() == ':') key.pop_back();
      kv[key] = val * 1024;  // kB
    }
  }
  // Zero is refused as well, since usedPercent divides by the total.
  if (!kv.contains("MemTotal") || kv["MemTotal"] == 0) {
    log::Warningf("metrics: failed to get memory stats: {}", "no MemTotal in /proc/meminfo");
    return std::nullopt;
  }
  MemStat m{};
  m.total = kv["MemTotal"];
  // operator[] yields 0 for a key the kernel does not report, so a missing SReclaimable or Buffers
  // simply adds nothing.
  uint64_t cached = kv["Cached"] + kv["SReclaimable"];
  uint64_t notUsed = kv["MemFree"] + kv["Buffers"] + cached;
  // The comparison keeps the unsigned subtraction from wrapping. With a total of 1000 and 600 not
  // used, used is 400 and usedPercent 40.
  m.used = notUsed < m.total ? m.total - notUsed : 0;
  // Asked with contains, because operator[] would turn a missing entry into 0 available bytes. The
  // fallback is an estimate from free and cached memory.
  m.available = kv.contains("MemAvailable") ? kv["MemAvailable"] : kv["MemFree"] + cached;
  m.usedPercent = static_cast<double>(m.used) / static_cast<double>(m.total) * 100.0;
  return m;
}

std::optional<DiskStat> queryDisk() {
  utils::DirStructure* root = dataroot::Root();
  if (root == nullptr) {
    log::Warning("metrics: cannot get disk stats without data root");
    return std::nullopt;
  }
  struct statvfs st {};
  if (statvfs(root->Path().c_str(), &st) != 0) {
    log::Warningf("metrics: failed to get disk stats: {}", std::strerror(errno));
    return std::nullopt;
  }
  DiskStat d{};
  d.total = uint64_t{st.f_blocks} * st.f_frsize;
  // f_bavail leaves out the reserved blocks, while used below is counted from f_bfree, which
  // includes them.
  d.free = uint64_t{st.f_bavail} * st.f_frsize;
  d.used = (uint64_t{st.f_blocks} - st.f_bfree) * st.f_frsize;
  // The percentage refers to the space ordinary users can fill, not to total. With 100 blocks, 20
  // free and 15 of them available, used is 80 and the result 80 / 95, about 84.2 percent.
  double denom = static_cast<double>(d.used) + static_cast<double>(d.free);
  // A file system that reports no blocks would otherwise divide by zero.
  d.usedPercent = denom > 0 ? static_cast<double>(d.used) / denom * 100.0 : 0;
  return d;
}

// Built on first use and never deleted, so a metric read while the program shuts down still finds
// its source. The memory and disk sources work the same way.
StatSource<LoadStat>& loadSource() {
  static auto* s = new StatSource<LoadStat>(queryLoad);
  return *s;
}
StatSource<MemStat>& memSource() {
  static auto* s = new StatSource<MemStat>(queryMem);
  return *s;
}
StatSource<DiskStat>& diskSource() {
  static auto* s = new StatSource<DiskStat>(queryDisk);
  return *s;
}

// Picks one field from a source's answer and passes nullopt through. The Get() inside decltype is
// not evaluated, so a call asks the source once. Two getters called in a row may straddle the
// expiry and then take their values from different queries.
template <class S, class F>
auto field(S& source, F f) -> std::optional<decltype(f(*source.Get()))> {
  auto v = source.Get();
  if (!v) return std::nullopt;
  return f(*v);
}

}  // namespace

std::optional<double> LoadAvg1() {
  return field(loadSource(), [](const auto& s) { return s.avg1; });
}
std::optional<double> LoadAvg5() {
  return field(loadSource(), [](const auto& s) { return s.avg5; });
}
std::optional<double> LoadAvg15() {
  return field(loadSource(), [](const auto& s) { return s.avg15; });
}
std::optional<uint64_t> MemTotal() {
  return field(memSource(), [](const auto& s) { return s.total; });
}
std::optional<uint64_t> MemUsed() {
  return field(memSource(), [](const auto& s) { return s.used; });
}
std::optional<uint64_t> MemAvailable() {
  return field(memSource(), [](const auto& s) { return s.available; });
}
std::optional<double> MemUsedPercent() {
  return field(memSource(), [](const auto& s) { return s.usedPercent; });
}
std::optional<uint64_t> DiskTotal() {
  return field(diskSource(), [](const auto& s) { return s.total; });
}
std::optional<uint64_t> DiskUsed() {
  return field(diskSource(), [](const auto& s) { return s.used; });
}
std::optional<uint64_t> DiskFree() {
  return field(diskSource(), [](const auto& s) { return s.free; });
}
std::optional<double> DiskUsedPercent() {
  return field(diskSource(), [](const auto& s) { return s.usedPercent; });
}

// ---- flags ----

namespace {

// The pointers are null until initFlags() has run, which is why each flag getter calls it before
// dereferencing.
struct FlagPtrs {
  std::string* instance = nullptr;
  std::string* comment = nullptr;
  std::string* push = nullptr;
};

FlagPtrs& flagPtrs() {
  static FlagPtrs p;
  return p;
}

std::string hostName() {
  // Zero-filled and passed one byte short, so the name stays terminated even when gethostname cuts
  // it off.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

namespace detail {
void initFlags() {
  static std::once_flag once;
  // call_once keeps the flags from being registered twice and makes concurrent first callers wait
  // until the pointers are set.
  std::call_once(once, [] {
    log::InitComponent();
    auto& p = flagPtrs();
    p.instance = flags::String("metrics-instance", detail::DefaultInstanceFor(hostName()),
                               "set the default metrics instance label for all metrics");
    p.comment = flags::String("metrics-comment", "", "set the default metrics comment label");
    p.push = flags::String("push-metrics", "", "set default URL to push prometheus metrics to");
  });
}
}  // namespace detail

std::string InstanceFlag() {
  // The flag is read anew at each call, so a value parsed from the command line later is seen.
  detail::initFlags();
  return *flagPtrs().instance;
}
std::string CommentFlag() {
  detail::initFlags();
  return *flagPtrs().comment;
}
std::string PushFlag() {
  detail::initFlags();
  return *flagPtrs().push;
}

namespace detail {

std::string DefaultInstanceFor(std::string_view hostname) {
  std::string s;
  for (char c : hostname) {
    if (c != '-') s.push_back(c);
  }
  // The check runs on the stripped name: "my-host" becomes "myhost" and passes, while "-1host"
  // becomes "1host" and gives the empty string because of the leading digit.
  return MatchesPrometheusFormat(s) ? s : std::string();
}

// ---- runtime statistics ----

namespace {

// Reads to the end of the stream instead of asking for the size, which /proc files report as 0. A
// file that cannot be opened gives an empty string, which the callers below treat as no data.
std::string readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses "key: number" lines: "VmHWM:  5120 kB" gives VmHWM = 5120. Lines with text after the
// colon, such as "State: S (sleeping)", are left out. Units are ignored, so the caller has to
// scale.
std::map<std::string, uint64_t> keyValues(const std::string& text) {
  std::map<std::string, uint64_t> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream vs(line.substr(colon + 1));
    uint64_t v = 0;
    if (vs >> v) kv[line.substr(0, colon)] = v;
  }
  return kv;
}

// from_chars does not depend on the locale and leaves v untouched on failure, so unreadable text
// counts as 0.
double toDouble(std::string_view s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

void line(std::string& out, std::string_view name, double v) {
  out += name;
  out.push_back(' ');
  AppendNumber(out, v);
  out.push_back('\n');
}

}  // namespace

// Each block stands for itself: a source that cannot be read leaves out its own lines and the rest
// are still written.
std::string RuntimeLines() {
  std::string out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

  // /proc/self/stat: the fields after the command name, which may hold blanks.
  std::string stat = readFile("/proc/self/stat");
  // The command name may itself contain ')', so the last one ends it: in "12 (a) b) S 1" the
  // fields start at S.
  auto rp = stat.rfind(')');
  if (rp != std::string::npos) {
    std::istringstream in(stat.substr(rp + 2));
    std::vector<std::string> f;
    for (std::string s; in >> s;) f.push_back(s);
    // f[0] is field 3 (state): field n is f[n-3].
    auto num = [&](int n) { return n - 3 < static_cast<int>(f.size()) ? toDouble(f[n - 3]) : 0.0; };
    // More than 21 entries means that f[21], field 24 and the highest one used here, exists.
    if (f.size() > 21) {
      // CPU times are in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
      double utime = num(14) / ticks, stime = num(15) / ticks;
      line(out, "process_cpu_seconds_system_total", stime);
      line(out, "process_cpu_seconds_total", utime + stime);
      line(out, "process_cpu_seconds_user_total", utime);
      line(out, "process_num_threads", num(20));
      // The resident size is given in pages, the virtual size in field 23 already in bytes.
      line(out, "process_resident_memory_bytes", num(24) * page);
      std::istringstream ps(readFile("/proc/stat"));
      double boot = 0;
      for (std::string l; std::getline(ps, l);) {
        if (l.rfind("btime ", 0) == 0) boot = toDouble(std::string_view(l).substr(6));
      }
      // Field 22 is the start in ticks after boot and btime the boot time in Unix seconds:
      // 1700000000 and 5000 ticks at 100 per second give 1700000050. Without btime the line is
      // left out, as the sum would be a date near 1970.
      if (boot > 0) line(out, "process_start_time_seconds", boot + num(22) / ticks);
      line(out, "process_virtual_memory_bytes", num(23));
    }
  }
  auto status = keyValues(readFile("/proc/self/status"));
  if (status.contains("VmHWM"))
    line(out, "process_resident_memory_peak_bytes", status["VmHWM"] * 1024.0);
  if (status.contains("VmPeak"))
    line(out, "process_virtual_memory_peak_bytes", status["VmPeak"] * 1024.0);

  auto io = keyValues(readFile("/proc/self/io"));
  if (!io.empty()) {
    // rchar and wchar count bytes passed through read and write calls, page cache included;
    // read_bytes and write_bytes count what storage had to deliver or take.
    line(out, "process_io_read_bytes_total", static_cast<double>(io["rchar"]));
    line(out, "process_io_read_syscalls_total", static_cast<double>(io["syscr"]));
    line(out, "process_io_storage_read_bytes_total", static_cast<double>(io["read_bytes"]));
    line(out, "process_io_storage_written_bytes_total", static_cast<double>(io["write_bytes"]));
    line(out, "process_io_write_syscalls_total", static_cast<double>(io["syscw"]));
    line(out, "process_io_written_bytes_total", static_cast<double>(io["wchar"]));
  }

  struct rlimit rl {};
  // An unlimited value has no meaningful number, so the line is left out then.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    line(out, "process_max_fds", static_cast<double>(rl.rlim_cur));
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    double n = 0;
    while (dirent* e = readdir(d)) {
      // Skips "." and ".."; the descriptors themselves are named by number.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    line(out, "process_open_fds", n - 1);  // without the one just opened
  }

  // The allocator's view of the heap.
  struct mallinfo2 mi = mallinfo2();
  line(out, "runtime_heap_arena_bytes", static_cast<double>(mi.arena));
  line(out, "runtime_heap_free_bytes", static_cast<double>(mi.fordblks));
  // Blocks the allocator maps directly are not part of uordblks, so hblkhd is added to get
  // everything in use.
  line(out, "runtime_heap_in_use_bytes", static_cast<double>(mi.uordblks + mi.hblkhd));
  line(out, "runtime_heap_mapped_bytes", static_cast<double>(mi.hblkhd));
  return out;
}

// Needs at least one global label: the separator after them is written unconditionally, so an
// empty set would turn x{a="1"} into x{, a="1"}. WritePrometheus below handles the empty set
// itself.
std::string AddGlobalLabelsToLines(std::string_view text, const Labels& global) {
  std::string out;
  std::string labels;
  for (const auto& [k, v] : global) {
    if (!labels.empty()) labels += ", ";
    AppendLabel(labels, k, v);
  }
  while (!text.empty()) {
    auto nl = text.find('\n');
    // For a last line without a newline nl is npos and substr takes the rest; the output gets its
    // newline all the same.
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (l.empty()) continue;
    if (l.front() == '#') {  // comments and type lines are not samples
      out += l;
      out.push_back('\n');
      continue;
    }
    // Global labels go in front of the line's own: x{a="1"} 5 becomes x{instance="gw1", a="1"} 5.
    auto brace = l.find('{');
    if (brace != std::string_view::npos) {
      out += l.substr(0, brace + 1);
      out += labels;
      out += ", ";
      out += l.substr(brace + 1);
    } else {
      auto blank = l.find(' ');
      // A name without a value is no sample and is dropped.
      if (blank == std::string_view::npos) continue;
      out += l.substr(0, blank);
      out.push_back('{');
      out += labels;
      out.push_back('}');
      out += l.substr(blank);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace detail

// ---- built-in metrics ----

namespace {

// One registered metric that stands for a whole group of series: it ignores its own id when
// writing and emits the names from RuntimeLines().
class RuntimeMetric final : public Metric {
 public:
  static Result<std::shared_ptr<RuntimeMetric>> Create() {
    Options o{.Name = "Process Runtime Statistics",
              .Permission = PermitAdmin,
              .ExpertiseLevel = ExpertiseLevelDeveloper};
    // The constructor is private, so Create() is the only way in and std::make_shared cannot be
    // used. init() comes before Register(), so the registry is not handed a metric without id and
    // options.
    std::shared_ptr<RuntimeMetric> m(new RuntimeMetric());
    if (Error err = m->init("_runtime", {}, &o); err) return errors::Unexpected(err);
    if (Error err = detail::RegisterHook::Register(m); err) return errors::Unexpected(err);
    return m;
  }

  void WritePrometheus(std::string& out) const override {
    std::string lines = detail::RuntimeLines();
    Labels global = GlobalLabels();
    if (global.empty()) {
      out += lines;
      return;
    }
    out += detail::AddGlobalLabelsToLines(lines, global);
  }

 private:
  RuntimeMetric() = default;
};

// Reduces placeholders to one label value: "[commit unknown]" becomes "unknown". The word may
// stand anywhere in the text.
std::string knownOr(const std::string& v) {
  return v.find("unknown") != std::string::npos ? "unknown" : v;
}

// Clang defines __GNUC__ too, so it has to be tested first, here and in compilerVersion().
std::string compilerName() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "unknown";
#endif
}

std::string compilerVersion() {
#if defined(__clang__)
  return fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// A gauge callback must return a number, so a statistic that cannot be read is exported as 0
// rather than left out. Integers above 2^53 lose their lowest bits in the conversion.
template <class T>
double orZero(std::optional<T> v) {
  return v ? static_cast<double>(*v) : 0.0;
}

}  // namespace

namespace detail {

// The returned handles are dropped because the registry keeps the metrics. Nothing is rolled back
// on an error: what was created before it stays registered.
Error CreateBuiltinMetrics(const std::string& comment) {
  info::Info bi = info::GetInfo();
  Labels infoLabels = {
      {"version", knownOr(bi.Version)},
      {"commit", knownOr(bi.Commit)},
      {"build_options", knownOr(bi.BuildOptions)},
      {"build_user", knownOr(bi.BuildUser)},
      {"build_host", knownOr(bi.BuildHost)},
      {"build_date", knownOr(bi.BuildDate)},
      {"build_source", knownOr(bi.BuildSource)},
      {"comment", comment},
      {"os", "linux"},
      {"arch", archName()},
      {"compiler", compilerName()},
      {"compiler_version", compilerVersion()},
  };
  // The value is a constant 1; the information is in the labels.
  if (auto r = NewGauge("info", std::move(infoLabels), [] { return 1.0; }); !r) return r.error();
  if (auto r = RuntimeMetric::Create(); !r) return r.error();

  struct HostGauge {
    const char* id;
    const char* name;
    std::function<double()> fn;
  };
  // The eleven gauges draw on three sources, so an export that finishes within the cache time
  // costs three queries. Slashes in an id become underscores on export: "host/mem/total" is
  // written as host_mem_total.
  const HostGauge gauges[] = {
      {"host/load/avg/1", "Host Load Avg 1min", [] { return orZero(LoadAvg1()); }},
      {"host/load/avg/5", "Host Load Avg 5min", [] { return orZero(LoadAvg5()); }},
      {"host/load/avg/15", "Host Load Avg 15min", [] { return orZero(LoadAvg15()); }},
      {"host/mem/total", "Host Memory Total", [] { return orZero(MemTotal()); }},
      {"host/mem/used", "Host Memory Used", [] { return orZero(MemUsed()); }},
      {"host/mem/available", "Host Memory Available", [] { return orZero(MemAvailable()); }},
      {"host/mem/used/percent", "Host Memory Used in Percent",
       [] { return orZero(MemUsedPercent()); }},
      {"host/disk/total", "Host Disk Total", [] { return orZero(DiskTotal()); }},
      {"host/disk/used", "Host Disk Used", [] { return orZero(DiskUsed()); }},
      {"host/disk/free", "Host Disk Free", [] { return orZero(DiskFree()); }},
      {"host/disk/used/percent", "Host Disk Used in Percent",
       [] { return orZero(DiskUsedPercent()); }},
  };
  for (const auto& g : gauges) {
    Options o{.Name = g.name, .Permission = PermitUser};
    if (auto r = NewGauge(g.id, {}, g.fn, &o); !r) return r.error();
  }

  struct LogCounter {
    const char* id;
    const char* name;
    uint64_t (*fn)();
  };
  // The logger keeps the counts; the counters fetch them through these functions, so nothing has
  // to be added up here.
  const LogCounter counters[] = {
      {"logs/warning/total", "Total Warning Log Lines", log::TotalWarningLogLines},
      {"logs/error/total", "Total Error Log Lines", log::TotalErrorLogLines},
      {"logs/critical/total", "Total Critical Log Lines", log::TotalCriticalLogLines},
  };
  for (const auto& c : counters) {
    Options o{.Name = c.name, .Permission = PermitUser};
    if (auto r = NewFetchingCounter(c.id, {}, c.fn, &o); !r) return r.error();
  }
  return {};
}

}  // namespace detail

}  // namespace foundation::metrics
