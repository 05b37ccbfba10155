// Process records: the local processes that own connections, kept in memory
// by PID and published to the database "network" under "network:tree/<pid>".
// Each record carries the layered profile that governs its traffic.
//
// Locks: a process's own lock, then processesLock (never the other way).
// GetExecHash takes no lock; callers sharing a record hold its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::database {
class Controller;
}
namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules
namespace firewall::profile {
class LayeredProfile;
}

namespace firewall::process {

using foundation::Error;
template <class T>
using Result = foundation::Result<T>;

// Special process IDs.
inline constexpr int UnsolicitedProcessID = -3;
inline constexpr int UnidentifiedProcessID = -2;
inline constexpr int UndefinedProcessID = -1;
inline constexpr int SystemProcessID = 0;
inline constexpr int NetworkHostProcessID = -255;

inline constexpr std::string_view CfgOptionEnableProcessDetectionKey =
    "core/enableProcessDetection";

// Processes vanished for this long are removed from the storage.
inline constexpr int64_t deleteProcessesThresholdSeconds = 7 * 60;

class Process final : public foundation::database::record::Typed<Process>,
                      public std::enable_shared_from_this<Process> {
 public:
  std::string Name;
  int64_t UserID = 0;
  std::string UserName;
  std::string UserHome;
  int64_t Pid = 0;
  int64_t ParentPid = 0;
  std::string Path;
  std::string ExecName;
  std::string Cwd;
  std::string CmdLine;
  std::string FirstArg;
  std::string SpecialDetail;
  std::string PrimaryProfileID;
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;
  std::string Error;
  std::map<std::string, std::string> ExecHashes;

  static foundation::structs::StructType<Process> Describe();

  // The process's own lock (also the record lock).
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }

  // Publishes the record and enters it into the storage on first save.
  void Save();
  // Removes it from the storage and publishes it as deleted.
  void Delete();

  // Loads the layered profile once; {changed, error}.
  std::pair<bool, foundation::Error> GetProfile(const foundation::concurrency::Context& ctx);
  // Updates the local profile's metadata from Path and saves it on change.
  void UpdateProfileMetadata();
  // The digest of the executable in lower-case hexadecimal ("md5", "sha1",
  // "sha256"), cached in ExecHashes.
  Result<std::string> GetExecHash(std::string_view algorithm);

  std::shared_ptr<profile::LayeredProfile> Profile() const;
  int64_t GetLastSeen();
  void SetLastSeen(int64_t lastSeen);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<profile::LayeredProfile> profile_;  // guarded by mu_
};

using ProcessPtr = std::shared_ptr<Process>;

// Null-safe predicates and text form.
bool IsIdentified(const Process* p);
bool Equal(const Process* a, const Process* b);
bool IsSystemResolver(const Process* p);
std::string String(const Process* p);

std::pair<ProcessPtr, bool> GetProcessFromStorage(int64_t pid);
std::map<int64_t, ProcessPtr> All();
// One pass of the cleaner; activePIDs are the owners of active connections.
void CleanProcessStorage(std::map<int64_t, bool> activePIDs);

void SetDBController(std::shared_ptr<foundation::database::Controller> controller);

// The value of "core/enableProcessDetection" (true before the module is
// prepared).
bool EnableProcessDetection();

// Registers the module "processes" with the process-wide framework;
// idempotent.
void InitComponent();

namespace detail {
foundation::modules::Module* registerModule(foundation::modules::Framework& fw);
// The clock of the cleaner, Unix seconds (nullptr restores the real one).
void setNowForTesting(int64_t (*now)());
// The running processes' IDs; replaces the system's list (nullptr restores).
void setListPIDsForTesting(std::function<Result<std::vector<int64_t>>()> f);
void setUpdatesPathForTesting(std::string path);
void setOwnPIDForTesting(int64_t pid);
// Empties the storage.
void resetForTesting();
// All running process IDs, from /proc.
Result<std::vector<int64_t>> listSystemPIDs();
}  // namespace detail

}  // namespace firewall::process
