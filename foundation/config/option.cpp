/*
 * Holds the process-wide option registry and the way into it. Register checks an option, completes
 * and compiles its validation expression, turns the default into a fallback slot, publishes the
 * object under its key and then applies a file value kept for that key. GetOption, ForEachOption
 * and ExportOptions read the map under the shared lock and hand out the registered objects
 * themselves, not copies. The level options take the same path at initialisation, and a failure
 * there ends the process.
 */
#include "foundation/config/option.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "foundation/config/internal.hpp"
#include "foundation/config/values.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::config {

namespace detail {

Registry& R() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace detail

std::string_view getTypeName(OptionType t) {
  switch (t) {
    case optTypeAny:
      return "any";
    case OptTypeString:
      return "string";
    case OptTypeStringArray:
      return "[]string";
    case OptTypeInt:
      return "int";
    case OptTypeBool:
      return "bool";
    default:
      return "unknown";
  }
}

Value QuickSetting::ToValue() const {
  return structs::Value(ValueMap{
      {"Action", structs::Value(Action)}, {"Name", structs::Value(Name)}, {"Value", Value}});
}

// Only the field that belongs to t is read. A missing array becomes an empty list, not nil.
Value ValueCache::getData(OptionType t) const {
  switch (t) {
    case OptTypeString:
      return Value(stringVal);
    case OptTypeStringArray:
      return stringArrayVal ? Value(*stringArrayVal) : Value(std::vector<std::string>{});
    case OptTypeInt:
      return Value::Int(intVal);
    case OptTypeBool:
      return Value(boolVal);
    default:
      return Value();
  }
}

void Option::AddAnnotation(std::string_view key, Value value) {
  std::lock_guard l(mu_.mu);
  if (!Annotations) Annotations.emplace();
  if (Annotations->find(key) == Annotations->end()) {
    Annotations->emplace(std::string(key), std::move(value));
  }
}

void Option::SetAnnotation(std::string_view key, Value value) {
  std::lock_guard l(mu_.mu);
  if (!Annotations) Annotations.emplace();
  (*Annotations)[std::string(key)] = std::move(value);
}

// Returned by value, since a reference into the map would be read after the lock is given up.
std::optional<Value> Option::GetAnnotation(std::string_view key) {
  std::lock_guard l(mu_.mu);
  if (!Annotations) return std::nullopt;
  auto it = Annotations->find(key);
  if (it == Annotations->end()) return std::nullopt;
  return it->second;
}

// Without a snapshot the key is left empty; with one the text reads, for example, "validation of
// core/log/level failed: value is not allowed".
std::string ValidationError::Message() const {
  return fmt::format("validation of {} failed: {}", Option ? Option->Key : std::string(),
                     Err.Message());
}

// Up to the map insert opt is read and changed without its lock, so no other thread may be using
// it yet. An error leaves the registry as it was, though ValidationRegex may have been filled in.
// Registering a key again replaces the earlier object, which holders of its pointer keep.
Error Register(const std::shared_ptr<Option>& opt) {
  if (!opt) return errors::New("failed to register option: please set option.Name");
  if (opt->Name.empty()) return errors::New("failed to register option: please set option.Name");
  if (opt->Key.empty()) return errors::New("failed to register option: please set option.Key");
  if (opt->Description.empty()) {
    return errors::New("failed to register option: please set option.Description");
  }
  if (opt->OptType == optTypeAny) {
    return errors::New("failed to register option: please set option.OptType");
  }

  // An expression given by the caller wins over the list. Values reg, user and dflt give
  // "^(reg|user|dflt)$"; an empty but present list gives "^()$", which matches only the empty
  // text.
  if (opt->ValidationRegex.empty() && opt->PossibleValues) {
    std::string re = "^(";
    bool first = true;
    for (const auto& pv : *opt->PossibleValues) {
      if (!first) re += '|';
      first = false;
      re += structs::FormatV(pv.Value);
    }
    re += ")$";
    opt->ValidationRegex = std::move(re);
  }

  if (!opt->ValidationRegex.empty()) {
    RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_shared<const RE2>(opt->ValidationRegex, o);
    if (!re->ok()) {
      return errors::WithMessage(
          errors::New(re->error()),
          fmt::format("config: could not compile option.ValidationRegex: {}", re->error()));
    }
    opt->compiledRegex_ = std::move(re);
  }

  auto slot = validateValue(*opt, opt->DefaultValue);
  if (!slot) return errors::Wrap(slot.error(), "config: invalid default value");
  // Stored before the option enters the map, so whoever finds it there finds a fallback as well.
  opt->activeFallbackValue_ = std::move(*slot);

  std::optional<Value> pending;
  detail::PendingStamp stamp;
  {
    auto& r = detail::R();
    // Insert, peek and stamp happen under one hold of the registry's lock, and the option's lock
    // is taken second, as the lock order asks. If a load raises the counter from 3 to 4 after
    // that, the stamp still says 3 and applyPending drops the kept value for the newer one. The
    // inner braces end the hold because a validation function may read options, which needs this
    // lock.
    std::unique_lock l(r.optionsLock);
    r.options[opt->Key] = opt;
    pending = detail::peekPendingLocked(opt->Key);
    stamp.loads = r.loads.load();
    std::lock_guard ol(opt->mu_.mu);
    stamp.changes = opt->userValueChanges_;
  }
  // Validated after the registry's lock is given up.
  if (pending && detail::applyPending(opt, *pending, stamp)) signalChanges();
  return {};
}

Result<std::shared_ptr<Option>> GetOption(std::string_view key) {
  auto& r = detail::R();
  std::shared_lock l(r.optionsLock);
  auto it = r.options.find(key);
  if (it == r.options.end()) {
    return errors::Unexpected(errors::Errorf("option {} does not exist", utils::Quote(key)));
  }
  return it->second;
}

// fn must not call GetOption or ExportOptions either: they lock optionsLock again, and one thread
// must not lock a std::shared_mutex twice. It may take an option's lock, which comes after the
// registry's.
Error ForEachOption(const std::function<Error(const std::shared_ptr<Option>&)>& fn) {
  auto& r = detail::R();
  std::shared_lock l(r.optionsLock);
  for (const auto& [_, opt] : r.options) {
    if (Error err = fn(opt)) return err;
  }
  return {};
}

std::vector<std::shared_ptr<Option>> ExportOptions() {
  auto& r = detail::R();
  std::vector<std::shared_ptr<Option>> out;
  {
    std::shared_lock l(r.optionsLock);
    out.reserve(r.options.size());
    for (const auto& [_, opt] : r.options) out.push_back(opt);
  }
  // The map is ordered by key already; keep the sort explicit.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Key < b->Key; });
  return out;
}

uint8_t getExpertiseLevel() { return static_cast<uint8_t>(detail::R().expertiseLevel.load()); }
uint8_t getReleaseLevel() { return static_cast<uint8_t>(detail::R().releaseLevel.load()); }

namespace {

// _Exit runs no exit handlers and need not flush streams, hence the explicit flush before it.
void mustRegister(const std::shared_ptr<Option>& opt) {
  if (Error err = Register(opt)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace

void detail::initExpertiseLevelOption() {
  auto& r = detail::R();
  // The default "user" is level 0, the value the mirrored level starts with, so both agree before
  // any change.
  auto opt = std::make_shared<Option>(Option{
      .Name = "UI Mode",
      .Key = std::string(CfgExpertiseLevelKey),
      .Description = "Control the default amount of settings and information shown. Hidden "
                     "settings are still in effect. Can be changed temporarily in the top "
                     "right corner.",
      .OptType = OptTypeString,
      .ExpertiseLevel = ExpertiseLevelUser,
      .ReleaseLevel = ReleaseLevelStable,
      .DefaultValue = Value(ExpertiseLevelNameUser),
      .PossibleValues =
          std::vector<PossibleValue>{
              {"Simple Interface", "Hide complex settings and information.",
               Value(ExpertiseLevelNameUser)},
              {"Advanced Interface", "Show technical details.", Value(ExpertiseLevelNameExpert)},
              {"Developer Interface", "Developer mode. Please be careful!",
               Value(ExpertiseLevelNameDeveloper)},
          },
      .Annotations =
          config::Annotations{
              {std::string(DisplayOrderAnnotation), Value::Int(-16)},
              {std::string(DisplayHintAnnotation), Value(DisplayHintOneOf)},
              {std::string(CategoryAnnotation), Value("User Interface")},
          },
  });
  r.expertiseLevelOption = opt;
  mustRegister(opt);
  // Raised last, so a thread that sees the flag also sees the pointer stored above and a
  // registered option.
  r.expertiseLevelOptionFlag.store(true);
}

void detail::initReleaseLevelOption() {
  auto& r = detail::R();
  auto opt = std::make_shared<Option>(Option{
      .Name = "Feature Stability",
      .Key = std::string(CfgReleaseLevelKey),
      .Description =
          "May break things. Decide if you want to experiment with unstable features. \"Beta\" "
          "has been tested roughly by the Norvel team while \"Experimental\" is really raw. When "
          "\"Beta\" or \"Experimental\" are disabled, their settings use the default again.",
      .OptType = OptTypeString,
      .ExpertiseLevel = ExpertiseLevelDeveloper,
      .ReleaseLevel = ReleaseLevelStable,
      .DefaultValue = Value(ReleaseLevelNameStable),
      .PossibleValues =
          std::vector<PossibleValue>{
              {"Stable", "Only show stable features.", Value(ReleaseLevelNameStable)},
              {"Beta", "Show stable and beta features.", Value(ReleaseLevelNameBeta)},
              {"Experimental", "Show all features", Value(ReleaseLevelNameExperimental)},
          },
      .Annotations =
          config::Annotations{
              {std::string(DisplayOrderAnnotation), Value::Int(-8)},
              {std::string(DisplayHintAnnotation), Value(DisplayHintOneOf)},
              {std::string(CategoryAnnotation), Value("Updates")},
          },
  });
  // Stored before Register, which may already apply a kept file value to this option.
  r.releaseLevelOption = opt;
  mustRegister(opt);
  r.releaseLevelOptionFlag.store(true);
}

}  // namespace foundation::config
