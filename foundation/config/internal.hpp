// State shared by the files of this component.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/config/option.hpp"
#include "foundation/utils/broadcast_flag.hpp"

namespace foundation::modules {
class Module;
}

namespace foundation::config::detail {

struct Registry {
  std::shared_mutex optionsLock;
  std::map<std::string, std::shared_ptr<Option>, std::less<>> options;  // guarded by optionsLock

  std::atomic<uint32_t> expertiseLevel{0};
  std::atomic<uint32_t> releaseLevel{0};
  std::shared_ptr<Option> expertiseLevelOption, releaseLevelOption;  // set once at init
  std::atomic<bool> expertiseLevelOptionFlag{false}, releaseLevelOptionFlag{false};

  // The generation flag of all getters and validity flags.
  utils::BroadcastFlag validity;

  // Values of the last load for keys that were not registered then; kept on
  // save and applied when the option registers. Guarded by pendingLock
  // (taken after the registry's and an option's lock).
  std::mutex pendingLock;
  std::map<std::string, Value, std::less<>> pending;
  // Raised by every load before it sets the options' values.
  std::atomic<uint64_t> loads{0};

  // Set when the configuration module starts; guarded by optionsLock.
  std::string configFilePath;

  std::mutex loadErrorsLock;
  std::vector<Error> loadedConfigValidationErrors;  // guarded by loadErrorsLock

  // Hands an option's record (marked deleted when asked) to the subscribers
  // of the database "config"; set once the database is registered. Called
  // with the option's lock held, so that an option's records reach the
  // subscribers in the order of its changes.
  using PushFn = std::function<void(Option&, bool deleted)>;
  std::mutex pushLock;
  std::shared_ptr<const PushFn> pushFn;  // guarded by pushLock

  // The module "config"; events are triggered on it.
  std::atomic<modules::Module*> module{nullptr};
};

// The process-wide registry (never destroyed).
Registry& R();

using PushFn = Registry::PushFn;

// Updates the mirrored levels and pushes if asked (the record marked
// deleted with deleted). REQUIRES: opt's lock held.
void handleOptionUpdate(Option& opt, bool push, bool deleted = false);

// What a change of a value announces: nothing, the option's record, or its
// record marked deleted (a deletion through the database).
enum class Push { kNone, kRecord, kDeleted };
// setConfigOption with the announcement chosen.
Error setUserValue(std::string_view key, const Value& value, Push push);

// The pending file value of key; it stays pending until applyPending sets
// it, so that every save until then still writes it. REQUIRES: the
// registry's write lock held.
std::optional<Value> peekPendingLocked(std::string_view key);
// The load counter and the option's change count as its registration found
// them.
struct PendingStamp {
  uint64_t loads = 0;
  uint64_t changes = 0;
};
// Validates and applies a pending value, read at stamp, to a newly
// registered option, unless a later load set the options or the option's
// user value was changed meanwhile (the newer value stands; the kept one is
// dropped); true when applied. Validates without holding a lock (a
// validation function may read options), then, under opt's lock, drops the
// value from the pending list and sets it.
bool applyPending(const std::shared_ptr<Option>& opt, const Value& v, PendingStamp stamp);
// Drops key's kept value: its option's user value was just changed.
// REQUIRES: the option's lock held.
void dropPendingLocked(std::string_view key);

// Register the level options (package initialisation; a failure ends the
// process).
void initExpertiseLevelOption();
void initReleaseLevelOption();

// Saves "config.json" (see file.hpp).
Error saveConfig();

}  // namespace foundation::config::detail
