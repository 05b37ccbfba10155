/*
 * Maintains a local cache database and Bloom filters of listed entities and answers lookups from
 * them. Two event hooks set by prep lead through tryListUpdate to performUpdate, which refreshes
 * the index, chooses list files by version and sends each through a decode, process and write
 * pipeline. Lookups ask the filters first and read the database only on a possible hit. The loaded
 * flag joins both sides: start sets it if version and filters can be read from the cache,
 * otherwise a completed pass over the chosen files does. The cache version is stored only after
 * the cleanup, so a failed update is chosen again.
 */
#include "firewall/intel/filterlists/filterlists.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <new>
#include <utility>

#include "firewall/netenv/online.hpp"
#include "firewall/updates/updates.hpp"
#include "foundation/concurrency/group.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/structs/serial.hpp"
#include "foundation/utils/duration.hpp"

namespace firewall::intel::filterlists {

namespace errors = foundation::errors;
namespace database = foundation::database;
namespace dsd = foundation::formats::dsd;
namespace log = foundation::log;
namespace modules = foundation::modules;
namespace semver = foundation::utils::semver;
namespace updater = foundation::updater;
using foundation::concurrency::Context;
using foundation::concurrency::ErrGroup;
using foundation::concurrency::Signal;
using network::netutils::IP;
using Sources = std::vector<std::string>;

namespace {

// The constructor makes two of these: one with a record cache of 10 for reads, one with 0 so that
// a bulk import does not pass through a record cache.
database::InterfacePtr makeInterface(int cacheSize) {
  database::Options o;
  o.Local = true;
  o.Internal = true;
  o.CacheSize = cacheSize;
  return database::NewInterface(o);
}

// Whole seconds of the wall clock. This is the default for now, which both stamps UpdatedAt and
// yields the purge threshold; the two have to come from the same clock to be comparable.
int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A list the way the log shows one: "[a b c]".
template <class T, class F>
std::string listText(const std::vector<T>& items, F text) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += text(items[i]);
  }
  return out + "]";
}

std::string idsText(const std::vector<std::string>& ids) {
  return listText(ids, [](const std::string& s) { return s; });
}

std::string filesText(const std::vector<updater::File>& files) {
  return listText(files,
                  [](const updater::File& f) { return f.Identifier() + "@" + f.Version(); });
}

// An exception escaping a thread of the group becomes its error.
template <class F>
std::function<Error()> recovering(F fn) {
  // fn is moved into the returned function because that function is run after this call has
  // returned.
  return [fn = std::move(fn)]() -> Error {
    try {
      return fn();
    } catch (const std::exception& e) {
      return errors::New(e.what());
    } catch (...) {
      return errors::New("unknown panic");
    }
  };
}

}  // namespace

// The type is compared without regard to case and is itself left unchanged, as are entities of
// other types. "Example.COM" becomes "example.com.", and a name that already ends in a dot gets no
// second one. An empty entity would become ".", so processEntry has to reject it before calling
// this.
void normalizeEntry(listEntry& e) {
  if (toLower(e.Type) != "domain") return;
  e.Entity = toLower(e.Entity);
  if (e.Entity.empty() || e.Entity.back() != '.') e.Entity += '.';
}

filterLists::filterLists(modules::Module* module, FileSource source)
    : now(systemNow),
      module_(module),
      source_(std::move(source)),
      cache_(makeInterface(10)),
      writer_(makeInterface(0)) {
  // defaultFilter_ is set on both paths and never reseated afterwards. Updates replace its
  // contents instead of the pointer, so the reference given out by defaultFilter() stays valid for
  // the life of the object.
  auto f = scopedBloom::create();
  if (f) {
    defaultFilter_ = std::move(*f);
  } else {
    // Unsized filters answer "possibly" to every test: lookups still work,
    // through the database.
    log::Errorf("intel/filterlists: failed to create bloom filters: {}", f.error().Message());
    defaultFilter_ = std::make_unique<scopedBloom>();
  }
}

// The loaded signal.

Signal filterLists::loadedSignal() const {
  // The signal is handed out by value. stop puts a new one in its place, so a caller that wants to
  // wait across a restart must ask again.
  std::lock_guard lock(loadedMu_);
  return loadedSig_;
}

// Signal and flag change under one lock, so stop cannot slip in between them. The release store
// pairs with the acquire load in isLoaded: a thread that sees true also sees the filter contents
// written before it.
void filterLists::markLoaded() {
  std::lock_guard lock(loadedMu_);
  loadedSig_.Close();
  loaded_.store(true, std::memory_order_release);
}

