/*
 * Validates option values, stores them in slots and hands them out through caching getters. A set
 * runs through setSlot: the value is validated into a new slot, stored under the option's lock and
 * announced, and after the lock is released the change is signalled and a user value is saved. A
 * getter keeps its last value and goes back to getValueCache only when signalChanges has retired
 * its flag. Validation must run without the option's lock, because building a validation error
 * takes that lock to copy the option.
 */
#include "foundation/config/values.hpp"

#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "foundation/config/internal.hpp"
#include "foundation/json/writer.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"

namespace foundation::config {

using structs::Kind;

namespace {

// Validation runs without the option's lock, so the snapshot takes it.
// REQUIRES: opt's lock not held.
Error validationError(const Option& opt, Error cause) {
  std::shared_ptr<const Option> snapshot;
  {
    // Setters replace slots and annotations under this lock, so an unlocked copy could read them
    // half changed. The error keeps the option as it was at this moment, whatever is set later.
    std::lock_guard l(opt.mu_.mu);
    snapshot = std::make_shared<const Option>(opt);
  }
  return Error(std::make_shared<const ValidationError>(std::move(snapshot), std::move(cause)));
}

template <class... Args>
Error validationErrorf(const Option& opt, fmt::format_string<Args...> f, Args&&... args) {
  return validationError(opt, errors::New(fmt::format(f, std::forward<Args>(args)...)));
}

bool isNumeric(Kind k) { return structs::IsIntegerKind(k) || structs::IsFloatKind(k); }

// x as a number of kind k, the way a numeric conversion does it (floats lose
// their fraction, integers are cut to the width).
Value convertNumber(const Value& x, Kind k) {
  // Integers pass through one 64-bit pattern, so signed and unsigned sources share the final step.
  // Floats are cut toward zero first, so 3.5 becomes 3.
  Kind from = x.kind();
  if (structs::IsFloatKind(k)) {
    double d = structs::IsFloatKind(from)    ? x.AsFloat()
               : structs::IsSignedKind(from) ? static_cast<double>(x.AsInt())
                                             : static_cast<double>(x.AsUint());
    return k == Kind::kFloat32 ? Value(static_cast<float>(d)) : Value(d);
  }
  uint64_t bits;
  if (structs::IsFloatKind(from)) {
    double d = std::trunc(x.AsFloat());
    // Out-of-range conversions are undefined; such a number matches nothing.
    if (!(d >= -9223372036854775808.0 && d < 18446744073709551616.0)) return Value();
    // Converting a negative double straight to an unsigned type is undefined, so it goes through
    // int64_t. -1.0 gives a pattern with all bits set, which reads back as -1 for a signed kind.
    bits = d < 0 ? static_cast<uint64_t>(static_cast<int64_t>(d)) : static_cast<uint64_t>(d);
  } else if (structs::IsSignedKind(from)) {
    bits = static_cast<uint64_t>(x.AsInt());
  } else {
    bits = x.AsUint();
  }
  if (structs::IsSignedKind(k)) return Value::OfKind(k, static_cast<int64_t>(bits));
  return Value::OfKindUnsigned(k, bits);
}

// No list at all allows everything, while a list that is present but empty allows nothing.
bool isAllowedPossibleValue(const Option& opt, const Value& v) {
  if (!opt.PossibleValues) return true;
  for (const auto& pv : *opt.PossibleValues) {
    if (isNumeric(pv.Value.kind()) && isNumeric(v.kind())) {
      // The listed value is converted to the candidate's kind, not the other way round. With 2
      // listed, 2.0 is compared with 2.0 and accepted, and 2.5 is refused; cutting the candidate
      // to an integer would let 2.5 through as 2.
      if (convertNumber(pv.Value, v.kind()) == v) return true;
      continue;
    }
    if (pv.Value == v) return true;
  }
  return false;
}

// The expression may match anywhere in the text unless it carries its own anchors. Callers check
// that compiledRegex_ is set before they come here, as it is dereferenced without a test.
bool matches(const Option& opt, std::string_view text) {
  return RE2::PartialMatch(text, *opt.compiledRegex_);
}

// Gives the text that an expression is matched against and that range errors print. Finite floats
// use the JSON form: 1e19 is written out as 10000000000000000000, while 1e21 becomes 1e+21. JSON
// has no form for infinity and NaN, so they take another formatter.
std::string numberText(const Value& v) {
  if (structs::IsSignedKind(v.kind())) return fmt::format("{}", v.AsInt());
  if (structs::IsUnsignedKind(v.kind())) return fmt::format("{}", v.AsUint());
  std::string out;
  double f = v.AsFloat();
  if (std::isfinite(f)) {
    json::AppendFloat(out, f, v.kind() == Kind::kFloat32 ? 32 : 64);
  } else {
    out = structs::FormatFloat(f, 'g', 64);
  }
  return out;
}

// Declared ahead because validateInner and typed call each other.
Result<Slot> typed(const Option& opt, const Value& v);

// Possible values of a list option apply to its entries, so the whole value is not compared here
// and typed checks entry by entry. For other types this test comes before the type check: false
// for a string option with possible values is reported as "value is not allowed", not as a wrong
// type.
Result<Slot> validateInner(const Option& opt, const Value& v) {
  if (opt.OptType != OptTypeStringArray && !isAllowedPossibleValue(opt, v)) {
    return errors::Unexpected(validationErrorf(opt, "value is not allowed"));
  }
  return typed(opt, v);
}

Error expectedType(const Option& opt, const Value& v) {
  return validationErrorf(opt, "expected type {}, got type {}", getTypeName(opt.OptType),
                          v.TypeName());
}

// Branches on the kind of the value and compares it with the option's type inside each branch.
// Success returns a fresh slot with just the field for that type filled in, so the slot in use is
// not touched until the caller swaps it.
Result<Slot> typed(const Option& opt, const Value& v) {
  auto slot = std::make_shared<ValueCache>();
  Kind k = v.kind();
  if (k == Kind::kSlice && v.elem_kind() == Kind::kString) {
    if (opt.OptType != OptTypeStringArray) return errors::Unexpected(expectedType(opt, v));
    const auto& list = v.AsStrings();
    for (size_t i = 0; i < list.size(); ++i) {
      // The expression is tried before the possible values. With a and b listed and the generated
      // expression, the list b, c fails here at entry #2; the "not allowed" message needs a wider
      // expression such as ".*". Entries are counted from 1.
      if (opt.compiledRegex_ && !matches(opt, list[i])) {
        return errors::Unexpected(
            validationErrorf(opt, "entry #{} did not match validation regex", i + 1));
      }
      if (!isAllowedPossibleValue(opt, Value(list[i]))) {
        return errors::Unexpected(validationErrorf(opt, "entry #{} is not allowed", i + 1));
      }
    }
    slot->stringArrayVal = std::make_shared<const std::vector<std::string>>(list);
    return slot;
  }
  if (k == Kind::kSlice && v.elem_kind() == Kind::kInterface) {
    // A list of mixed values, the form a JSON array takes, is accepted if all entries are plain
    // strings. It is rebuilt as a string list and validated again, which ends in the branch above,
    // so the recursion goes one level deep.
    const auto& list = v.AsList();
    std::vector<std::string> strs;
    strs.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].kind() != Kind::kString || list[i].IsRef()) {
        return errors::Unexpected(validationErrorf(opt, "entry #{} is not a string", i + 1));
      }
      strs.push_back(list[i].AsString());
    }
    return validateInner(opt, Value(std::move(strs)));
  }
  if (k == Kind::kString && !v.IsRef()) {
    if (opt.OptType != OptTypeString) return errors::Unexpected(expectedType(opt, v));
    if (opt.compiledRegex_ && !matches(opt, v.AsString())) {
      return errors::Unexpected(validationErrorf(opt, "did not match validation regex"));
    }
    slot->stringVal = v.AsString();
    return slot;
  }
  if (k == Kind::kBool && !v.IsRef()) {
    if (opt.OptType != OptTypeBool) return errors::Unexpected(expectedType(opt, v));
    slot->boolVal = v.AsBool();
    return slot;
  }
  // The uint64 and uintptr kinds are refused whatever their value, while uint goes on to the range
  // check below.
  bool acceptedNumber = !v.IsRef() && isNumeric(k) && k != Kind::kUint64 && k != Kind::kUintptr;
  if (acceptedNumber) {
    if (opt.OptType != OptTypeInt) return errors::Unexpected(expectedType(opt, v));
    // The expression sees the number as it was given, before any conversion. 3.5 can match ^3\.5$
    // here and still be refused below for its fraction.
    if (opt.compiledRegex_ && !matches(opt, numberText(v))) {
      return errors::Unexpected(validationErrorf(opt, "did not match validation regex"));
    }
    if (structs::IsFloatKind(k)) {
      double f = v.AsFloat();
      std::string_view from = k == Kind::kFloat32 ? "float32" : "float64";
      // fmod gives 0.5 for 3.5 and 0 for 3.0. Infinity and NaN are caught first and share the
      // message for fractions. In the range test that follows, the upper bound is exclusive
      // because the largest int64_t has no exact double and would round up to 2^63.
      if (!std::isfinite(f) || std::fmod(f, 1.0) != 0) {
        return errors::Unexpected(validationErrorf(opt, "failed to convert {} to int64", from));
      }
      // Whole numbers beyond int64 would wrap; refuse them instead.
      if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
        return errors::Unexpected(validationErrorf(
            opt, "failed to convert {} to int64: {} is out of range", from, numberText(v)));
      }
      slot->intVal = static_cast<int64_t>(f);
    } else if (structs::IsSignedKind(k)) {
      slot->intVal = v.AsInt();
    } else {
      // The largest int64_t is 9223372036854775807, so an unsigned 9223372036854775808 is the
      // first value refused; a cast would turn it negative.
      if (v.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return errors::Unexpected(validationErrorf(
            opt, "failed to convert {} to int64: {} is out of range", v.TypeName(), v.AsUint()));
      }
      slot->intVal = static_cast<int64_t>(v.AsUint());
    }
    return slot;
  }
  // What arrives here has no matching branch: nil, maps, references, and the two unsigned kinds
  // excluded above.
  return errors::Unexpected(validationErrorf(opt, "invalid option value type: {}", v.TypeName()));
}

}  // namespace

