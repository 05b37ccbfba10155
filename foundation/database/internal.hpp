// Package state shared by the registry and the controllers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::database::internal {

struct State {
  std::atomic<bool> initialized{false};
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> registryPersistence{false};
  // Serialises Initialize.
  std::mutex initLock;

  std::mutex registryLock;
  std::map<std::string, std::shared_ptr<Database>> registry;  // guarded by registryLock
  utils::DirStructure* rootStructure = nullptr;               // set by Initialize
  utils::DirStructure* databasesStructure = nullptr;          // set by Initialize

  std::shared_mutex controllersLock;
  std::map<std::string, ControllerPtr, std::less<>> controllers;  // guarded by controllersLock
};

State& state();

// The registered entry (a copy), marked loaded.
Result<Database> getDatabase(const std::string& name);
// The storage directory of a database, created where missing.
Result<std::string> getLocation(const std::string& name, const std::string& storageType);

}  // namespace foundation::database::internal
