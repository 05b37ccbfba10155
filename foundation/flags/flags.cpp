/*
 * Turns command-line arguments into typed variables that components read through plain pointers.
 * Registration wraps a default in a Value, files it by name through add(), and returns the address
 * of the variable inside that Value. Parse() looks up each argument's flag and lets its Value
 * convert the text in place, so the new value shows through the pointer at once. One mutex per set
 * guards the table and the parse state, but not reads through those pointers. Defaults() and
 * Usage() print the same table as help text.
 */
#include "foundation/flags/flags.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "foundation/utils/duration.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::flags {
namespace {

// Value errors as the usage texts show them.
Error errParse() {
  static const Error e = errors::Sentinel("parse error");
  return e;
}
Error errRange() {
  static const Error e = errors::Sentinel("value out of range");
  return e;
}

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  std::string String() const override { return v_ ? "true" : "false"; }
  Error Set(std::string_view t) override {
    // The forms strconv-style parsers accept.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (auto w : kTrue) {
      if (t == w) {
        v_ = true;
        return {};
      }
    }
    for (auto w : kFalse) {
      if (t == w) {
        v_ = false;
        return {};
      }
    }
    // Other spellings, such as "tRUE" or "yes", are refused and leave the old value in place.
    return errParse();
  }
  bool IsBool() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  bool* ptr() { return &v_; }

 private:
  bool v_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string_view def) : v_(def) {}
  std::string String() const override { return v_; }
  Error Set(std::string_view t) override {
    v_ = std::string(t);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t def) : v_(def) {}
  std::string String() const override { return std::to_string(v_); }
  Error Set(std::string_view t) override {
    // Parsed into a temporary, so a bad text does not disturb the current value.
    auto r = parseInt(t);
    if (!r) return r.error();
    v_ = *r;
    return {};
  }
  std::string_view TypeName() const override { return "int"; }
  int64_t* ptr() { return &v_; }

 private:
  // Decimal, or with the prefixes 0x, 0o/0 and 0b, optionally signed.
  static Result<int64_t> parseInt(std::string_view t) {
    bool neg = false;
    // The sign comes off before the prefix is looked at, so "-0x10" gives -16.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    int base = 10;
    // The length test keeps a lone "0" decimal. "010" is octal and gives 8, while "09" is a parse
    // error because 9 is no octal digit.
    if (t.size() > 1 && t[0] == '0') {
      char p = t[1];
      if (p == 'x' || p == 'X') {
        base = 16;
        t.remove_prefix(2);
      } else if (p == 'o' || p == 'O') {
        base = 8;
        t.remove_prefix(2);
      } else if (p == 'b' || p == 'B') {
        base = 2;
        t.remove_prefix(2);
      } else {
        base = 8;
        t.remove_prefix(1);
      }
    }
    // Catches what is left empty or signed after the prefix, such as "0x", "--5" or "0x-5".
    if (t.empty() || t[0] == '+' || t[0] == '-') return errors::Unexpected(errParse());
    uint64_t u = 0;
    // Read as unsigned so that the magnitude of the smallest int64_t, one more than kMax, still
    // fits.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u, base);
    if (ec == std::errc::result_out_of_range) return errors::Unexpected(errRange());
    // The number must use up the whole text: "12a" stops at the "a" and is refused.
    if (ec != std::errc() || p != t.data() + t.size()) return errors::Unexpected(errParse());
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (neg) {
      if (u > kMax + 1) return errors::Unexpected(errRange());
      // The smallest int64_t has no positive counterpart, so it is returned directly instead of
      // being negated, which would overflow.
      return u == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
    }
    if (u > kMax) return errors::Unexpected(errRange());
    return static_cast<int64_t>(u);
  }
  int64_t v_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds def) : v_(def) {}
  std::string String() const override { return utils::FormatDuration(v_); }
  Error Set(std::string_view t) override {
    auto r = ParseDuration(t);
    // The detailed error of ParseDuration is replaced by the short one, as the caller already
    // quotes the bad text.
    if (!r) return errParse();
    v_ = *r;
    return {};
  }
  std::string_view TypeName() const override { return "duration"; }
  std::chrono::nanoseconds* ptr() { return &v_; }

 private:
  std::chrono::nanoseconds v_;
};

