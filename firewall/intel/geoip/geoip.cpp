#include "firewall/intel/geoip/geoip.hpp"

#include <new>
#include <utility>

#include "firewall/updates/updates.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/updater/unpack.hpp"

namespace firewall::intel::geoip {

namespace errors = foundation::errors;
namespace log = foundation::log;
namespace modules = foundation::modules;
namespace updater = foundation::updater;
using foundation::concurrency::Context;
using foundation::concurrency::Signal;
using network::netutils::IP;

const Error& ErrNotAvailable() {
  static const Error e = errors::Sentinel("geoip database not available");
  return e;
}

// updateBroadcaster

bool updateBroadcaster::NeedsUpdate() const {
  std::shared_lock lock(rw);
  return db == nullptr || db->File.UpgradeAvailable();
}

void updateBroadcaster::ReplaceDatabase(std::shared_ptr<const geoIPDB> next) {
  std::shared_ptr<const geoIPDB> old;
  {
    std::unique_lock lock(rw);
    old = std::exchange(db, std::move(next));
    if (waiter) {
      waiter->Close();
      waiter.reset();
    }
  }
  // old goes out of scope here, outside the lock; its reader closes once the
  // last lookup that took it is done.
}

bool updateBroadcaster::failedStillSelected() const {
  std::lock_guard lock(failedMu);
  // Selecting another version signals the handle's holders.
  return failed && !failed->UpgradeAvailable();
}

void updateBroadcaster::setFailed(std::optional<updater::File> file) {
  std::optional<updater::File> old;
  std::lock_guard lock(failedMu);
  old = std::exchange(failed, std::move(file));
}

// updateWorker

updateWorker::updateWorker(modules::Module* module, FileSource source)
    : module_(module), source_(std::move(source)) {}

void updateWorker::SetFileSource(FileSource source) {
  std::lock_guard lock(sourceMu_);
  source_ = std::move(source);
}

FileSource updateWorker::fileSource() const {
  std::lock_guard lock(sourceMu_);
  return source_;
}

std::shared_ptr<DatabaseReader> updateWorker::GetReader(bool v6, bool wait) {
  updateBroadcaster& b = v6 ? this->v6 : v4;
  {
    std::shared_lock lock(b.rw);
    if (b.db) return b.db->Reader;
  }
  if (!wait) return nullptr;

  Signal waiter;
  {
    std::unique_lock lock(b.rw);
    if (b.db) return b.db->Reader;
    if (!b.waiter) b.waiter.emplace();
    waiter = *b.waiter;
  }
  triggerUpdate();
  if (waiter.WaitFor(readerWait)) return GetReader(v6, false);
  return nullptr;
}

void updateWorker::triggerUpdate() {
  uint64_t gen = 0;
  {
    std::lock_guard lock(runMu_);
    if (!running_ && module_ != nullptr) {
      running_ = true;
      gen = ++gen_;
    }
  }
  if (module_ == nullptr) log::Warning("geoip: no module to run the updater on");
  if (gen != 0) {
    // The run counts as ended once the framework lets go of it, however it
    // ends: returned, never begun (the module stopping first) or no thread.
    struct Ended {
      updateWorker* w;
      uint64_t gen;
      ~Ended() { w->workerEnded(gen); }
    };
    std::shared_ptr<Ended> ended(new Ended{this, gen});
    module_->StartServiceWorker("geoip-updater", restartBackoff,
                                [this, ended](const Context& ctx) { return run(ctx); });
  }
  (void)trigger_.TrySend(true);
}

void updateWorker::workerEnded(uint64_t gen) {
  std::lock_guard lock(runMu_);
  if (gen_ == gen) running_ = false;
}

Error updateWorker::run(const Context& ctx) {
  struct Version {
    updateBroadcaster* b;
    std::string_view resource;
    const char* name;
  };
  const Version versions[] = {{&v4, v4ResourceID, "v4"}, {&v6, v6ResourceID, "v6"}};
  for (;;) {
    for (const Version& v : versions) {
      if (!v.b->NeedsUpdate()) continue;
      // Lookups wake the worker again and again; a version that failed is
      // left alone until another one is selected.
      if (v.b->failedStillSelected()) continue;
      std::optional<updater::File> file;
      auto db = getGeoIPDB(v.resource, &file);
      if (!db) {
        log::Warningf("geoip: failed to get {} database: {}", v.name, db.error().Message());
        v.b->setFailed(std::move(file));
        continue;
      }
      v.b->setFailed(std::nullopt);
      v.b->ReplaceDatabase(std::move(*db));
    }
    if (trigger_.Receive(ctx)) continue;
    // The module's start replaces the context it had before: go on with the
    // new one. A pending signal stays for the restarted run, which begins
    // with a pass anyway.
    const Context current = module_->Ctx();
    if (!module_->IsStopping() && current != ctx && !current.Err()) {
      return modules::ErrRestartNow();
    }
    return {};
  }
}

Result<std::shared_ptr<const geoIPDB>> updateWorker::getGeoIPDB(
    std::string_view resourceID, std::optional<updater::File>* handle) const {
  log::Debugf("geoip: opening database {}", resourceID);
  FileSource source = fileSource();
  if (!source) return errors::Unexpected(errors::New("getting file: no resource source"));
  auto file = source(resourceID);
  if (!file) return errors::Unexpected(errors::Wrap(file.error(), "getting file"));
  if (handle != nullptr) *handle = *file;
  auto path = file->Unpack(".gz", updater::UnpackGZIP);
  if (!path) return errors::Unexpected(errors::Wrap(path.error(), "unpacking file"));
  auto reader = DatabaseReader::Open(*path);
  if (!reader) return errors::Unexpected(errors::Wrap(reader.error(), "failed to open"));
  log::Debugf("geoip: successfully opened database {}", resourceID);
  auto db = std::shared_ptr<const geoIPDB>(new (std::nothrow) geoIPDB{std::move(*reader), *file});
  if (!db) return errors::Unexpected(errors::New("failed to open: out of memory"));
  return db;
}

Result<Location> updateWorker::GetLocation(const IP& ip) {
  // IPv4 addresses, also in their mapped 16-byte form, are in the IPv4
  // database; everything else, ::a.b.c.d included, in the IPv6 one.
  const bool v4addr = ip.Len() == network::netutils::IPv4Len ||
                      (ip.Len() == network::netutils::IPv6Len && ip.Is4());
  if (ip.Empty()) return errors::Unexpected(errors::New("invalid IP address"));
  std::shared_ptr<DatabaseReader> reader = GetReader(!v4addr, true);
  if (!reader) return errors::Unexpected(ErrNotAvailable());
  Location loc;
  if (Error e = reader->Lookup(v4addr ? ip.To4() : ip, loc)) return errors::Unexpected(e);
  loc.FillMissingInfo();
  return loc;
}

// Package level.

namespace {

updateWorker*& packageWorker() {
  static updateWorker* w = nullptr;
  return w;
}

// The database files are resources of the updates module.
Result<updater::File> updatesFileSource(std::string_view identifier) {
  return firewall::updates::GetFile(identifier);
}

}  // namespace

namespace detail {

updateWorker* registerModule(modules::Framework& fw, FileSource source) {
  struct Holder {
    updateWorker* worker = nullptr;
  };
  auto* holder = new Holder();  // lives for the process, like the module
  modules::Module* m =
      fw.Register("geoip",
                  [holder, &fw]() -> Error {
                    modules::Module* self = fw.GetModule("geoip");
                    return self->RegisterEventHook(
                        "updates", "resource update", "Check for GeoIP database updates",
                        [holder](const Context&, const std::any&) -> Error {
                          holder->worker->triggerUpdate();
                          return {};
                        });
                  },
                  nullptr, nullptr, {"base", "updates"});
  if (m == nullptr) return nullptr;
  holder->worker = new updateWorker(m, std::move(source));
  return holder->worker;
}

}  // namespace detail

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::InitComponent();
    modules::InitComponent();
    firewall::updates::InitComponent();
    packageWorker() = detail::registerModule(modules::Default(), updatesFileSource);
  });
}

updateWorker* worker() { return packageWorker(); }

Result<Location> GetLocation(const IP& ip) {
  updateWorker* w = worker();
  if (w == nullptr) return errors::Unexpected(ErrNotAvailable());
  return w->GetLocation(ip);
}

bool IsInitialized(bool v6, bool wait) {
  updateWorker* w = worker();
  return w != nullptr && w->IsInitialized(v6, wait);
}

}  // namespace firewall::intel::geoip
