// Options: the registry of every setting of the system.
//
// A component declares a setting once as an Option and hands it to Register,
// which checks it, compiles its validation expression (RE2), validates its
// default and keeps the very object under its key for the life of the
// process. Values are held in immutable slots (ValueCache) that are replaced
// under the option's lock; see values.hpp for setting and reading them.
//
// Lock order: the registry's lock before an option's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"
#include "foundation/structs/value.hpp"

namespace re2 {
class RE2;
}

namespace foundation::config {

using structs::Value;
using structs::ValueList;
using structs::ValueMap;

using OptionType = uint8_t;
inline constexpr OptionType optTypeAny = 0;
inline constexpr OptionType OptTypeString = 1;
inline constexpr OptionType OptTypeStringArray = 2;
inline constexpr OptionType OptTypeInt = 3;
inline constexpr OptionType OptTypeBool = 4;
// "any", "string", "[]string", "int", "bool", "unknown".
std::string_view getTypeName(OptionType t);

using ExpertiseLevel = uint8_t;
inline constexpr ExpertiseLevel ExpertiseLevelUser = 0;
inline constexpr ExpertiseLevel ExpertiseLevelExpert = 1;
inline constexpr ExpertiseLevel ExpertiseLevelDeveloper = 2;
inline constexpr std::string_view ExpertiseLevelNameUser = "user";
inline constexpr std::string_view ExpertiseLevelNameExpert = "expert";
inline constexpr std::string_view ExpertiseLevelNameDeveloper = "developer";

using ReleaseLevel = uint8_t;
inline constexpr ReleaseLevel ReleaseLevelStable = 0;
inline constexpr ReleaseLevel ReleaseLevelBeta = 1;
inline constexpr ReleaseLevel ReleaseLevelExperimental = 2;
inline constexpr std::string_view ReleaseLevelNameStable = "stable";
inline constexpr std::string_view ReleaseLevelNameBeta = "beta";
inline constexpr std::string_view ReleaseLevelNameExperimental = "experimental";

inline constexpr std::string_view CfgExpertiseLevelKey = "core/expertiseLevel";
inline constexpr std::string_view CfgReleaseLevelKey = "core/releaseLevel";

// Annotation keys.
inline constexpr std::string_view DisplayOrderAnnotation = "norvel/kernwood:ui:order";
inline constexpr std::string_view CategoryAnnotation = "norvel/kernwood:ui:category";
inline constexpr std::string_view DisplayHintAnnotation = "norvel/kernwood:ui:display-hint";
inline constexpr std::string_view UnitAnnotation = "norvel/kernwood:ui:unit";
inline constexpr std::string_view QuickSettingsAnnotation = "norvel/kernwood:ui:quick-setting";
inline constexpr std::string_view StackableAnnotation = "norvel/kernwood:options:stackable";
inline constexpr std::string_view RestartPendingAnnotation =
    "norvel/kernwood:options:restart-pending";
inline constexpr std::string_view SubsystemAnnotation = "norvel/kernwood:module:subsystem";

// Display hints.
inline constexpr std::string_view DisplayHintOneOf = "one-of";
inline constexpr std::string_view DisplayHintOrdered = "ordered";

struct PossibleValue {
  std::string Name{};
  std::string Description{};
  structs::Value Value{};
};

using QuickSettingsAction = std::string;
inline constexpr std::string_view QuickMergeTop = "merge-top";
inline constexpr std::string_view QuickReplace = "replace";

struct QuickSetting {
  std::string Name;
  structs::Value Value;
  QuickSettingsAction Action;
  // The annotation form: an object with "Action", "Name" and "Value".
  structs::Value ToValue() const;
};

using Annotations = std::map<std::string, Value, std::less<>>;

// One validated value in the form of its option's type. Never changed after
// validation made it; setting a value replaces the slot.
struct ValueCache {
  std::string stringVal;
  std::shared_ptr<const std::vector<std::string>> stringArrayVal;
  int64_t intVal = 0;
  bool boolVal = false;

  // The plain value for an option of type t (nil for any other type).
  Value getData(OptionType t) const;
};
using Slot = std::shared_ptr<const ValueCache>;

// A mutex that copies as a fresh, unlocked one (copies of an option are
// snapshots with their own lock).
struct OptionMutex {
  mutable std::mutex mu;
  OptionMutex() = default;
  OptionMutex(const OptionMutex&) {}
  OptionMutex& operator=(const OptionMutex&) { return *this; }
};

struct Option {
  std::string Name{};
  std::string Key{};
  std::string Description{};
  std::string Help{};
  bool Sensitive = false;
  OptionType OptType = optTypeAny;
  uint8_t ExpertiseLevel = ExpertiseLevelUser;  // an ExpertiseLevel
  uint8_t ReleaseLevel = ReleaseLevelStable;    // a ReleaseLevel
  bool RequiresRestart = false;
  structs::Value DefaultValue{};
  std::string ValidationRegex{};
  // Extra check after the type checks; runs without the option's lock, so
  // it may read options, this one too.
  std::function<Error(const structs::Value&)> ValidationFunc{};
  // Absent, or a list (an empty list is present).
  std::optional<std::vector<PossibleValue>> PossibleValues{};
  // Absent until the first annotation is added.
  std::optional<config::Annotations> Annotations{};

  // Managed by the registry; guarded by the option's lock (activeFallbackValue_
  // and compiledRegex_ are written by Register only).
  Slot activeValue_{};
  Slot activeDefaultValue_{};
  Slot activeFallbackValue_{};
  std::shared_ptr<const re2::RE2> compiledRegex_{};
  // Raised by every change of activeValue_: a kept file value is applied at
  // registration only while it stands where it stood then.
  uint64_t userValueChanges_ = 0;
  OptionMutex mu_{};

  void Lock() { mu_.mu.lock(); }
  bool TryLock() { return mu_.mu.try_lock(); }
  void Unlock() { mu_.mu.unlock(); }

  // Stores value under key unless the key is present.
  void AddAnnotation(std::string_view key, structs::Value value);
  // Stores value under key, replacing an earlier one.
  void SetAnnotation(std::string_view key, structs::Value value);
  // The value under key, if present.
  std::optional<structs::Value> GetAnnotation(std::string_view key);
};

// The error of a failed validation: a snapshot of the option (absent when
// none could be made) and the cause. Text: "validation of <key> failed:
// <cause>"; unwrapping yields the cause.
class ValidationError final : public errors::Detail {
 public:
  ValidationError(std::shared_ptr<const config::Option> opt, Error err)
      : Option(std::move(opt)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {Err}; }

  std::shared_ptr<const config::Option> Option;
  Error Err;
};

// Registers opt (see the checks above); the registry keeps the object.
Error Register(const std::shared_ptr<Option>& opt);
// The option registered under key, or "option %q does not exist".
Result<std::shared_ptr<Option>> GetOption(std::string_view key);
// Calls fn for every option (no fixed order) under the registry's read lock;
// stops at and returns the first error. fn must not register options.
Error ForEachOption(const std::function<Error(const std::shared_ptr<Option>&)>& fn);
// All options sorted by key (byte order).
std::vector<std::shared_ptr<Option>> ExportOptions();

// The mirrored levels (follow the level options as values change).
uint8_t getExpertiseLevel();
uint8_t getReleaseLevel();

}  // namespace foundation::config
