// Process-wide command-line flags.
//
// Long flags are written with one or two dashes: "-log=debug", "--log debug",
// "-devmode", "--devmode=false". A bool flag never takes the next argument as
// its value. Parsing stops at the first non-flag argument or after "--"; the
// rest is left in Args(). Components register their flags from their
// InitComponent() before main parses the command line.
//
// The pointers returned by Bool(), String(), Int() and Duration() stay valid
// for the life of the process. Values are written by Parse()/Set() and read
// afterwards; parse before starting threads that read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace foundation::flags {

// A flag's value. Implement it for flag types beyond the built-in four.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual Error Set(std::string_view text) = 0;
  // Bool flags may stand alone ("-devmode").
  virtual bool IsBool() const { return false; }
  // Argument name in the usage text ("string", "int", "duration"; "" for bool).
  virtual std::string_view TypeName() const { return "value"; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string defValue;  // the value's text at registration
  bool set = false;      // given on the command line or through Set()
};

// ErrHelp is returned by Parse when "-help" or "-h" is given and no such flag
// is registered.
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  bool* Bool(std::string_view name, bool def, std::string_view usage);
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def,
                                     std::string_view usage);
  // Var registers a custom value; its current text becomes the default.
  // Registering a name twice is a programming error and aborts.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Parse reads the arguments without the program name.
  Error Parse(std::span<const std::string> args);
  bool Parsed() const;
  // Arguments left after the flags.
  std::vector<std::string> Args() const;

  // Set assigns a value as if it had been given on the command line.
  Error Set(std::string_view name, std::string_view value);
  // Lookup returns the flag or nullptr. The pointer stays valid.
  const Flag* Lookup(std::string_view name) const;
  // IsSet tells whether the flag was given (or Set).
  bool IsSet(std::string_view name) const;

  // Defaults returns the usage lines of all flags in name order.
  std::string Defaults() const;
  // Usage returns "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;
  std::string Name() const;
  void SetName(std::string name);

 private:
  Flag* add(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);
  Error setLocked(Flag& f, std::string_view value);

  std::string name_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// CommandLine is the process's flag set (never destroyed).
FlagSet& CommandLine();

// Parse parses the process's command line (argv[0] names the program).
Error Parse(int argc, const char* const* argv);

// Shortcuts on CommandLine().
inline bool* Bool(std::string_view name, bool def, std::string_view usage) {
  return CommandLine().Bool(name, def, usage);
}
inline std::string* String(std::string_view name, std::string_view def, std::string_view usage) {
  return CommandLine().String(name, def, usage);
}
inline int64_t* Int(std::string_view name, int64_t def, std::string_view usage) {
  return CommandLine().Int(name, def, usage);
}
inline std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def,
                                          std::string_view usage) {
  return CommandLine().Duration(name, def, usage);
}

// ParseDuration reads durations such as "300ms", "-1.5h" or "2h45m" (units ns, us, µs, ms, s,
// m, h; "0" alone is allowed).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace foundation::flags