// Module functions.

Error filterLists::prep() {
  // Without a module there is nothing to hook into, and updates run only when called directly.
  if (module_ == nullptr) return {};
  Error err = module_->RegisterEventHook(
      "updates", std::string(firewall::updates::ResourceUpdateEvent), "Check for blocklist updates",
      [this](const Context& ctx, const std::any&) -> Error {
        // The flag is read at each event, not at registration, so the trigger can be switched
        // while the module runs.
        if (ignoreUpdateEvents.load()) return {};
        return tryListUpdate(ctx);
      });
  if (err) return errors::Wrap(err, "failed to register resource update event handler");
  err = module_->RegisterEventHook(
      "netenv", "online status changed", "Check for blocklist updates",
      [this](const Context& ctx, const std::any&) -> Error {
        // ignoreNetEnvEvents starts as true, so this trigger stays silent until someone clears it.
        // The event reports a change in either direction, hence the check that the device is now
        // online.
        if (ignoreNetEnvEvents.load() || !firewall::netenv::Online()) return {};
        return tryListUpdate(ctx);
      });
  if (err) return errors::Wrap(err, "failed to register online status changed event handler");
  return {};
}

// The cache counts as usable only if both its version and the filters can be read. The exclusive
// lock keeps lookups out while the filters are being filled.
Error filterLists::start() {
  std::unique_lock lock(filterListLock_);
  Error err;
  auto version = getCacheDatabaseVersion(*cache_);
  if (!version) {
    err = version.error();
  } else {
    log::Debugf("intel/filterlists: cache database has version {}", version->String());
    if (Error e = defaultFilter_->loadFromCache(*cache_)) {
      err = errors::Wrap(e, "failed to initialize bloom filters");
    }
  }
  if (err) {
    log::Debugf("intel/filterlists: blocklists disabled, waiting for update ({})", err.Message());
    if (module_ != nullptr) {
      module_->Warning("filterlists:disabled", "Filter Lists Are Initializing",
                       "Filter lists are being downloaded and set up in the background. They "
                       "will be activated as configured when finished.");
    }
    // An unusable cache does not fail the start, since a first run has no stored version yet.
    // Lookups give no sources until performUpdate has applied files and calls markLoaded.
    return {};
  }
  log::Debug("intel/filterlists: using cache database");
  markLoaded();
  return {};
}

// The closed signal is replaced by an open one, so that waiting works again after a later start.
// Filters and cache stay as they are; only the flag turns lookups off.
Error filterLists::stop() {
  std::lock_guard lock(loadedMu_);
  loadedSig_ = Signal();
  loaded_.store(false, std::memory_order_release);
  return {};
}

// Lookups.

Result<Sources> filterLists::lookupBlockLists(std::string_view entityType, std::string_view value) {
  if (!isLoaded()) {
    log::Warningf("intel/filterlists: not searching for {} because filterlists not loaded",
                  makeListCacheKey(entityType, value));
    return Sources{};
  }
  // Held shared for the whole lookup, so lookups run side by side but not during the loading in
  // start.
  std::shared_lock lock(filterListLock_);
  // A "no" from a Bloom filter is definite and ends the lookup without touching the database. A
  // "yes" may be wrong and has to be confirmed by the record.
  if (!defaultFilter_->test(entityType, value)) return Sources{};
  const std::string key = makeListCacheKey(entityType, value);
  auto got = cache_->Get(key);
  Result<std::shared_ptr<entityRecord>> r;
  if (got) {
    // The stored form holds the answer; decoding the whole record would
    // cost more than reading it.
    if (auto sources = scanEntitySources(*got)) return std::move(*sources);
    // Reached when the scan could not give the sources from the stored form; the full decode then
    // decides between an answer and an error.
    r = asEntityRecord(*got);
  } else {
    r = errors::Unexpected(got.error());
  }
  if (!r) {
    // The filter said "possibly" but there is no record: an ordinary false positive, answered like
    // an entity on no list.
    if (errors::Is(r.error(), database::ErrNotFound())) return Sources{};
    log::Errorf("intel/filterlists: failed to get entries for key {}: {}", key,
                r.error().Message());
    return errors::Unexpected(r.error());
  }
  (*r)->Lock();
  // Copied while the record is locked, so the result does not depend on the record afterwards.
  Sources out = (*r)->Sources;
  (*r)->Unlock();
  return out;
}

