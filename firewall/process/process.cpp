/*
 * Keeps the process records in one map by PID, publishes their changes through the database
 * controller and binds each record to a layered profile. Save enters a record on its first call
 * and Delete takes it out; both end in push, which does nothing until SetDBController has run.
 * GetProfile picks a fixed profile by PID or path, or leaves the choice to a lookup by path.
 * CleanProcessStorage works on a copy of the map and deletes records whose process has been gone
 * long enough. Storage, clock, PID list and paths sit in one shared state with a separate lock or
 * atomic for each concern.
 */
#include "firewall/process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <shared_mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "firewall/profile/layered.hpp"
#include "firewall/profile/profile.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/log/log.hpp"

namespace firewall::process {

namespace errors = foundation::errors;
namespace log = foundation::log;
using foundation::structs::Field;

namespace {

struct Storage {
  std::shared_mutex processesLock;
  std::map<int64_t, ProcessPtr> processes;  // guarded by processesLock

  std::mutex dbMu;
  std::shared_ptr<foundation::database::Controller> dbController;  // guarded by dbMu
  // Set once a controller has been stored, so that push can return without taking dbMu before
  // then.
  std::atomic<bool> dbControllerFlag{false};

  // Taken when the state is first used; profileIDFor compares against it to recognise the firewall
  // itself.
  std::atomic<int64_t> ownPID{static_cast<int64_t>(::getpid())};
  std::mutex pathMu;
  std::string updatesPath;  // guarded by pathMu