// The option's own function runs last and gets the stored form, so for an int option 5.0 reaches
// it as the integer 5. Its error is wrapped as the cause and can still be found with errors::Is.
Result<Slot> validateValue(const Option& opt, const Value& value) {
  auto slot = validateInner(opt, value);
  if (!slot) return slot;
  if (opt.ValidationFunc) {
    if (Error err = opt.ValidationFunc((*slot)->getData(opt.OptType))) {
      return errors::Unexpected(validationError(opt, std::move(err)));
    }
  }
  return slot;
}

// The option comes back even when the type is wrong, so a getter can keep it and skip the next
// lookup. An unregistered key gives a null option, and the lookup is repeated at the next refresh.
std::pair<std::shared_ptr<Option>, Slot> getValueCache(std::string_view key,
                                                       std::shared_ptr<Option> opt,
                                                       OptionType requestedType) {
  if (!opt) {
    auto found = GetOption(key);
    if (!found) {
      log::Errorf("config: request for unregistered option: {}", key);
      return {nullptr, nullptr};
    }
    opt = std::move(*found);
  }
  if (requestedType != opt->OptType) {
    log::Errorf("config: bad type: requested {} as {}, but is {}", key, getTypeName(requestedType),
                getTypeName(opt->OptType));
    return {opt, nullptr};
  }
  std::lock_guard l(opt->mu_.mu);
  // A user value counts only when the current release level reaches the option's own. Below that
  // it stays stored but hidden, and the read falls to the run-time default, then to the registered
  // one. The returned slot is shared, so it outlives the lock even if a setter replaces it
  // meanwhile.
  if (getReleaseLevel() >= opt->ReleaseLevel && opt->activeValue_) return {opt, opt->activeValue_};
  if (opt->activeDefaultValue_) return {opt, opt->activeDefaultValue_};
  return {opt, opt->activeFallbackValue_};
}