// Decides by the default's text whether the usage should leave out "(default ...)". A custom type
// counts as zero when its default text is empty.
bool isZeroValue(const Flag& f) {
  std::string_view t = f.value->TypeName();
  const std::string& d = f.defValue;
  if (f.value->IsBool()) return d == "false";
  if (t == "string") return d.empty();
  if (t == "int") return d == "0";
  if (t == "duration") return d == "0s";
  return d.empty();
}

// Splits a back-quoted argument name out of the usage text.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  // The usage "write to `file` now" gives the argument name "file" and the text "write to file
  // now". Without a closing back quote the type name is used and the text stays as it is.
  const std::string& u = f.usage;
  auto a = u.find('`');
  if (a != std::string::npos) {
    auto b = u.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = u.substr(a + 1, b - a - 1);
      std::string usage = u.substr(0, a) + name + u.substr(b + 1);
      return {name, usage};
    }
  }
  return {std::string(f.value->TypeName()), u};
}

}  // namespace

const Error& ErrHelp() {
  static const Error e = errors::Sentinel("flag: help requested");
  return e;
}

Flag* FlagSet::add(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  std::lock_guard lk(mu_);
  if (flags_.contains(name)) {
    // Two components claiming one flag is a build mistake, found at start-up.
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  auto f = std::make_unique<Flag>();
  f->name = std::string(name);
  f->usage = std::string(usage);
  // The default's text has to be taken before the value is moved into the flag.
  f->defValue = value->String();
  f->value = std::move(value);
  Flag* raw = f.get();
  // The map owns the Flag through a unique_ptr, so its address does not change when more flags are
  // added.
  flags_.emplace(f->name, std::move(f));
  return raw;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto v = std::make_unique<BoolValue>(def);
  // Taken before add() receives v, which is empty after the move. The address stays good because
  // the move passes on ownership without moving the heap object; the other typed registrations
  // rely on the same order.
  bool* p = v->ptr();
  add(std::move(v), name, usage);
  return p;
}

std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  auto v = std::make_unique<StringValue>(def);
  std::string* p = v->ptr();
  add(std::move(v), name, usage);
  return p;
}

int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  auto v = std::make_unique<IntValue>(def);
  int64_t* p = v->ptr();
  add(std::move(v), name, usage);
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds def,
                                            std::string_view usage) {
  auto v = std::make_unique<DurationValue>(def);
  auto* p = v->ptr();
  add(std::move(v), name, usage);
  return p;
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  add(std::move(value), name, usage);
}

// The caller must hold mu_. The flag is marked as set after its value was accepted, so a refused
// text does not mark it.
Error FlagSet::setLocked(Flag& f, std::string_view value) {
  Error err = f.value->Set(value);
  if (err) return err;
  f.set = true;
  return {};
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  std::lock_guard lk(mu_);
  auto it = flags_.find(name);
  if (it == flags_.end()) return errors::Errorf("no such flag -{}", name);
  return setLocked(*it->second, value);
}

// The lock covers the search alone; the caller reads the returned Flag without it.
const Flag* FlagSet::Lookup(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

bool FlagSet::IsSet(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

bool FlagSet::Parsed() const {
  std::lock_guard lk(mu_);
  return parsed_;
}

std::vector<std::string> FlagSet::Args() const {
  std::lock_guard lk(mu_);
  return args_;
}

std::string FlagSet::Name() const {
  std::lock_guard lk(mu_);
  return name_;
}

void FlagSet::SetName(std::string name) {
  std::lock_guard lk(mu_);
  name_ = std::move(name);
}

Error FlagSet::Parse(std::span<const std::string> args) {
  // Held for the whole run and not recursive, so a custom Value::Set() must not call back into
  // this set. Flags accepted before an error keep their new values, and Parsed() is true even
  // after a failure.
  std::lock_guard lk(mu_);
  parsed_ = true;
  size_t i = 0;
  Error err;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // "-" alone or a plain argument
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        // Steps over the "--" itself, so it does not appear in Args().
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = errors::Errorf("bad flag syntax: {}", s);
      break;
    }
    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=", so "-a=b=c" gives the value "b=c", and "-a=" gives an empty value
    // that still counts as given.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached when the name is not registered, so a set may define its own "help" or "h".
      if (name == "help" || name == "h") {
        err = ErrHelp();
      } else {
        err = errors::Errorf("flag provided but not defined: -{}", name);
      }
      break;
    }
    Flag& f = *it->second;
    // "-devmode false" therefore sets true, and "false" becomes the first plain argument, which
    // ends the flags.
    if (f.value->IsBool()) {
      if (hasValue) {
        if (Error e = setLocked(f, value)) {
          err =
              errors::Errorf("invalid boolean value {} for -{}: {}", utils::Quote(value), name, e);
          break;
        }
      } else if (Error e = setLocked(f, "true")) {
        err = errors::Errorf("invalid boolean flag {}: {}", name, e);
        break;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        err = errors::Errorf("flag needs an argument: -{}", name);
        break;
      }
      // The next argument is taken whatever it looks like, so "-n -5" gives -5 to an int flag.
      value = args[++i];
    }
    if (Error e = setLocked(f, value)) {
      err = errors::Errorf("invalid value {} for flag -{}: {}", utils::Quote(value), name, e);
      break;
    }
  }
  // After an error, i still points at the argument that failed, so Args() begins with it. If the
  // bad value was an argument of its own, Args() begins with that value and not with its flag.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return err;
}