Result<Sources> filterLists::LookupDomain(std::string_view domain) {
  // The empty name and the bare root name no domain and are answered without a lookup.
  if (domain.empty() || domain == ".") return Sources{};
  return lookupBlockLists("domain", domain);
}

Result<Sources> filterLists::LookupIP(const IP& ip) {
  if (ip.Len() == network::netutils::IPv4Len || (ip.Len() == network::netutils::IPv6Len && ip.Is4())) {
    return LookupIPv4(ip);
  }
  return LookupIPv6(ip);
}

Result<Sources> filterLists::LookupIPv4(const IP& ip) {
  if (ip.Empty() || !ip.Is4()) return errors::Unexpected(errors::New("invalid IPv4"));
  return lookupBlockLists("ipv4", ip.To4().String());
}

Result<Sources> filterLists::LookupIPv6(const IP& ip) {
  // A 4-byte address is accepted here too and widened by To16. Calling this directly with one asks
  // the "ipv6" lists, whereas LookupIP would have chosen "ipv4".
  if (ip.Len() != network::netutils::IPv4Len && ip.Len() != network::netutils::IPv6Len) {
    return errors::Unexpected(errors::New("invalid IPv6"));
  }
  return lookupBlockLists("ipv6", ip.To16().String());
}

// The string forms do no parsing: the text goes into filter test and key as given, so it must be
// spelled the way the list entries spell it.
Result<Sources> filterLists::LookupIPv4String(std::string_view ip) { return lookupBlockLists("ipv4", ip); }
Result<Sources> filterLists::LookupIPv6String(std::string_view ip) { return lookupBlockLists("ipv6", ip); }
Result<Sources> filterLists::LookupCountry(std::string_view c) { return lookupBlockLists("country", c); }
Result<Sources> filterLists::LookupASNString(std::string_view a) { return lookupBlockLists("asn", a); }

// The list index.

Result<Sources> filterLists::ResolveListIDs(const std::vector<std::string>& ids) {
  // One index update at most: should the index still be missing afterwards,
  // asking again would only repeat the same answer.
  for (int attempt = 0;; ++attempt) {
    // The first pass may find no index, fetch one and continue; the second either resolves or
    // gives up. Errors other than "not found" end the call at once, because an update is no answer
    // to an unreadable database.
    auto idx = getListIndexFromCache(*cache_);
    if (!idx) {
      if (errors::Is(idx.error(), database::ErrNotFound())) {
        if (attempt > 0) {
          return errors::Unexpected(errors::New("filter list index not available"));
        }
        if (Error err = updateListIndex()) return errors::Unexpected(err);
        continue;
      }
      log::Errorf("failed to resolved ids {}: {}", idsText(ids), idx.error().Message());
      return errors::Unexpected(idx.error());
    }
    // A cycle of categories leaves out nothing reachable; it is told once.
    std::vector<std::string> cycles;
    Sources resolved = (*idx)->getDistictSourceIDs(ids, &cycles);
    if (!cycles.empty()) {
      std::string text;
      for (const std::string& c : cycles) text += (text.empty() ? "" : ", ") + c;
      // The index version is part of the key, so the same cycles in a newer index are logged
      // again.
      std::string key = (*idx)->Version + "\n" + text;
      std::lock_guard lock(cyclesMu_);
      if (key != loggedCycles_) {
        log::Warningf("intel/filterlists: list index {} has category cycles: {}", (*idx)->Version,
                      text);
        loggedCycles_ = std::move(key);
      }
    }
    log::Debugf("intel/filterlists: resolved ids {} to {}", idsText(ids), idsText(resolved));
    return resolved;
  }
}

