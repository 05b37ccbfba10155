// Option values: validation, setting and clearing, the read rule, getters
// and ValidityFlag.
//
// Every successful change retires the current generation flag and triggers
// the event "config change" of the module "config". Getters keep the value
// they read last and look again only after such a change: when nothing
// changed a call costs one atomic read (plus the getter's own lock for the
// Concurrent kind).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/config/option.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/utils/broadcast_flag.hpp"

namespace foundation::config {

using StringList = std::shared_ptr<const std::vector<std::string>>;

using StringOption = std::function<std::string()>;
// Returns the slot's own list; callers must not change it.
using StringArrayOption = std::function<StringList()>;
using IntOption = std::function<int64_t()>;
using BoolOption = std::function<bool()>;

// Getters for use by one thread at a time.
StringOption GetAsString(std::string_view key, std::string fallback);
StringArrayOption GetAsStringArray(std::string_view key, std::vector<std::string> fallback);
BoolOption GetAsBool(std::string_view key, bool fallback);

// Getters that may be called from any thread.
struct ConcurrentGetters {
  StringOption GetAsString(std::string_view key, std::string fallback) const;
  StringArrayOption GetAsStringArray(std::string_view key, std::vector<std::string> fallback) const;
  IntOption GetAsInt(std::string_view key, int64_t fallback) const;
  BoolOption GetAsBool(std::string_view key, bool fallback) const;
};
inline constexpr ConcurrentGetters Concurrent{};

// Sets the user's value (a nil value clears it), announces the option's
// record to subscribers of the database "config", signals the change and
// saves "config.json" (whose error is returned; the change stays).
Error SetConfigOption(std::string_view key, const Value& value);
// The same for the run-time default; nothing is saved.
Error SetDefaultConfigOption(std::string_view key, const Value& value);
Error setConfigOption(std::string_view key, const Value& value, bool push);
Error setDefaultConfigOption(std::string_view key, const Value& value, bool push);

// Validates value for opt: the new slot, or an Error holding a ValidationError
// (whose snapshot of opt takes opt's lock). REQUIRES: opt's lock not held.
Result<Slot> validateValue(const Option& opt, const Value& value);
// The read rule: the option (looked up when opt is null) and the slot a read
// sees, or no slot (unregistered key, wrong type).
std::pair<std::shared_ptr<Option>, Slot> getValueCache(std::string_view key,
                                                       std::shared_ptr<Option> opt,
                                                       OptionType requestedType);
// Retires the current generation and triggers "config change".
void signalChanges();

// A handle for components that cache derived settings: invalid when new,
// valid after Refresh until the next change.
class ValidityFlag {
 public:
  bool IsValid() const { return !flag_.IsSet(); }
  void Refresh() { flag_.Refresh(); }

 private:
  friend ValidityFlag NewValidityFlag();
  explicit ValidityFlag(utils::Flag f) : flag_(std::move(f)) {}
  utils::Flag flag_;
};
ValidityFlag NewValidityFlag();

}  // namespace foundation::config