void signalChanges() {
  auto& r = detail::R();
  // The flag is retired before the event goes out, so that a listener reading through a getter
  // already gets the new value.
  r.validity.NotifyAndReset();
  if (auto* m = r.module.load()) m->TriggerEvent("config change", std::any());
}

namespace detail {

namespace {

// The position in the list is the level: a value equal to the second name gives 1. No slot or an
// unknown name gives 0, the lowest level. The run-time default comes first here, unlike in
// getValueCache, where the user's value does. The slots are read without locking, and setSlot
// calls in with the option's lock held.
uint32_t levelOf(const Option& opt, std::initializer_list<std::string_view> names) {
  const Slot& s = opt.activeDefaultValue_ ? opt.activeDefaultValue_
                  : opt.activeValue_      ? opt.activeValue_
                                          : opt.activeFallbackValue_;
  if (!s) return 0;
  uint32_t i = 0;
  for (auto n : names) {
    if (s->stringVal == n) return i;
    ++i;
  }
  return 0;
}

}  // namespace

void handleOptionUpdate(Option& opt, bool push, bool deleted) {
  auto& r = R();
  // The flag is tested before the pointer, so the pointer is read only once it has been announced
  // as set. The levels are recomputed even when push is false.
  if (r.expertiseLevelOptionFlag.load() && &opt == r.expertiseLevelOption.get()) {
    r.expertiseLevel.store(levelOf(
        opt, {ExpertiseLevelNameUser, ExpertiseLevelNameExpert, ExpertiseLevelNameDeveloper}));
  }
  if (r.releaseLevelOptionFlag.load() && &opt == r.releaseLevelOption.get()) {
    r.releaseLevel.store(
        levelOf(opt, {ReleaseLevelNameStable, ReleaseLevelNameBeta, ReleaseLevelNameExperimental}));
  }
  if (!push) return;
  std::shared_ptr<const PushFn> fn;
  {
    // The function is copied under the lock and called after its release, so a slow subscriber
    // does not hold up other users of pushLock. The shared pointer keeps it alive during the call.
    std::lock_guard l(r.pushLock);
    fn = r.pushFn;
  }
  if (fn) (*fn)(opt, deleted);
}

}  // namespace detail