// The first call fetches a file handle and compares it with the cached index; later calls ask only
// whether that handle has an upgrade. Both performUpdate and ResolveListIDs come here, and the
// lock makes them take turns.
Error filterLists::updateListIndex() {
  std::lock_guard lock(listIndexUpdateLock_);
  if (!listIndexUpdate_) {
    auto f = source_(indexResourceID);
    if (!f) return f.error();
    listIndexUpdate_ = std::move(*f);
    auto cached = getListIndexFromCache(*cache_);
    if (!cached) {
      // Neither a missing nor an unreadable cached index stops the update; they differ only in the
      // log level, and the file read below replaces either.
      if (errors::Is(cached.error(), database::ErrNotFound())) {
        log::Info("filterlists: index not in cache, starting update");
      } else {
        log::Warningf("filterlists: failed to load index from cache, starting update: {}",
                      cached.error().Message());
      }
    } else {
      (*cached)->Lock();
      std::string v = (*cached)->Version;
      (*cached)->Unlock();
      // The cached index may carry a leading "v" that is cut off for the comparison: "v1.2.3" is
      // compared as "1.2.3".
      if (v.starts_with('v')) v.erase(0, 1);
      if (listIndexUpdate_->EqualsVersion(v)) {
        log::Debug("filterlists: index is up to date");
        return {};
      }
      log::Infof("filterlists: index from cache is outdated, starting update ({} != {})", v,
                 listIndexUpdate_->Version());
    }
  } else if (listIndexUpdate_->UpgradeAvailable()) {
    log::Info("filterlists: index update available, starting update");
    auto f = source_(indexResourceID);
    if (!f) return f.error();
    listIndexUpdate_ = std::move(*f);
  } else {
    return {};
  }

  std::string data;
  {
    std::ifstream in(listIndexUpdate_->Path(), std::ios::binary);
    if (!in) return errors::Errorf("open {}: cannot read file", listIndexUpdate_->Path());
    // The size is taken by seeking to the end and is checked before the buffer is allocated. A
    // failed tellg gives -1, which the check below catches as well.
    in.seekg(0, std::ios::end);
    auto size = static_cast<std::streamoff>(in.tellg());
    // A file of exactly kMaxIndexFileSize, 67108864 bytes, is still read.
    if (size < 0 || static_cast<size_t>(size) > kMaxIndexFileSize) {
      return errors::Errorf("index file {} is too large", listIndexUpdate_->Path());
    }
    in.seekg(0);
    data.resize(static_cast<size_t>(size));
    if (!in.read(data.data(), size)) return errors::Errorf("read {} failed", listIndexUpdate_->Path());
  }
  auto idx = std::make_shared<ListIndexFile>();
  // serial is a view of *idx, so loading into it fills the index object itself.
  auto serial = foundation::structs::Serial::Of(*idx);
  dsd::LoadResult res = dsd::Load(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), serial);
  if (res.err) return res.err;
  // The record gets its fixed key before Put, so a new index replaces the old one under the key
  // that getListIndexFromCache reads.
  if (Error err = idx->SetKey(listIndexKey)) return err;
  if (Error err = cache_->Put(idx)) return err;
  log::Debugf("intel/filterlists: updated list index in cache to {}", idx->Version);
  return {};
}

// Choosing and applying list files.

void filterLists::setHandle(std::optional<updater::File>& slot,
                            std::optional<updater::File> value) {
  slot = std::move(value);
}

// With the slots empty, the next getUpgradableFiles asks the source for each list again, even if
// no newer file has appeared.
void filterLists::dropListHandles() {
  std::lock_guard lock(filesMu_);
  baseFile_.reset();
  intermediateFile_.reset();
  urgentFile_.reset();
}

Result<std::vector<updater::File>> filterLists::getUpgradableFiles() {
  // Read once, so that all three lists are judged by the same state.
  const bool loaded = isLoaded();
  std::lock_guard lock(filesMu_);
  std::vector<updater::File> candidates;
  // Ties a handle slot to its resource. A list marked optional may be missing from the source; the
  // base list may not.
  struct List {
    std::optional<updater::File>* slot;
    std::string_view id;
    const char* name;
    bool optional;
  };
  for (List l : {List{&baseFile_, baseListResourceID, "base", false},
                 List{&intermediateFile_, intermediateListResourceID, "intermediate", true},
                 List{&urgentFile_, urgentListResourceID, "urgent", true}}) {
    // A list is passed over only if its file is known, has no upgrade and the lists are loaded.
    // While they are not loaded, every list is a candidate, since the cache cannot be relied on to
    // hold its entries.
    if (*l.slot && (*l.slot)->UpgradeAvailable() == false && loaded) continue;
    auto f = source_(l.id);
    if (!f) {
      // The slot is emptied so that a stale handle cannot cause this list to be passed over next
      // time. Only "not found" on an optional list is tolerated; another error aborts the whole
      // choice.
      l.slot->reset();
      if (l.optional && errors::Is(f.error(), updater::ErrNotFound())) continue;
      return errors::Unexpected(f.error());
    }
    *l.slot = *f;
    log::Tracef("intel/filterlists: {} file needs update, selected version {}", l.name,
                f->Version());
    candidates.push_back(std::move(*f));
  }
  return resolveUpdateOrder(std::move(candidates));
}

