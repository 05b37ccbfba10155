// The module "runtime": registers the database "runtime", injects the
// process-wide registry as its storage and publishes every module event as
// a record "runtime:modules/<module>/event/<event>" (pushed only; reading
// "runtime:modules/" answers not found).
#pragma once

#include <any>
#include <string>

#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/runtime/runtime.hpp"
#include "foundation/structs/structs.hpp"
#include "foundation/structs/value.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace foundation::runtime {

inline constexpr const char* kModuleName = "runtime";
inline constexpr const char* kDatabaseName = "runtime";

// Registers the module "runtime" with the process-wide framework; idempotent.
void InitComponent();

namespace detail {

// A module event as a record; its body is {"Data": <the event's data>}.
struct eventData final : database::record::Typed<eventData> {
  structs::Value Data;
  static auto Describe() {
    return structs::Struct<eventData>("runtime.eventData",
                                      structs::Field("Data", &eventData::Data));
  }
};

// Event data as a value: values, texts, bools and numbers as they are,
// nothing as null; data of other types is published as null.
structs::Value eventValue(const std::any& data);

// Registers the module "runtime" (depending on "database") with fw; its
// start injects reg as the database "runtime" and installs fw's event
// subscription function.
modules::Module* registerModule(modules::Framework& fw, RegistryPtr reg);

// Registers the provider "modules/" with reg and installs fw's event
// subscription function publishing events through it.
Error startModulesIntegration(modules::Framework& fw, Registry& reg);

}  // namespace detail

}  // namespace foundation::runtime