namespace {

// Common path of all setters. A nil value clears the chosen slot and skips validation. A refused
// value leaves the slot alone and returns before the signal and the save, but the restart mark and
// the option's record are still handled under the lock.
Error setSlot(std::string_view key, const Value& value, detail::Push push, bool userValue) {
  auto found = GetOption(key);
  if (!found) return found.error();
  Option& opt = **found;
  // Validated before the option's lock is taken: a validation function may
  // read other options, and a save holds all their locks at once. What
  // validation reads of the option itself is fixed at registration.
  Result<Slot> slot;
  if (!value.IsNil()) slot = validateValue(opt, value);
  Error verr;
  {
    std::lock_guard l(opt.mu_.mu);
    Slot& target = userValue ? opt.activeValue_ : opt.activeDefaultValue_;
    if (value.IsNil()) {
      target = nullptr;
    } else if (slot) {
      target = std::move(*slot);
    } else {
      verr = slot.error();
    }
    if (userValue && !verr) {
      // Newer than a file value kept for the option's registration: that
      // one is never applied, and no save writes it from now on.
      ++opt.userValueChanges_;
      detail::dropPendingLocked(opt.Key);
    }
    if (opt.RequiresRestart) {
      if (!opt.Annotations) opt.Annotations.emplace();
      (*opt.Annotations)[std::string(RestartPendingAnnotation)] = Value(true);
    }
    // Under the lock, so that the option's records reach the subscribers in
    // the order of its changes.
    detail::handleOptionUpdate(opt, push != detail::Push::kNone, push == detail::Push::kDeleted);
  }
  // The signal and the save wait until the option's lock is released, since a listener that reads
  // this option, or the save itself, takes the same lock.
  if (verr) return verr;
  signalChanges();
  if (userValue) return detail::saveConfig();
  return {};
}

}  // namespace

Error setConfigOption(std::string_view key, const Value& value, bool push) {
  return setSlot(key, value, push ? detail::Push::kRecord : detail::Push::kNone, true);
}
Error setDefaultConfigOption(std::string_view key, const Value& value, bool push) {
  return setSlot(key, value, push ? detail::Push::kRecord : detail::Push::kNone, false);
}
// Lets the caller name the kind of push, including a deletion, which the bool forms cannot
// express.
Error detail::setUserValue(std::string_view key, const Value& value, Push push) {
  return setSlot(key, value, push, true);
}
Error SetConfigOption(std::string_view key, const Value& value) {
  return setConfigOption(key, value, true);
}
Error SetDefaultConfigOption(std::string_view key, const Value& value) {
  return setDefaultConfigOption(key, value, true);
}

