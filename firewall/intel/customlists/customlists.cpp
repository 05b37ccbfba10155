/*
 * Keeps the entries of a user's block file in memory and answers lookups against them. The
 * scheduled task, the "config change" hook and the endpoint go through checkAndUpdateFilterList,
 * which compares path and modification time under loadMu and calls parseFile when either differs.
 * parseFile has readFile fill private sets and then exchanges them with those the lookups read.
 * Where both locks are needed, loadMu is taken before filterListLock; keep that order. prep stores
 * the option getter and start creates the task, so a check that comes earlier returns at once or
 * finds no task to move.
 */
#include "firewall/intel/customlists/customlists.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "firewall/network/netutils/ip.hpp"
#include "foundation/api/api.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/scheduler.hpp"
#include "foundation/modules/tasks.hpp"
#include "foundation/notifications/module.hpp"
#include "foundation/notifications/notifications.hpp"

namespace firewall::intel::customlists {

namespace api = foundation::api;
namespace config = foundation::config;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace modules = foundation::modules;
namespace netutils = firewall::network::netutils;
namespace notes = foundation::notifications;
namespace structs = foundation::structs;
using foundation::Result;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstCheckDelay = 20s;
// Counted from each check that finds a path, not from the previous due time, so a check started by
// a configuration change also moves the next one.
constexpr auto kCheckInterval = 60s;

const char kHelp[] =
    "The file is checked every couple minutes and will be automatically reloaded when it has "
    "changed.  \n"
    "Entries may be one of:  \n"
    "- Domain: `example.com`  \n"
    "- IP Address: `10.0.0.1`  \n"
    "- Country Code (based on IP): `US`  \n"
    "- AS (Autonomous System): `AS1234`\n"
    "\n"
    "Everything after the first element of a line, comments starting with a '#', and empty "
    "lines are ignored.  \n"
    "The settings \"Block Subdomains of Filter List Entries\" and \"Block Domain Aliases\" also "
    "apply to the custom filter list.  \n"
    "Lists in the \"Hosts\" format are not supported.\n"
    "\n"
    "Please note that the custom filter list is fully loaded into memory. This can have a "
    "negative impact on your device if big lists are loaded.";

// Process-wide state; leaked so that detached tasks and hooks may still use it.
struct State {
  // Guards lists; a load holds it exclusively only to swap new sets in.
  std::shared_mutex filterListLock;
  FilterLists lists;

  // Serialises loads; guards everything below.
  std::mutex loadMu;
  // Path and time of the last load that succeeded; a check skips the load only when both still
  // match.
  std::string filterListFilePath;
  std::optional<modules::WallTime> filterListFileModifiedTime;
  // Empty until prep has stored it.
  config::StringOption getFilePath;
  // Atomic because now, setWarning and resolve read it without asking for loadMu.
  std::atomic<modules::Module*> module{nullptr};
  std::shared_ptr<modules::Task> parserTask;
};

State& S() {
  static State* s = new State();
  return *s;
}

// Uses the scheduler's clock once the module is registered, so that planned times and the
// scheduler agree even when that clock is replaced; before that, the system clock.
modules::WallTime now() {
  modules::Module* m = S().module;
  if (m != nullptr) return modules::Scheduler::Of(m->GetFramework()).Now();
  return modules::WallClock::now();
}

std::optional<modules::WallTime> modifiedTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return modules::WallTime(std::chrono::duration_cast<modules::WallClock::duration>(d));
}

void setWarning(const std::string& title, const Error& err) {
  if (modules::Module* m = S().module) m->Warning(std::string(ParseWarningID), title, err.Message());
}

void resolve(std::string_view id) {
  if (modules::Module* m = S().module) m->Resolve(std::string(id));
}