std::vector<updater::File> filterLists::resolveUpdateOrder(std::vector<updater::File> candidates) {
  // The sort is stable, so files of equal version keep the order base, intermediate, urgent in
  // which they were collected.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const updater::File& a, const updater::File& b) {
                     return a.SemVer() < b.SemVer();
                   });
  log::Tracef("intel/filterlists: order of updates: {}", filesText(candidates));

  // Stays 0.0.0 while the lists are not loaded or the version cannot be read, so that every file
  // above 0.0.0 counts as new.
  semver::Version cacheVersion;  // 0.0.0
  if (isLoaded()) {
    auto v = getCacheDatabaseVersion(*cache_);
    if (v) {
      cacheVersion = *v;
    } else if (!errors::Is(v.error(), database::ErrNotFound())) {
      log::Errorf("intel/filterlists: failed to get cache database version: {}",
                  v.error().Message());
    }
  }

  std::optional<size_t> startIdx;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const updater::File& f = candidates[i];
    log::Tracef("intel/filterlists: checking file with version {} against {}", f.Version(),
                cacheVersion.String());
    if (!(f.SemVer() > cacheVersion)) continue;
    if (!startIdx) {
      // A newer base list starts the data afresh, which makes the older files before it pointless;
      // the start therefore moves forward to it.
      startIdx = i;
    } else if (f.Identifier().ends_with(baseListResourceID)) {
      startIdx = i;
    }
  }
  if (!startIdx) {
    log::Tracef("intel/filterlists: nothing to process, latest version {} already in use",
                cacheVersion.String());
    return {};
  }
  candidates.erase(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(*startIdx));
  return candidates;
}

// Runs one update from choosing the files to storing the new version. A call made while another
// update runs returns success without doing anything, so success does not mean that the lists are
// current.
Error filterLists::performUpdate(const Context& ctx) {
  bool expected = false;
  if (!updateInProgress_.compare_exchange_strong(expected, true)) {
    log::Debug("intel/filterlists: upgrade already in progress");
    return {};
  }
  // Resets the flag on every way out, exceptions included; left set, it would block all later
  // updates.
  struct Clear {
    std::atomic<bool>* flag;
    ~Clear() { flag->store(false); }
  } clear{&updateInProgress_};

  // A failed index update is only logged, as the list files can be applied without it.
  if (Error err = updateListIndex()) {
    log::Errorf("intel/filterlists: failed update list index: {}", err.Message());
  }

  auto files = getUpgradableFiles();
  if (!files) {
    dropListHandles();
    return files.error();
  }
  log::Debugf("intel/filterlists: resources to update: {}", filesText(*files));
  if (files->empty()) {
    log::Debug("intel/filterlists: ignoring update, latest version is already used");
    return {};
  }

  // A failed application must be tried again at the next trigger, not only
  // once a newer file ships: forgetting the handles makes the next choice
  // start from the cache version, which was not advanced.
  Error failed = [&]() -> Error {
    // Without a base list, entries are added straight to the live filters. With one, that file and
    // those after it fill a fresh set, and lookups go on testing the old set until the swap.
    scopedBloom* target = defaultFilter_.get();
    std::unique_ptr<scopedBloom> fresh;
    bool cleanupRequired = false;
    for (size_t i = 0; i < files->size(); ++i) {
      const updater::File& f = (*files)[i];
      log::Debugf("intel/filterlists: applying update ({}) {} version {}", i, f.Identifier(),
                  f.Version());
      if (f.Identifier().ends_with(baseListResourceID)) {
        if (i != 0) {
          log::Warningf(
              "intel/filterlists: upgrade order is wrong, base file needs to be updated first "
              "not at idx {}",
              i);
        }
        auto made = newScopedBloom();
        if (!made) return errors::Wrapf(made.error(), "failed to process upgrade {}", f.Identifier());
        fresh = std::move(*made);
        target = fresh.get();
        cleanupRequired = true;
      }
      if (Error err = processListFile(ctx, *target, f)) {
        return errors::Wrapf(err, "failed to process upgrade {}", f.Identifier());
      }
    }
    // The swap comes after all files have succeeded, so a failure halfway leaves the live filters
    // of a base update as they were. It also precedes markLoaded, so that lookups never start on
    // filters still to be replaced.
    if (target != defaultFilter_.get()) defaultFilter_->replaceWith(*target);
    if (!isLoaded()) markLoaded();
    // Failing to save costs only the persisted copy; the filters in memory are complete and the
    // update goes on.
    if (Error err = defaultFilter_->saveToCache(*cache_)) {
      log::Errorf("intel/filterlists: failed to persist bloom filters in cache database: {}",
                  err.Message());
    }
    if (cleanupRequired) {
      // The cleanup runs as a module worker if there is a module, else directly. It is waited for
      // in either case, because its result decides whether the version below is stored.
      Error err = module_ != nullptr
                      ? module_->RunWorker("filterlists:cleanup",
                                           [this](const Context& c) {
                                             return removeAllObsoleteFilterEntries(c);
                                           })
                      : removeAllObsoleteFilterEntries(ctx);
      if (err) {
        if (module_ != nullptr) {
          module_->Warning(
              "filterlists:staledata", "Filter Lists May Overblock",
              "The Gatewright failed to delete outdated filter list data. Filtering capabilities "
              "are fully available, but overblocking may occur. Error: " +
                  err.Message());
        }
        return errors::Wrap(err, "failed to cleanup stale cache records");
      }
    }
    // The files are in ascending order, so the last one carries the highest version. It is stored
    // only after the cleanup: a failed cleanup leaves the old version, and the next trigger
    // applies the files again.
    const std::string& newest = files->back().Version();
    if (Error err = setCacheDatabaseVersion(*cache_, newest)) {
      log::Errorf("intel/filterlists: failed to save cache database version: {}", err.Message());
    } else {
      log::Infof("intel/filterlists: successfully migrated cache database to {}", newest);
    }
    if (module_ != nullptr) module_->Resolve("");
    return {};
  }();
  if (failed) dropListHandles();
  return failed;
}