  // Null means the system clock. A plain function pointer fits in an atomic, so no lock is needed
  // to read it.
  std::atomic<int64_t (*)()> now{nullptr};
  std::mutex listMu;
  std::function<Result<std::vector<int64_t>>()> listPIDs;  // guarded by listMu
};

Storage& S() {
  static Storage* s = new Storage();  // lives for the process
  return *s;
}

int64_t nowUnix() {
  if (auto f = S().now.load()) return f();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string updatesPath() {
  std::lock_guard l(S().pathMu);
  return S().updatesPath;
}

constexpr std::array<std::string_view, 8> systemResolverPaths = {
    "/usr/bin/nscd",
    "/usr/sbin/nscd",
    "/usr/bin/dnsmasq",
    "/usr/sbin/dnsmasq",
    "/lib/systemd/systemd-resolved",
    "/lib64/systemd/systemd-resolved",
    "/usr/lib/systemd/systemd-resolved",
    "/usr/lib64/systemd/systemd-resolved",
};

// Pushes r to the subscribers of "network". REQUIRES: r's lock held.
void push(const ProcessPtr& r) {
  // The acquire pairs with the release in SetDBController: whoever sees the flag set also finds
  // the controller in place.
  if (!S().dbControllerFlag.load(std::memory_order_acquire)) return;
  std::shared_ptr<foundation::database::Controller> c;
  {
    std::lock_guard l(S().dbMu);
    c = S().dbController;
  }
  // The controller is called from a local copy, after dbMu is released. The caller still holds the
  // record's lock here, so the pushed state cannot change midway.
  if (c && !foundation::database::IsShuttingDown()) c->PushUpdate(r);
}

// The profile identifier for a process. REQUIRES: p's lock held.
std::string profileIDFor(const Process& p) {
  // The PID rules come first and win over any path: PID -2 with path "/usr/sbin/dnsmasq" is
  // unidentified, not a system resolver.
  if (p.Pid == UnsolicitedProcessID) return std::string(profile::UnsolicitedProfileID);
  if (p.Pid == UnidentifiedProcessID) return std::string(profile::UnidentifiedProfileID);
  if (p.Pid == SystemProcessID) return std::string(profile::SystemProfileID);
  if (p.Pid == S().ownPID.load()) return std::string(profile::GatewrightProfileID);
  std::string id;
  std::string up = updatesPath();
  // An empty updates path must be ruled out, because every string starts with the empty string.
  if (!up.empty() && p.Path.starts_with(up)) {
    if (p.Path.find("gatewright-app") != std::string::npos) {
      id = profile::GatewrightAppProfileID;
    } else if (p.Path.find("gatewright-notifier") != std::string::npos) {
      id = profile::GatewrightNotifierProfileID;
    } else {
      log::Warningf("process: unexpected binary in the updates directory: {}", p.Path);
    }
  }
  // Runs last, so a listed resolver path overrides an ID chosen above. Only whole paths match:
  // "/usr/local/sbin/dnsmasq" leaves the ID empty, and the profile is then looked up by path.
  for (auto path : systemResolverPaths) {
    if (p.Path == path) id = profile::SystemResolverProfileID;
  }
  return id;
}

const EVP_MD* digestFor(std::string_view algorithm) {
  if (algorithm == "md5") return EVP_md5();
  if (algorithm == "sha1") return EVP_sha1();
  if (algorithm == "sha256") return EVP_sha256();
  return nullptr;
}

}  // namespace

// Lists the fields that make up the published record, in their output order. The lock and the
// loaded profile are left out and so are not published.
foundation::structs::StructType<Process> Process::Describe() {
  return foundation::structs::Struct<Process>(
      "process.Process", Field("Name", &Process::Name), Field("UserID", &Process::UserID),
      Field("UserName", &Process::UserName), Field("UserHome", &Process::UserHome),
      Field("Pid", &Process::Pid), Field("ParentPid", &Process::ParentPid),
      Field("Path", &Process::Path), Field("ExecName", &Process::ExecName),
      Field("Cwd", &Process::Cwd), Field("CmdLine", &Process::CmdLine),
      Field("FirstArg", &Process::FirstArg), Field("SpecialDetail", &Process::SpecialDetail),
      Field("PrimaryProfileID", &Process::PrimaryProfileID),
      Field("FirstSeen", &Process::FirstSeen), Field("LastSeen", &Process::LastSeen),
      Field("Error", &Process::Error), Field("ExecHashes", &Process::ExecHashes));
}

// The key marks whether the record was saved before. The first call for PID 1234 sets
// "network:tree/1234" and stores the record, replacing one already held under that PID; later
// calls only refresh the metadata and push. The record must be owned by a shared_ptr, or
// shared_from_this throws.
void Process::Save() {
  std::lock_guard l(mu_);
  UpdateMeta();
  auto self = shared_from_this();
  if (!KeyIsSet()) {
    (void)SetKey(fmt::format("{}/{}", "network:tree", Pid));
    std::unique_lock pl(S().processesLock);
    S().processes[Pid] = self;
  }
  push(self);
}

void Process::Delete() {
  std::lock_guard l(mu_);
  auto self = shared_from_this();
  {
    std::unique_lock pl(S().processesLock);
    auto it = S().processes.find(Pid);
    // The entry goes only if it is this very object. The PID may have been reused, and the newer
    // process's record must stay.
    if (it != S().processes.end() && it->second.get() == this) S().processes.erase(it);
  }
  // A record that was never saved may have no metadata yet to carry the deletion mark.
  if (!GetMeta()) CreateMeta();
  GetMeta()->Delete();
  push(self);
}

// The first success returns changed as true; later calls return false without an error and keep
// the loaded profile. The process lock is held during the lookup, so two callers sharing a record
// cannot both load it.
std::pair<bool, foundation::Error> Process::GetProfile(
    const foundation::concurrency::Context& ctx) {
  std::pair<bool, foundation::Error> out{false, {}};
  {
    std::lock_guard l(mu_);
    auto tracer = log::Tracer(ctx);
    if (profile_) {
      tracer.Trace("process: profile already loaded");
    } else {
      tracer.Trace("process: loading profile");
      std::string id = profileIDFor(*this);
      // The layered profile comes with the lookup: asked for afterwards, a
      // reset or cleaning pass may have come between.
      std::shared_ptr<profile::LayeredProfile> layered;
      auto p = profile::GetProfile(profile::SourceLocal, id, Path, false, layered);
      if (!p) {
        out.second = p.error();
      } else if (!layered) {
        // No profile rather than one without its settings: a later call
        // tries again.
        out.second = errors::Wrap(profile::errNoLayeredProfile(),
                                  fmt::format("process: profile {}", (*p)->ScopedID()));
      } else {
        // Both fields are set only after every check has passed, so a failed call leaves the
        // record as it was.
        PrimaryProfileID = (*p)->ScopedID();
        profile_ = std::move(layered);
        out.first = true;
      }
    }
  }
  // Called outside the block above because it takes mu_ itself, and a std::mutex cannot be locked
  // twice by one thread. It also runs when nothing was loaded, and then returns at once if there
  // is no profile.
  UpdateProfileMetadata();
  return out;
}

void Process::UpdateProfileMetadata() {
  std::shared_ptr<profile::LayeredProfile> lp;
  std::string path;
  {
    // Profile and path are copied under the lock, so updating and saving the profile happens
    // without holding up users of this record.
    std::lock_guard l(mu_);
    lp = profile_;
    path = Path;
  }
  if (!lp) return;
  auto local = lp->LocalProfile();
  if (!local) return;
  if (local->UpdateMetadata(path)) {
    if (foundation::Error err = local->Save()) {
      log::Warningf("process: failed to save profile {}: {}", local->ScopedID(), err.Message());
    }
  }
}

// Cached digests are returned without looking at the file again. Otherwise the algorithm is
// checked before the file is opened, and a digest enters the cache only after the whole file has
// been read.
Result<std::string> Process::GetExecHash(std::string_view algorithm) {
  if (auto it = ExecHashes.find(std::string(algorithm)); it != ExecHashes.end()) {
    return it->second;
  }
  const EVP_MD* md = digestFor(algorithm);
  if (!md) {
    return errors::Unexpected(
        errors::Errorf("process: unsupported digest algorithm \"{}\"", algorithm));
  }
  // Not blocking on open: a FIFO or device in place of the executable must
  // not hang the caller.
  int fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return errors::Unexpected(
        errors::Errorf("open {}: {}", Path, std::strerror(errno)));
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the file checked is the file read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    return errors::Unexpected(errors::Errorf("stat {}: {}", Path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return errors::Unexpected(errors::Errorf("{} is not a regular file", Path));
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> h(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!h || EVP_DigestInit_ex(h.get(), md, nullptr) != 1) {
    return errors::Unexpected(errors::New("process: failed to set up digest"));
  }
  std::array<unsigned char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; the loop simply tries again.
      if (errno == EINTR) continue;
      return errors::Unexpected(errors::Errorf("read {}: {}", Path, std::strerror(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(h.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(h.get(), digest, &len);
  std::string hex;
  hex.reserve(len * 2);
  // Two digits per byte with a leading zero, so 0x0a becomes "0a" and a 32-byte SHA-256 digest
  // gives 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  ExecHashes[std::string(algorithm)] = hex;
  return hex;
}

std::shared_ptr<profile::LayeredProfile> Process::Profile() const {
  std::lock_guard l(mu_);
  return profile_;
}

int64_t Process::GetLastSeen() {
  std::lock_guard l(mu_);
  return LastSeen;
}

void Process::SetLastSeen(int64_t lastSeen) {
  std::lock_guard l(mu_);
  LastSeen = lastSeen;
}

// Only -3, -2 and -1 count as unidentified; the system process (0) and the network host (-255) are
// identified.
bool IsIdentified(const Process* p) {
  if (!p) return false;
  return p->Pid != UnsolicitedProcessID && p->Pid != UnidentifiedProcessID &&
         p->Pid != UndefinedProcessID;
}

// Compares PIDs alone. Two unidentified processes are never equal, even with the same PID, since
// that number says nothing about who they are.
bool Equal(const Process* a, const Process* b) {
  if (!IsIdentified(a) || !IsIdentified(b)) return false;
  return a->Pid == b->Pid;
}

// Goes by the profile ID that GetProfile sets, so it is false until the profile has been loaded.
bool IsSystemResolver(const Process* p) {
  return p && p->PrimaryProfileID == "local/_system-resolver";
}

std::string String(const Process* p) {
  if (!p) return "?";
  return fmt::format("{}:{}:{}", p->UserName, p->Path, p->Pid);
}

std::pair<ProcessPtr, bool> GetProcessFromStorage(int64_t pid) {
  std::shared_lock l(S().processesLock);
  auto it = S().processes.find(pid);
  if (it == S().processes.end()) return {nullptr, false};
  return {it->second, true};
}

// The map is copied but the records are shared. Callers can lock a record while walking the copy
// without holding processesLock, which the lock order requires.
std::map<int64_t, ProcessPtr> All() {
  std::shared_lock l(S().processesLock);
  return S().processes;
}

// A missing process is first stamped with the current time and deleted by a later pass once the
// threshold is reached. Stamped at 1000, it survives a pass at 1419 (limit 999) and goes at 1420
// (limit 1000). If the PID list fails, only the PIDs passed in, the system process and the
// unidentified one are kept.
void CleanProcessStorage(std::map<int64_t, bool> activePIDs) {
  Result<std::vector<int64_t>> listed = [] {
    std::function<Result<std::vector<int64_t>>()> f;
    {
      std::lock_guard l(S().listMu);
      f = S().listPIDs;
    }
    return f ? f() : detail::listSystemPIDs();
  }();
  if (!listed) {
    log::Warningf("process: failed to get list of active PIDs: {}", listed.error().Message());
  } else {
    for (int64_t pid : *listed) activePIDs[pid] = true;
  }

  auto procs = All();
  int64_t now = nowUnix();
  int64_t limit = now - deleteProcessesThresholdSeconds;
  for (auto& [pid, p] : procs) {
    if (pid == UnidentifiedProcessID || pid == SystemProcessID || activePIDs.contains(pid)) {
      // The profile is marked as in use along with its process.
      if (auto lp = p->Profile()) lp->MarkStillActive();
      continue;
    }
    int64_t lastSeen = p->GetLastSeen();
    if (lastSeen == 0) {
      p->SetLastSeen(now);
    } else if (lastSeen <= limit) {
      p->Delete();
      log::Tracef("process: cleaned {}", p->DatabaseKey());
    }
  }
}

void SetDBController(std::shared_ptr<foundation::database::Controller> controller) {
  {
    std::lock_guard l(S().dbMu);
    S().dbController = std::move(controller);
  }
  // Must follow the assignment: a reader that sees the flag takes the controller to be set.
  S().dbControllerFlag.store(true, std::memory_order_release);
}

namespace detail {

void setNowForTesting(int64_t (*now)()) { S().now.store(now); }

void setListPIDsForTesting(std::function<Result<std::vector<int64_t>>()> f) {
  std::lock_guard l(S().listMu);
  S().listPIDs = std::move(f);
}

// The module's start uses this too. A non-empty path needs its trailing slash, since the value is
// compared as a plain prefix.
void setUpdatesPathForTesting(std::string path) {
  std::lock_guard l(S().pathMu);
  S().updatesPath = std::move(path);
}

void setOwnPIDForTesting(int64_t pid) { S().ownPID.store(pid); }

// Only drops the map's references; nothing is marked deleted or published.
void resetForTesting() {
  std::unique_lock l(S().processesLock);
  S().processes.clear();
}

Result<std::vector<int64_t>> listSystemPIDs() {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) {
    return errors::Unexpected(errors::Errorf("open /proc: {}", std::strerror(errno)));
  }
  std::vector<int64_t> out;
  while (auto* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Eighteen digits always fit into int64_t, while nineteen may not and would make stoll throw.
    if (name.size() > 18) continue;
    out.push_back(std::stoll(std::string(name)));
  }
  return out;
}

}  // namespace detail

}  // namespace firewall::process
