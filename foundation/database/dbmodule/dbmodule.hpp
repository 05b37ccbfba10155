// The module "database": initialises the database system under the data
// root when it starts, runs its maintenance, and shuts the database system
// down when it stops.
#pragma once

#include <memory>
#include <vector>
#include "foundation/errors/errors.hpp"

#include "foundation/modules/modules.hpp"
#include "foundation/modules/tasks.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::database::dbmodule {

inline constexpr const char* kModuleName = "database";

// SetDatabaseLocation makes root the directory tree of the database system
// instead of the data root. Call it before the module prepares.
void SetDatabaseLocation(utils::DirStructure* root);

// RegisterModule registers the module "database" (no dependencies) with fw.
modules::Module* RegisterModule(modules::Framework& fw);

// The three maintenance tasks of the last start: "basic maintenance" (every
// 10 minutes), "thorough maintenance" and "record maintenance" (every hour).
std::vector<std::shared_ptr<modules::Task>> MaintenanceTasks();

// Registers the storage type "bbolt" and the module "database" with the
// process-wide framework; idempotent.
void InitComponent();

}  // namespace foundation::database::dbmodule