// Reads the file line by line into lists; counts lines and rejected lines.
// The file must be a regular file, so that a pipe or device named by the
// option cannot hold the check forever.
// opened tells whether an error came after the file was opened.
Error readFile(const std::string& path, FilterLists& lists, size_t& lines, size_t& invalid,
               bool& opened) {
  // Stays false until the regular-file test has passed, so parseFile reports a directory as a file
  // that failed to open.
  opened = false;
  // O_NONBLOCK lets the open of a pipe return at once instead of waiting for a writer; the type
  // test below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  // Closes the descriptor on each way out, including a std::bad_alloc that passes through to
  // parseFile.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Errorf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return errors::Errorf("open {}: not a regular file", path);
  opened = true;

  // Lines are counted whether blank, comment or entry, so all of them weigh in parseFile's ratio.
  // One '\r' is cut to accept files with CRLF ends.
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines++;
    if (!parseLine(line, lists)) invalid++;
  };
  std::string pending;  // the start of a line that goes on in the next chunk
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("read {}: {}", path, std::strerror(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (pending.size() + part.size() > MaxLineLength) {
        return errors::Errorf("read {}: line {} is longer than {} bytes", path, lines + 1,
                              MaxLineLength);
      }
      if (nl == std::string_view::npos) {
        pending.append(part);
        break;
      }
      if (pending.empty()) {
        take(part);
      } else {
        // A chunk that ends in "exam" followed by one that starts with "ple.com\n" gives
        // "example.com" here.
        pending.append(part);
        take(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its newline: "DE\nUS" and "DE\nUS\n" both count two lines.
  if (!pending.empty()) take(pending);
  return {};
}

std::string parseStatusMessage(const std::string& path, const FilterLists& l) {
  return fmt::format(
      "Custom filter list loaded from file {}:  \n{} Domains  \n{} IPs  \n{} Autonomous Systems  "
      "\n{} Countries",
      path, l.domains.size(), l.ipAddresses.size(), l.autonomousSystems.size(),
      l.countryCodes.size());
}

Error registerOption() {
  using structs::Value;
  auto opt = std::make_shared<config::Option>(config::Option{
      .Name = "Custom Filter List",
      .Key = std::string(CfgOptionCustomListFileKey),
      .Description = "Specify the file path to a custom filter list, which will be automatically "
                     "refreshed. Any connections matching a domain, IP address, Country or ASN in "
                     "the file will be blocked.",
      .Help = kHelp,
      .OptType = config::OptTypeString,
      .ExpertiseLevel = config::ExpertiseLevelExpert,
      .ReleaseLevel = config::ReleaseLevelStable,
      .RequiresRestart = false,
      .DefaultValue = Value(std::string()),
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation),
               Value::Int(cfgOptionCustomListFileOrder)},
              {std::string(config::CategoryAnnotation),
               Value(std::string(cfgOptionCustomListCategoryAnnotation))},
              {std::string(config::DisplayHintAnnotation), Value(std::string("file-picker"))},
          },
  });
  return config::Register(opt);
}

Error registerEndpoint() {
  // The endpoint registry is process-wide and refuses a path twice; the
  // process has one module "customlists", so the first registration stands.
  static std::once_flag once;
  static Error* result = new Error();
  std::call_once(once, [] {
    api::Endpoint e;
    e.Path = std::string(EndpointPath);
    e.Read = api::NotSupported;
    e.Write = api::PermitUser;
    // Read once, at the first start, so registerModule must have stored the module by then.
    e.BelongsTo = S().module;
    e.ActionFunc = [](api::Request&) -> Result<std::string> {
      if (Error err = checkAndUpdateFilterList()) {
        return errors::Unexpected(errors::Wrap(err, "failed to load custom filter list"));
      }
      return std::string(EndpointAnswer);
    };
    e.Name = "Update custom filter list";
    e.Description = "Reload the filter list from the configured file.";
    *result = api::RegisterEndpoint(std::move(e));
  });
  return *result;
}

Error prep() {
  {
    // Declared before the lock and so destroyed after it: the old sets are freed once readers can
    // go on.
    FilterLists empty;
    std::unique_lock l(S().filterListLock);
    std::swap(S().lists, empty);
  }
  if (Error err = registerOption()) return err;
  auto getter = config::Concurrent.GetAsString(CfgOptionCustomListFileKey, "");
  std::lock_guard l(S().loadMu);
  S().getFilePath = std::move(getter);
  return {};
}

Error start() {
  modules::Module* m = S().module;
  if (m == nullptr) return errors::New("customlists: module not registered");
  // The check's error is dropped here and in the task: parseFile has already logged it and set the
  // warning.
  if (Error err = m->RegisterEventHook("config", "config change", "update custom filter list",
                                       [](const foundation::concurrency::Context&, const std::any&) {
                                         (void)checkAndUpdateFilterList();
                                         return Error();
                                       })) {
    return err;
  }
  auto task = modules::NewTask(m, std::string(TaskName),
                               [](const foundation::concurrency::Context&, modules::Task&) {
                                 (void)checkAndUpdateFilterList();
                                 return Error();
                               });
  task->Schedule(now() + kFirstCheckDelay);
  {
    // A check that comes before this store finds no task to move, so the first run stays at its 20
    // seconds.
    std::lock_guard l(S().loadMu);
    S().parserTask = task;
  }
  return registerEndpoint();
}

}  // namespace

