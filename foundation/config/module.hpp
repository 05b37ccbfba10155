// The module "config": owns the event "config change", registers the basic
// options "core/log/level" and "core/devMode", keeps the logger's level in
// step with the log level option, and at start loads "config.json" and opens
// the database "config". Flags: "devmode" (default of "core/devMode") and
// "export-config-options" (print the option registry instead of starting).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/config/option.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace foundation::config {

inline constexpr std::string_view CfgLogLevel = "core/log/level";
inline constexpr std::string_view CfgDevModeKey = "core/devMode";

// Sets the data root unless one is set already.
void SetDataRoot(utils::DirStructure* root);

// Registers the flags, the level options and the module "config" with the
// process-wide framework; idempotent.
void InitComponent();

// The option as a record of the database "config" (takes the option's lock).
Result<std::shared_ptr<database::record::Record>> Export(Option& opt);
// The record's JSON body: the option's description, "DefaultValue" the
// run-time default when there is one, "Value" the user value when there is
// one (REQUIRES: the option's lock held).
Result<std::string> exportJSONLocked(const Option& opt);

namespace detail {
// Registers the module "config" with fw and makes it the module whose event
// "config change" is triggered (tests use a framework of their own).
modules::Module* registerModule(modules::Framework& fw);
Error exportConfigCmd();
}  // namespace detail

}  // namespace foundation::config