// Wraps performUpdate for the event hooks and reports its failure on the module. Errors during
// shutdown are dropped, since an interrupted update is expected there.
Error filterLists::tryListUpdate(const Context& ctx) {
  Error err = performUpdate(ctx);
  if (!err) return {};
  if (module_ != nullptr && module_->IsStopping()) return {};
  // Raised only while the module stands below warning level, so that this general text does not
  // come on top of a more specific warning such as the one about stale data.
  if (module_ != nullptr && module_->FailureStatus().level < modules::FailureWarning) {
    module_->Warning("filterlists:update-failed", "Filter Lists Update Failed",
                     "The Gatewright failed to process a filter lists update. Filtering "
                     "capabilities are currently either impaired or not available at all. Error: " +
                         err.Message());
  }
  return err;
}

// Relies on every applied entry having been stamped with the current time by processEntry; what a
// base list no longer names keeps its old stamp and falls below the threshold.
Error filterLists::removeAllObsoleteFilterEntries(const Context& ctx) {
  log::Debug("intel/filterlists: cleanup task started, removing obsolete filter list entries ...");
  // One hour of margin. With now at 10000 the threshold is 6400: a record stamped 6399 goes, one
  // stamped 6400 stays.
  const int64_t threshold = now() - 3600;
  auto q = std::make_shared<database::query::Query>(database::query::New(listsKeyPrefix));
  q->Where(database::query::Where("UpdatedAt", database::query::LessThan, threshold));
  auto [n, err] = writer_->Purge(ctx, q);
  // The purge went through writer_, so cache_ may still hold deleted records. It is cleared before
  // the error check because a failed purge may have removed some already.
  cache_->ClearCache();
  if (err) return err;
  log::Debugf("intel/filterlists: successfully removed {} obsolete entries", n);
  return {};
}

// Processing a list file.