// Takes no loadMu; checkAndUpdateFilterList holds it around the call.
Error parseFile(const std::string& path) {
  auto& s = S();
  FilterLists fresh;
  size_t lines = 0, invalid = 0;
  if (!path.empty()) {
    Error err;
    bool opened = false;
    try {
      err = readFile(path, fresh, lines, invalid, opened);
    } catch (const std::bad_alloc&) {
      err = errors::Errorf("read {}: out of memory", path);
    }
    if (err) {
      log::Warningf("intel/customlists: failed to parse file {}", err);
      setWarning(opened ? "Failed to read custom filter list" : "Failed to open custom filter list",
                 err);
      return err;
    }
  }

  // Both are taken before the swap, after which fresh holds the old sets.
  const std::string status = parseStatusMessage(path, fresh);
  const size_t total = fresh.Size();
  {
    std::unique_lock l(s.filterListLock);
    std::swap(s.lists, fresh);
  }
  fresh = FilterLists();  // the old sets go outside the lock
  if (path.empty()) return {};

  // Zero lines give no number (0/0), which clears the warning.
  float ratio = static_cast<float>(invalid) / static_cast<float>(lines);
  // One bad line in ten gives exactly 0.1f and passes; two in ten warn. The new sets are already
  // in force either way.
  if (ratio > 0.1f) {
    log::Warning("intel/customlists: Too many invalid lines");
    if (modules::Module* m = s.module) {
      m->Warning(std::string(TooManyInvalidLinesID), "Custom filter list has many invalid lines",
                 fmt::format("{} out of {} lines are invalid.\n\t\t\t Check if you are using the "
                             "correct file format and if the path to the custom filter list is "
                             "correct.",
                             invalid, lines));
    }
  } else {
    resolve(TooManyInvalidLinesID);
  }

  log::Infof("intel/customlists: loaded {} entries from {}", total, path);
  notes::NotifyInfo(std::string(ParseStatusEventID), "Custom filter list loaded successfully.",
                    status);
  // Only a load that read a file gets here, so an earlier read warning goes once reading works
  // again.
  resolve(ParseWarningID);
  return {};
}

Error checkAndUpdateFilterList() {
  auto& s = S();
  // Held through the whole load. After a success, a second trigger that waited here finds path and
  // time already recorded and returns without reading.
  std::lock_guard l(s.loadMu);
  if (!s.getFilePath) return {};
  std::string path = s.getFilePath();
  // Returns before the rescheduling: the entries stay in force and the periodic checks end until
  // another trigger finds a path.
  if (path.empty()) return {};

  // Placed before the load so that a failed one is tried again. A check 30 seconds after the last
  // moves the next from 60 to 90.
  if (s.parserTask) s.parserTask->Schedule(now() + kCheckInterval);

  // A file that cannot be examined counts as changed.
  modules::WallTime mtime = modifiedTime(path).value_or(now());
  // mtime was taken before reading, so a write during the load shows as a different time at the
  // next check.
  if (path == s.filterListFilePath && s.filterListFileModifiedTime == mtime) return {};
  if (Error err = parseFile(path)) return err;
  s.filterListFilePath = path;
  s.filterListFileModifiedTime = mtime;
  return {};
}

// Matches the stored text exactly; "de" does not find "DE".
bool LookupCountry(std::string_view code) {
  std::shared_lock l(S().filterListLock);
  return S().lists.countryCodes.contains(code);
}

bool LookupASN(uint32_t asn) {
  std::shared_lock l(S().filterListLock);
  return S().lists.autonomousSystems.contains(asn);
}

bool LookupIP(const netutils::IP& ip) {
  if (ip.Empty()) return false;
  std::string text = ip.String();
  std::shared_lock l(S().filterListLock);
  return S().lists.ipAddresses.contains(text);
}

// Names are stored with their final dot, so "example.com" is not found.
bool LookupDomain(std::string_view fqdn) {
  std::shared_lock l(S().filterListLock);
  return S().lists.domains.contains(fqdn);
}

std::optional<std::string> LookupDomains(std::span<const std::string> fqdns) {
  // One lock for the whole loop; taken per name, a swap could fall between two of them.
  std::shared_lock l(S().filterListLock);
  for (const auto& d : fqdns) {
    if (S().lists.domains.contains(d)) return d;
  }
  return std::nullopt;
}

Counts GetCounts() {
  std::shared_lock l(S().filterListLock);
  const auto& f = S().lists;
  return {f.domains.size(), f.ipAddresses.size(), f.autonomousSystems.size(),
          f.countryCodes.size()};
}

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::InitComponent();
    modules::InitComponent();
    config::InitComponent();
    api::InitComponent();
    notes::InitComponent();
    (void)detail::registerModule(modules::Default());
  });
}

namespace detail {

modules::Module* registerModule(modules::Framework& fw) {
  modules::Module* m = fw.Register(std::string(ModuleName), prep, start, nullptr, {"base"});
  if (m == nullptr) return nullptr;
  // Has to happen before the framework starts, since start fails without it.
  S().module.store(m);
  return m;
}

std::shared_ptr<modules::Task> parserTask() {
  std::lock_guard l(S().loadMu);
  return S().parserTask;
}

void resetForTesting() {
  auto& s = S();
  std::lock_guard l(s.loadMu);
  {
    std::unique_lock w(s.filterListLock);
    s.lists = FilterLists();
  }
  // Forgotten too, or the next check of the same file would skip the load and leave the sets
  // empty.
  s.filterListFilePath.clear();
  s.filterListFileModifiedTime.reset();
}

}  // namespace detail

}  // namespace firewall::intel::customlists
