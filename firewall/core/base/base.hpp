// The host's base module: reads the "data", "db", "version" and "cpuprofile"
// flags, sets up the data root before any module prepares, registers the
// databases "core" and "cache", turns on metrics persistence and can write a
// CPU profile while the host runs.
#pragma once

#include <string>

#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace firewall::core::base {

using foundation::Error;

// Storage type of "core" and "cache"; a host may change it before the
// modules prepare.
std::string& DefaultDatabaseStorageType();
// The API's default listen address; a host may change it before the modules
// prepare.
std::string& DefaultAPIListenAddress();

// Registers the flags, the global preparation function (unless another one
// was set) and the module "base" with the process-wide framework; idempotent.
void InitComponent();

namespace detail {
// The flags (registered once).
void initFlags();
// The data directory from the flags: "data", else "db", else an error.
foundation::Result<std::string> dataDirFromFlags();
Error globalPrep();
Error registerDatabases();
Error cpuProfiler(const foundation::concurrency::Context& ctx);
// Registers the module "base" with fw (tests use a framework of their own).
foundation::modules::Module* registerModule(foundation::modules::Framework& fw);
}  // namespace detail

}  // namespace firewall::core::base