std::string FlagSet::Defaults() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    auto [arg, usage] = unquoteUsage(*f);
    if (!arg.empty()) line += " " + arg;
    // One-letter bool flags keep their usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!isZeroValue(*f)) {
      if (f->value->TypeName() == "string") {
        // String defaults are quoted so that spaces and other special characters in them can be
        // seen.
        line += fmt::format(" (default {})", utils::Quote(f->defValue));
      } else {
        line += fmt::format(" (default {})", f->defValue);
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Name() and Defaults() each take the mutex themselves, so holding it here would deadlock.
std::string FlagSet::Usage() const { return fmt::format("Usage of {}:\n", Name()) + Defaults(); }

FlagSet& CommandLine() {
  // Starts without a name; Parse() fills it in from argv[0] when there is one.
  static FlagSet* set = new FlagSet("");
  return *set;
}

Error Parse(int argc, const char* const* argv) {
  if (argc > 0 && argv[0] != nullptr) CommandLine().SetName(argv[0]);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return CommandLine().Parse(args);
}

// Adds up pairs of number and unit as an unsigned count of nanoseconds and applies the sign at the
// end. "1h30m" is 3600 s plus 1800 s, so 5400000000000.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto bad = [&] {
    return errors::Unexpected(errors::Errorf("invalid duration {}", utils::Quote(text)));
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; "-0" and "+0" end up here too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  // 2^63 is the magnitude of the smallest int64_t, so a negative duration may reach it and a
  // positive one may not.
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad();
    // Whole part.
    uint64_t v = 0;
    size_t n = 0;
    bool overflow = false;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // Tested before multiplying. The loop still runs to the last digit, but the result is then
      // thrown away.
      if (v > (kLimit - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[n] - '0');
      if (v > kLimit) overflow = true;
      ++n;
    }
    if (overflow) return bad();
    bool pre = n > 0;
    s.remove_prefix(n);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      n = 0;
      while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        // f and scale grow together, so f / scale stays the fraction read so far even when later
        // digits are skipped.
        if (f <= (kLimit - 1) / 10) {  // extra digits beyond precision are ignored
          f = f * 10 + static_cast<uint64_t>(s[n] - '0');
          scale *= 10;
        }
        ++n;
      }
      post = n > 0;
      s.remove_prefix(n);
    }
    // "1.s" and ".5s" are fine, but a dot needs a digit on at least one side.
    if (!pre && !post) return bad();
    // Unit.
    n = 0;
    while (n < s.size() && s[n] != '.' && !(s[n] >= '0' && s[n] <= '9')) ++n;
    if (n == 0) return bad();
    // The unit runs up to the next digit or dot, so "1h30m" yields "h" first and leaves "30m" for
    // the next round.
    std::string_view u = s.substr(0, n);
    s.remove_prefix(n);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
      // The micro sign and the Greek letter mu look alike but are different characters, so both
      // are accepted.
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000ULL;
    } else if (u == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return bad();
    }
    // Dividing the limit avoids an overflow in the multiplication below.
    if (v > kLimit / unit) return bad();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, which adds 5 * 360000000000 = 1800000000000 ns. The
      // cast cuts off parts of a nanosecond, so "1.9ns" gives 1.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return bad();
    }
    total += v;
    if (total > kLimit) return bad();
  }
  if (neg) {
    // Negating this value as an int64_t would overflow, so the minimum is returned directly.
    if (total == kLimit) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return bad();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace foundation::flags