ValidityFlag NewValidityFlag() { return ValidityFlag(detail::R().validity.NewFlag()); }

namespace {

// The state behind one getter. It is held by shared pointer, so copies of the returned function
// share the flag and the cached value.
template <class T>
struct GetterState {
  explicit GetterState(std::string k, T fb)
      : flag(detail::R().validity.NewFlag()), key(std::move(k)), fallback(std::move(fb)) {}
  utils::Flag flag;
  std::string key;
  std::shared_ptr<Option> opt;
  Slot slot;
  T value;
  T fallback;
  std::mutex mu;  // used by the concurrent kind only
};

// Has no general definition, only the four below. Each reads one field, and getValueCache has
// already made sure that the option has the matching type.
template <class T>
T extract(const ValueCache& s);
template <>
std::string extract(const ValueCache& s) {
  return s.stringVal;
}
template <>
StringList extract(const ValueCache& s) {
  // Hands out the slot's own list without copying the strings.
  return s.stringArrayVal;
}
template <>
int64_t extract(const ValueCache& s) {
  return s.intVal;
}
template <>
bool extract(const ValueCache& s) {
  return s.boolVal;
}

template <class T>
void refresh(GetterState<T>& st, OptionType type) {
  // The flag must be renewed before the value is read. A change that lands in between then sets
  // the new flag and the next call looks again; in the opposite order that change would be missed.
  st.flag.Refresh();
  auto [opt, slot] = getValueCache(st.key, st.opt, type);
  st.opt = std::move(opt);
  st.slot = std::move(slot);
  // No slot means an unknown key or a wrong type, and the caller's fallback is used until the next
  // change.
  st.value = st.slot ? extract<T>(*st.slot) : st.fallback;
}

template <class T>
std::function<T()> makeGetter(std::string_view key, T fallback, OptionType type, bool concurrent) {
  auto st = std::make_shared<GetterState<T>>(std::string(key), std::move(fallback));
  // The first read happens at creation. A key that is not registered by then yields the fallback,
  // and registering it later is noticed only after a change is signalled.
  refresh(*st, type);
  if (concurrent) {
    return [st, type]() -> T {
      // Covers the flag as well as the value, because whichever thread comes first after a change
      // rewrites both.
      std::lock_guard l(st->mu);
      if (st->flag.IsSet()) refresh(*st, type);
      return st->value;
    };
  }
  // Nothing is locked here, and copies of this function share one state, so they must not be used
  // from different threads at once.
  return [st, type]() -> T {
    if (st->flag.IsSet()) refresh(*st, type);
    return st->value;
  };
}

StringList listOf(std::vector<std::string> v) {
  return std::make_shared<const std::vector<std::string>>(std::move(v));
}

}  // namespace

StringOption GetAsString(std::string_view key, std::string fallback) {
  return makeGetter<std::string>(key, std::move(fallback), OptTypeString, false);
}
StringArrayOption GetAsStringArray(std::string_view key, std::vector<std::string> fallback) {
  return makeGetter<StringList>(key, listOf(std::move(fallback)), OptTypeStringArray, false);
}
BoolOption GetAsBool(std::string_view key, bool fallback) {
  return makeGetter<bool>(key, fallback, OptTypeBool, false);
}

StringOption ConcurrentGetters::GetAsString(std::string_view key, std::string fallback) const {
  return makeGetter<std::string>(key, std::move(fallback), OptTypeString, true);
}
StringArrayOption ConcurrentGetters::GetAsStringArray(std::string_view key,
                                                      std::vector<std::string> fallback) const {
  return makeGetter<StringList>(key, listOf(std::move(fallback)), OptTypeStringArray, true);
}
IntOption ConcurrentGetters::GetAsInt(std::string_view key, int64_t fallback) const {
  return makeGetter<int64_t>(key, fallback, OptTypeInt, true);
}
BoolOption ConcurrentGetters::GetAsBool(std::string_view key, bool fallback) const {
  return makeGetter<bool>(key, fallback, OptTypeBool, true);
}

}  // namespace foundation::config
