// "config.json": the user values of all options, nested by key path.
//
// Each option key is split at "/": every part but the last names a nested
// object, the last names the member holding the value. Written with members
// sorted by name, two spaces of indentation, <, > and & as \u003c, \u003e
// and \u0026, no final newline, mode 0600, atomically (a crash leaves the
// old file or the new one). Reading treats every member that is not an
// object as a value whose key is the cleaned path of member names, so the
// flat form {"core/devMode": true} reads like the nested one.
//
// Values for keys that are not registered yet are kept: they are written
// back by every save and applied when their option registers, unless its
// value was changed first (a change as soon as it appears is newer).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/config/option.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::config {

// Flat map: option key -> value.
using FlatMap = std::map<std::string, Value, std::less<>>;

// Reads the file and replaces every user value with the file's; refusals
// are kept for GetLoadedConfigValidationErrors, or fail the load with
// "encountered %d validation errors during config loading" when
// requireValidConfig is set. Does nothing before the file path is set. A
// missing file fails with an error for which IsConfigFileMissing holds.
Error loadConfig(bool requireValidConfig);
// Writes the user values (see above); succeeds without writing before the
// file path is set.
Error saveConfig();
bool IsConfigFileMissing(const Error& err);

// The refusals of the last load (each holds a ValidationError).
std::vector<Error> GetLoadedConfigValidationErrors();

// Sets the file path (the configuration module does it at start).
void setConfigFilePath(std::string path);

// Parses a JSON object into a flat map.
Result<FlatMap> JSONToMap(std::string_view data);
// Encodes a flat map in the file's layout.
Result<std::string> MapToJSON(const FlatMap& flat);

// Conversions between the nested and the flat form.
void Flatten(const ValueMap& nested, FlatMap& flat);
void Expand(const FlatMap& flat, ValueMap& nested);
// Stores value under the path of key, replacing plain values in the way.
void PutValueIntoHierarchicalConfig(ValueMap& nested, std::string_view key, Value value);
// Removes everything that is not a registered option's value; the top map
// stays even when empty.
void CleanHierarchicalConfig(ValueMap& nested);

// A validated snapshot of a nested configuration map.
class Perspective {
 public:
  bool Has(std::string_view key) const;
  std::pair<std::string, bool> GetAsString(std::string_view key) const;
  std::pair<std::vector<std::string>, bool> GetAsStringArray(std::string_view key) const;
  std::pair<int64_t, bool> GetAsInt(std::string_view key) const;
  std::pair<bool, bool> GetAsBool(std::string_view key) const;

 private:
  friend std::pair<Perspective, Error> NewPerspective(const ValueMap& nested);
  struct Entry {
    std::shared_ptr<Option> option;
    Slot value;
  };
  const Entry* lookup(std::string_view key, OptionType requested) const;
  std::map<std::string, Entry, std::less<>> config_;
};

// The perspective of every valid value; with "encountered %d errors, first
// was: %w" when values were refused.
std::pair<Perspective, Error> NewPerspective(const ValueMap& nested);

}  // namespace foundation::config