Error filterLists::processEntry(const Context& ctx, scopedBloom& filter, listEntry& entry,
                                const RecordChannel& records) {
  // The lowered type is used for the check and the key, while filter and record get the type as
  // the entry spells it.
  const std::string type = toLower(entry.Type);
  // Has to come before normalizeEntry, which would turn the empty entity into ".".
  if (type == "domain" && entry.Entity.empty()) {
    return errors::New("invalid domain entry: empty entity");
  }
  normalizeEntry(entry);
  // An entry without resources is on no list and needs no filter bit. Its record is still written,
  // so that it replaces an earlier one under the same key.
  if (!entry.Resources.empty()) filter.add(entry.Type, entry.Entity);

  auto r = std::make_shared<entityRecord>();
  r->Value = entry.Entity;
  r->Type = entry.Type;
  r->UpdatedAt = now();
  for (const entryResource& res : entry.Resources) {
    // Several resources may share a source; each source is kept once, in order of first
    // appearance. Sources "A", "B", "A" give "A", "B".
    if (std::find(r->Sources.begin(), r->Sources.end(), res.SourceID) == r->Sources.end()) {
      r->Sources.push_back(res.SourceID);
    }
  }
  // A whitelist entry is sent on as a record marked deleted, so it travels the same path as the
  // others and takes the place of an earlier record in file order.
  if (entry.Whitelist) {
    r->CreateMeta();
    r->GetMeta()->Delete();
  }
  if (Error err = r->SetKey(makeListCacheKey(type, r->Value))) return err;
  // If the context has ended, its error is reported rather than the failed send that followed from
  // it.
  if (Error err = records.Send(ctx, std::move(r))) return ctx.Err() ? ctx.Err() : err;
  return {};
}

// Writes records in batches until the channel is closed. 2500 records make batches of 1000, 1000
// and 500.
Error filterLists::persistRecords(const Context& ctx, const RecordChannel& records) {
  const auto startTime = std::chrono::steady_clock::now();
  size_t count = 0;
  auto progress = [&] {
    // Guards the division by count below; the rate has its own guard for a time per entity that
    // rounds to zero.
    if (count == 0) return;
    auto took = std::chrono::steady_clock::now() - startTime;
    auto per = took / static_cast<int64_t>(count);
    double perSecond = per.count() > 0
                           ? std::chrono::duration<double>(std::chrono::seconds(1)) /
                                 std::chrono::duration<double>(per)
                           : 0;
    log::Debugf("processed {} entities in {} with {} / entity ({:.2f} entities/second)", count,
                foundation::utils::FormatDuration(took),
                foundation::utils::FormatDuration(per), perSecond);
  };

  database::PutFunc put;
  size_t inBatch = 0;
  // put(nullptr) ends the batch and gives its result. put is cleared either way, so the next
  // record opens a new batch and a second call does nothing.
  auto finishBatch = [&]() -> Error {
    if (!put) return {};
    Error err = put(nullptr);
    put = nullptr;
    if (!err && onBatchWritten) onBatchWritten(inBatch);
    inBatch = 0;
    return err;
  };

  for (;;) {
    auto got = records.Receive(ctx);
    if (!got.item) {
      // No item and not closed means that waiting was broken off. The open batch is still
      // finished, but its result gives way to the error that ended the wait.
      if (!got.closed) {
        (void)finishBatch();
        return got.err ? got.err : ctx.Err();
      }
      // A total that is a multiple of kProgressEvery was already reported in the loop.
      if (count % kProgressEvery != 0) progress();
      return finishBatch();
    }
    // Opened only when a record is at hand, so an exact multiple of kBatchSize leaves no empty
    // batch behind.
    if (!put) put = writer_->PutMany("cache");
    if (Error err = put(*got.item)) {
      put = nullptr;
      return err;
    }
    ++count;
    ++inBatch;
    if (count % kProgressEvery == 0) progress();
    if (inBatch == kBatchSize) {
      if (Error err = finishBatch()) return err;
    }
  }
}

// Three threads joined by two bounded channels: a slow writer holds back the processor, and that
// in turn the decoder, so memory use does not grow with the file. Each stage ends when the channel
// before it is closed.
Error filterLists::processListFile(const Context& ctx, scopedBloom& filter,
                                   const updater::File& file) {
  // The "e" in the mode is the glibc flag for close-on-exec, which keeps the descriptor from being
  // inherited by started programs.
  std::FILE* fp = std::fopen(file.Path().c_str(), "rbe");
  if (fp == nullptr) return errors::Errorf("open {}: {}", file.Path(), std::strerror(errno));
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{fp};

  foundation::concurrency::Channel<listEntry> entries(kChannelSize);
  RecordChannel records(kChannelSize);
  auto [group, gctx] = ErrGroup::WithContext(ctx);
  // The threads use reader and filter by reference, so group.Wait has to return before this
  // function does.
  fileReader reader(fp);

  group.Go(recovering([this, gctx = gctx, &reader, entries]() -> Error {
    Error err = decodeFile(gctx, reader, entries, maxEntrySize);
    entries.Close();
    return err;
  }));
  group.Go(recovering([this, gctx = gctx, &filter, entries, records]() -> Error {
    // Closes the record channel on every way out of the processor; without that the writer would
    // wait for records that no longer come.
    struct CloseRecords {
      const RecordChannel& ch;
      ~CloseRecords() { ch.Close(); }
    } closeRecords{records};
    for (;;) {
      auto got = entries.Receive(gctx);
      // A closed channel is the regular end of the file; no item without closing means that the
      // context ended the wait.
      if (!got.item) return got.closed ? Error{} : (got.err ? got.err : gctx.Err());
      if (Error err = processEntry(gctx, filter, *got.item, records)) return err;
    }
  }));
  group.Go(recovering([this, gctx = gctx, records]() -> Error { return persistRecords(gctx, records); }));
  Error err = group.Wait();
  // The records were written through another interface: the lookups' read
  // cache must not keep answering with what they replaced or deleted.
  cache_->ClearCache();
  return err;
}

