/*
 * Turns options into JSON for two uses: database records and a listing on standard output. Both go
 * through writeOption, which takes the default and the user's value as arguments, so each caller
 * decides which state is shown. Records show the values in force, while the listing shows only
 * what was registered. An option's lock must be held while its values are read; Export and
 * exportConfigCmd take it themselves, and exportJSONLocked leaves it to the caller.
 */
#include <fmt/format.h>

#include "foundation/config/internal.hpp"
#include "foundation/config/module.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/json/writer.hpp"
#include "foundation/structs/json.hpp"

namespace foundation::config {

namespace {

// Writes the option's description; "DefaultValue" is defaultValue.
void writeOption(json::Writer& w, const Option& opt, const Value& defaultValue,
                 const Slot& userValue) {
  w.BeginObject();
  w.Key("Name").String(opt.Name);
  w.Key("Key").String(opt.Key);
  w.Key("Description").String(opt.Description);
  w.Key("Help").String(opt.Help);
  w.Key("Sensitive").Bool(opt.Sensitive);
  w.Key("OptType").Uint64(opt.OptType);
  w.Key("ExpertiseLevel").Uint64(opt.ExpertiseLevel);
  w.Key("ReleaseLevel").Uint64(opt.ReleaseLevel);
  w.Key("RequiresRestart").Bool(opt.RequiresRestart);
  w.Key("DefaultValue");
  (void)structs::WriteValueJSON(w, defaultValue);
  w.Key("ValidationRegex").String(opt.ValidationRegex);
  // Left out entirely when there are none, unlike "Annotations" below, which is then written as
  // null.
  if (opt.PossibleValues && !opt.PossibleValues->empty()) {
    w.Key("PossibleValues").BeginArray();
    for (const auto& pv : *opt.PossibleValues) {
      w.BeginObject();
      w.Key("Name").String(pv.Name);
      w.Key("Description").String(pv.Description);
      w.Key("Value");
      (void)structs::WriteValueJSON(w, pv.Value);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("Annotations");
  if (opt.Annotations) {
    (void)structs::WriteValueJSON(
        w, Value(ValueMap(opt.Annotations->begin(), opt.Annotations->end())));
  } else {
    w.Null();
  }
  // "Value" appears only when the user has set one, so its absence tells a reader that the default
  // applies.
  if (userValue) {
    w.Key("Value");
    (void)structs::WriteValueJSON(w, userValue->getData(opt.OptType));
  }
  w.EndObject();
}

}  // namespace

// The caller holds the option's lock. A default set at run time takes the place of the registered
// one in "DefaultValue".
Result<std::string> exportJSONLocked(const Option& opt) {
  json::Writer w;
  Value def =
      opt.activeDefaultValue_ ? opt.activeDefaultValue_->getData(opt.OptType) : opt.DefaultValue;
  writeOption(w, opt, def, opt.activeValue_);
  return w.Finish();
}

// Only the JSON is built under the lock; the record is put together afterwards from the finished
// text and from the key.
Result<std::shared_ptr<database::record::Record>> Export(Option& opt) {
  std::string body;
  {
    std::lock_guard l(opt.mu_.mu);
    auto j = exportJSONLocked(opt);
    if (!j) return errors::Unexpected(j.error());
    body = std::move(*j);
  }
  return std::shared_ptr<database::record::Record>(
      database::record::NewWrapper("config:" + opt.Key, std::make_shared<database::record::Meta>(),
                                   formats::dsd::JSON, std::move(body)));
}

// Prints the registered default and passes no user value, so the output does not depend on the
// loaded configuration. The text is completed in memory first, so an encoding error prints
// nothing.
Error detail::exportConfigCmd() {
  auto opts = ExportOptions();
  json::Writer w("  ");
  w.BeginArray();
  for (const auto& opt : opts) {
    std::lock_guard l(opt->mu_.mu);
    writeOption(w, *opt, opt->DefaultValue, nullptr);
  }
  w.EndArray();
  auto text = w.Finish();
  if (!text) return text.error();
  // fwrite may only fill the stream's buffer, so a full disk or closed output can show up as late
  // as the flush; both results are checked.
  if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() ||
      std::fflush(stdout) != 0) {
    return errors::New("failed to write configuration options to standard output");
  }
  return {};
}

}  // namespace foundation::config