// Package level.

namespace {

// Returned by reference so that InitComponent can set it. Null until then, which the package
// functions check.
filterLists*& packageInstance() {
  static filterLists* p = nullptr;
  return p;
}

Result<updater::File> updatesFileSource(std::string_view identifier) {
  return firewall::updates::GetFile(identifier);
}

template <class F>
Result<Sources> onInstance(F fn) {
  filterLists* p = packageInstance();
  // Without an instance a lookup gives no sources and no error, the same answer as while the lists
  // are not loaded.
  if (p == nullptr) return Sources{};
  return fn(*p);
}

}  // namespace

namespace detail {

// Module and lists need each other: the constructor takes the module, and the module's callbacks
// take the lists. The holder breaks the circle, so the callbacks must not run before holder->lists
// is set below.
filterLists* registerModule(modules::Framework& fw, FileSource source) {
  struct Holder {
    filterLists* lists = nullptr;
  };
  auto* holder = new Holder();  // lives for the process, like the module
  modules::Module* m = fw.Register(
      "filterlists", [holder]() -> Error { return holder->lists->prep(); },
      [holder]() -> Error { return holder->lists->start(); },
      [holder]() -> Error { return holder->lists->stop(); }, {"base", "updates"});
  // A refused registration gives null, and no filterLists is created.
  if (m == nullptr) return nullptr;
  holder->lists = new filterLists(m, std::move(source));
  return holder->lists;
}

}  // namespace detail

void InitComponent() {
  static std::once_flag once;
  // The modules used here are initialised before registration, which names "updates" as a
  // dependency. call_once makes repeated and concurrent calls register only once.
  std::call_once(once, [] {
    log::InitComponent();
    modules::InitComponent();
    firewall::updates::InitComponent();
    firewall::netenv::InitComponent();
    packageInstance() = detail::registerModule(modules::Default(), updatesFileSource);
  });
}

filterLists* instance() { return packageInstance(); }

Result<Sources> ResolveListIDs(const std::vector<std::string>& ids) {
  filterLists* p = packageInstance();
  // Unlike the lookups, this fails without an instance: an empty result would look as if the
  // identifiers named no sources.
  if (p == nullptr) return errors::Unexpected(errors::New("filterlists not initialised"));
  return p->ResolveListIDs(ids);
}
Result<Sources> LookupDomain(std::string_view d) {
  return onInstance([&](filterLists& p) { return p.LookupDomain(d); });
}
Result<Sources> LookupIP(const IP& ip) {
  return onInstance([&](filterLists& p) { return p.LookupIP(ip); });
}
Result<Sources> LookupIPv4(const IP& ip) {
  return onInstance([&](filterLists& p) { return p.LookupIPv4(ip); });
}
Result<Sources> LookupIPv6(const IP& ip) {
  return onInstance([&](filterLists& p) { return p.LookupIPv6(ip); });
}
Result<Sources> LookupIPv4String(std::string_view ip) {
  return onInstance([&](filterLists& p) { return p.LookupIPv4String(ip); });
}
Result<Sources> LookupIPv6String(std::string_view ip) {
  return onInstance([&](filterLists& p) { return p.LookupIPv6String(ip); });
}
Result<Sources> LookupCountry(std::string_view c) {
  return onInstance([&](filterLists& p) { return p.LookupCountry(c); });
}
Result<Sources> LookupASNString(std::string_view a) {
  return onInstance([&](filterLists& p) { return p.LookupASNString(a); });
}

}  // namespace firewall::intel::filterlists
