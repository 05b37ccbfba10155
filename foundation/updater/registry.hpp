// The resource registry: versioned resources kept below a storage root.
//
// A ResourceRegistry knows, for each resource (by identifier, see
// filename.hpp), every version that an index file, the storage or a caller
// reported, with flags: stored locally (Available), named by an index as the
// current release, pre-release, refused (Blacklisted). It selects the version
// to use, hands out File handles on it, remembers the version in use (the
// active one) and tells handle holders, once per notifier, when another
// version was selected.
//
// Version texts are parsed leniently (foundation/utils/semver) and kept in
// their canonical form, which is also how they are looked up: "1.2" and
// "1.2.0" name one version.
//
// Locks: the registry's read-write lock guards the index list, the resource
// map and the switches; each resource's mutex guards its versions list, the
// flags of its versions, its active and selected version and its notifier.
// The registry's lock is always taken before a resource's, never the other
// way round. Handles never change after they were made and read their fields
// without a lock.
//
// Lifetime: the registry must outlive its resources' handles; the storage
// root tree given to Initialize must outlive the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/httpclient/client.hpp"
#include "foundation/updater/unpack.hpp"
#include "foundation/utils/dirs.hpp"
#include "foundation/utils/semver/semver.hpp"

namespace foundation::updater {

class File;
class Resource;
class ResourceRegistry;
struct ExportedResource;  // export.hpp

// "the requested file could not be found"
const Error& ErrNotFound();
// "the requested file is not available locally"
const Error& ErrNotAvailableLocally();

// The development version "0" (canonical text 0.0.0).
const utils::semver::Version& devVersion();

// The largest index file that is read.
inline constexpr size_t kMaxIndexFileSize = 16u << 20;

// An index file, by its path relative to the storage root ("/" separated);
// the versions it names are pre-releases when PreRelease is set.
struct Index {
  std::string Path;
  bool PreRelease = false;
};

// One version of a resource. The version's texts never change; its flags are
// guarded by the owning resource's lock, and only ever set (CurrentRelease
// excepted, see Resource::AddVersion).
class ResourceVersion {
 public:
  ResourceVersion(const ResourceVersion&) = delete;
  ResourceVersion& operator=(const ResourceVersion&) = delete;

  // The version in its canonical text form.
  const std::string VersionNumber;
  bool Available = false;       // stored locally
  bool CurrentRelease = false;  // named by an index; at most one per resource
  bool PreRelease = false;      // from a pre-release index or with a label
  bool Blacklisted = false;     // refused; never selected while others qualify

  const std::string& String() const { return VersionNumber; }
  const utils::semver::Version& SemVer() const { return semVer_; }
  // Whether version parses and compares equal to this one; false when it
  // does not parse.
  bool EqualsVersion(std::string_view version) const;

  // The owning resource.
  Resource* resource() const { return resource_; }
  // GetVersionedPath of the resource's identifier and this version.
  std::string versionedPath() const;
  // The storage root joined with versionedPath().
  std::string storagePath() const;
  // Not blacklisted, and stored or the registry is online.
  // REQUIRES: the resource's lock is held.
  bool isSelectable() const;

 private:
  friend class Resource;
  ResourceVersion(Resource* r, utils::semver::Version v);

  Resource* const resource_;
  const utils::semver::Version semVer_;
};

// The shared state of the handles made between two upgrade signals.
struct notifier {
  std::atomic<bool> upgradeAvailable{false};
  // Closed once, when an upgrade becomes available.
  concurrency::Signal notifyChannel;

  // Sets the flag; the call that set it closes the channel.
  void markAsUpgradeable();
};

class Resource : public std::enable_shared_from_this<Resource> {
 public:
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;

  const std::string Identifier;
  // In the order they were added; newest first after every selection.
  std::vector<std::shared_ptr<ResourceVersion>> Versions;  // guarded by mu_
  // The version whose file was taken into use, or none.
  std::shared_ptr<ResourceVersion> ActiveVersion;  // guarded by mu_
  // The version chosen by the last selection, or none.
  std::shared_ptr<ResourceVersion> SelectedVersion;  // guarded by mu_

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // AddVersion adds the version, or sets the given flags on the version of
  // the same canonical text. With currentRelease, CurrentRelease is first
  // cleared on every version (also when the text then fails to parse). No
  // flag is cleared otherwise. A text that does not parse is the parser's
  // error. Takes the resource's lock.
  Error AddVersion(std::string_view version, bool available, bool currentRelease, bool preRelease);

  // GetFile gives a handle on the selected version, selecting one first when
  // none is. ErrNotFound when the resource has no version to select.
  // Takes the resource's lock.
  Result<File> GetFile();

  // Sorting: Less(i, j) is true when version i is newer than version j.
  // REQUIRES: the resource's lock is held.
  size_t Len() const { return Versions.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(Versions[i], Versions[j]); }

  // Whether any version is stored locally. Takes the resource's lock.
  bool AnyVersionAvailable();

  // Blacklist refuses the version and selects anew. "cannot blacklist last
  // version" when fewer than two versions other than the development version
  // are not refused yet; "could not find version" when no version has that
  // text. Both leave the resource unchanged. Takes the resource's lock.
  Error Blacklist(std::string_view version);

  // Purge removes the stored files of the versions past the purge boundary
  // (see the .cpp) and drops them from the list; failures are logged. Works
  // on the order of the last selection. Takes the resource's lock.
  void Purge(int keepExtra);

  // A copy of the resource's state. Takes the resource's lock.
  ExportedResource Export();

  // UnpackArchive unpacks the selected version of a zip resource into the
  // directory beside it named like the archive without ".zip"; nothing when
  // no version is selected, "unsupported file type for unpacking" for other
  // resources. Takes the resource's lock for the whole unpacking.
  Error UnpackArchive();

  // The owning registry.
  ResourceRegistry* registry() const { return registry_; }

  // The selection (see the .cpp). REQUIRES: the resource's lock is held.
  void selectVersion();
  // Whether the resource has an active version. REQUIRES: the lock is held.
  bool inUse() const { return ActiveVersion != nullptr; }

 private:
  friend class ResourceRegistry;
  friend class File;
  Resource(ResourceRegistry* registry, std::string identifier);

  // REQUIRES: mu_ is held.
  Error addVersionLocked(std::string_view version, bool available, bool currentRelease,
                         bool preRelease);
  // The version of that canonical text, or nullptr. REQUIRES: mu_ is held.
  std::shared_ptr<ResourceVersion> findVersionLocked(std::string_view canonical) const;
  // REQUIRES: mu_ is held.
  void purgeLocked(int keepExtra);
  // The zip case of UnpackArchive. REQUIRES: mu_ is held.
  Error unpackZipArchive();

  std::mutex mu_;
  ResourceRegistry* const registry_;
  std::shared_ptr<notifier> notifier_;  // guarded by mu_
};

// A handle on one version of a resource. It never changes after it was
// made; copies share the resource, version and notifier.
class File {
 public:
  const std::string& Identifier() const;
  const std::string& Version() const;
  const utils::semver::Version& SemVer() const;
  // The absolute path of the stored file.
  const std::string& Path() const { return storagePath_; }
  // The identifier with the version inserted (GetVersionedPath).
  const std::string& versionedPath() const { return versionedPath_; }
  const std::shared_ptr<Resource>& resource() const { return resource_; }
  const std::shared_ptr<ResourceVersion>& version() const { return version_; }

  bool EqualsVersion(std::string_view version) const;
  // Refuses the handle's version (Resource::Blacklist).
  Error Blacklist() const;
  // Whether a newer version was selected since the handle's notifier was made.
  bool UpgradeAvailable() const;
  // Closed when an upgrade is available.
  concurrency::Signal WaitForAvailableUpgrade() const;

  // Unpack gives the path of the unpacked file: the stored path without
  // suffix when it ends with it (the stored path itself when it does not),
  // or with "-unpacked" added for an empty suffix. Something existing there
  // is returned as it is; otherwise the stored file is run through unpacker
  // and written there atomically (permission 0600). Takes no lock.
  Result<std::string> Unpack(std::string_view suffix, const Unpacker& unpacker) const;

  // Makes the handle's version the resource's active version, and tells
  // the registry's OnActiveVersionChange when that changed it. Takes the
  // resource's lock; called before a handle is given out for use.
  void markActiveWithLocking() const;

 private:
  friend class Resource;
  File(std::shared_ptr<Resource> r, std::shared_ptr<ResourceVersion> v,
       std::shared_ptr<notifier> n);

  std::shared_ptr<Resource> resource_;
  std::shared_ptr<ResourceVersion> version_;
  std::shared_ptr<notifier> notifier_;
  std::string versionedPath_;
  std::string storagePath_;
};

class ResourceRegistry {
 public:
  ResourceRegistry();
  ~ResourceRegistry();
  ResourceRegistry(const ResourceRegistry&) = delete;
  ResourceRegistry& operator=(const ResourceRegistry&) = delete;

  // Settings; set before Initialize and only read afterwards.
  // The first word of log lines; "updater" when left empty.
  std::string Name;
  // Base URLs of the update server and its mirrors, tried in turn.
  std::vector<std::string> UpdateURLs;
  // The User-Agent header of requests; empty: not set.
  std::string UserAgent;
  // Resources whose current release is fetched even when none is stored.
  std::vector<std::string> MandatoryUpdates;
  // Archive resources unpacked after each update.
  std::vector<std::string> AutoUnpack;
  // Versions that are not stored may be selected and fetched on demand.
  bool Online = false;
  // Settings of the requests to the update server.
  httpclient::Options ClientOptions;
  // The wait before try n > 0 of a fetch is n*n times this unit.
  std::chrono::milliseconds RetryWaitUnit{std::chrono::seconds(1)};
  // The most one unpacking writes (kMaxUnpackSize).
  uint64_t MaxUnpackSize = kMaxUnpackSize;
  // The most one file download writes. A download also takes at most half
  // of the storage's free space at its start (less what downloads running
  // then may still write), so that a server sending without end never
  // fills the disk.
  uint64_t MaxDownloadSize = kMaxUnpackSize;
  // Called with a resource's identifier whenever its active version changed
  // (a handle on another version was taken into use), whoever took it; on
  // the taker's thread, with no lock of the registry held. It must not
  // block.
  std::function<void(const std::string& identifier)> OnActiveVersionChange;
  // Switches; changed through SetUsePreReleases and SetDevMode.
  std::atomic<bool> UsePreReleases{false};
  std::atomic<bool> DevMode{false};

  // Initialize prepares the registry below the storage root: ensures the
  // root exists (its error is returned and nothing changes), names the
  // registry, drops all resources and empties the temporary directory "tmp"
  // (0700). Problems with the temporary directory are logged only.
  Error Initialize(utils::DirStructure* storageRoot);

  void AddIndex(Index index);
  void ResetIndexes();
  void SetDevMode(bool on);
  void SetUsePreReleases(bool on);

  // AddResource adds the version to the resource, creating the resource if
  // needed. An identifier that could leave the storage (CheckIdentifier) is
  // refused.
  Error AddResource(std::string_view identifier, std::string_view version, bool available,
                    bool currentRelease, bool preRelease);
  // AddResources adds every entry (identifier -> version text); failing
  // entries are logged, and the first failure is returned.
  Error AddResources(const std::map<std::string, std::string>& versions, bool available,
                     bool currentRelease, bool preRelease);
  void ResetResources();

  utils::DirStructure* StorageDir() const { return storageDir_; }
  utils::DirStructure* TmpDir() const { return tmpDir_; }
  // Removes the temporary directory with everything in it.
  Error Cleanup();

  // The registry's read-write lock.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() { return mu_.try_lock_shared(); }
  // A lockable whose lock and unlock are the read lock's.
  class ReadLocker {
   public:
    explicit ReadLocker(ResourceRegistry* r) : r_(r) {}
    void lock() { r_->RLock(); }
    bool try_lock() { return r_->TryRLock(); }
    void unlock() { r_->RUnlock(); }

   private:
    ResourceRegistry* r_;
  };
  ReadLocker RLocker() { return ReadLocker(this); }

  // Selection and purge.
  // SelectVersions runs the selection on every resource.
  void SelectVersions();
  // Identifier -> selected version; resources without one are left out.
  std::map<std::string, std::string> GetSelectedVersions();
  // Purge purges every resource (Resource::Purge).
  void Purge(int keepExtra);

  // Index files and storage.
  // LoadIndexes loads every index file; every index is tried and the first
  // failure is returned. ctx bounds the fetching of missing index files.
  Error LoadIndexes(const concurrency::Context& ctx);
  // ScanStorage enters every versioned file below root (the whole storage
  // when empty) as a stored version. Goes on after failures and returns the
  // last one. "supplied scan root path not within storage" for a root
  // outside the storage root.
  Error ScanStorage(std::string_view root);
  // CreateSymlinks rebuilds, below linkRoot, one symbolic link per resource
  // at its identifier, pointing by a relative path to the stored file of the
  // selected version. Stops at the first failure.
  Error CreateSymlinks(utils::DirStructure* linkRoot);
  // Identifier -> a copy of every resource.
  std::map<std::string, ExportedResource> Export();

  // Fetching and downloads.
  // GetFile gives a handle on the selected version of the resource and
  // marks it active, fetching the file first (5 tries) when it is not
  // stored: ErrNotFound for an unknown identifier, ErrNotAvailableLocally
  // when the file is not stored and the registry is offline.
  Result<File> GetFile(std::string_view identifier);
  // UpdateIndexes downloads every index file; an error only when none
  // could be updated. After a success it drops the resources that no index
  // names any more (DropUnusedResources).
  Error UpdateIndexes(const concurrency::Context& ctx);
  // DropUnusedResources removes from the registry every resource that no
  // loaded index names, that has no stored and no active version, that no
  // handle (or running download) holds and that is not mandatory, so that
  // indexes naming ever new identifiers do not make the registry grow for
  // the life of the process. Files are not touched. Returns the number
  // dropped. Takes the write lock.
  size_t DropUnusedResources();
  // DownloadUpdates fetches, one thread each, the current releases that are
  // not stored of the resources that are in use, stored in some version or
  // mandatory, and marks them available. Failed downloads are logged only.
  Error DownloadUpdates(const concurrency::Context& ctx);

  // Unpacking.
  // UnpackResources unpacks the selected version of every resource in
  // AutoUnpack; the failures are joined, each as "<identifier>: <error>".
  Error UnpackResources();

  // An open response of the update server and the URL it came from.
  struct Fetched {
    std::unique_ptr<httpclient::Response> Response;
    std::string URL;
  };
  // makeRequest requests downloadPath below the update URL that tryNum
  // picks; only a 200 answer is a success.
  Result<Fetched> makeRequest(const concurrency::Context& ctx, const httpclient::Client& client,
                              std::string_view downloadPath, int tryNum);
  // fetchFile fetches version's file into the storage after the wait of
  // tryNum; the file appears complete or not at all.
  Error fetchFile(const concurrency::Context& ctx, const httpclient::Client& client,
                  const ResourceVersion& version, int tryNum);
  // fetchData fetches downloadPath into memory after the wait of tryNum;
  // data longer than kMaxIndexFileSize is refused.
  Result<std::string> fetchData(const concurrency::Context& ctx, const httpclient::Client& client,
                                std::string_view downloadPath, int tryNum);
  // downloadIndex downloads (3 tries), checks, applies and stores one index.
  Error downloadIndex(const concurrency::Context& ctx, const httpclient::Client& client,
                      std::string_view indexPath, bool preRelease);

  // The resource of that identifier, or nullptr. Takes the read lock.
  std::shared_ptr<Resource> getResource(std::string_view identifier);
  // A copy of the index list, taken under the read lock.
  std::vector<Index> getIndexes();
  // Loads one stored index file.
  Error loadIndexFile(const Index& index);

 private:
  // REQUIRES: the write lock is held.
  Error addResourceLocked(std::string_view identifier, std::string_view version, bool available,
                          bool currentRelease, bool preRelease);
  // AddResources; with named, the resources of the entries (created or
  // found) are appended to it. REQUIRES: the write lock is held.
  Error addResourcesLocked(const std::map<std::string, std::string>& versions, bool available,
                           bool currentRelease, bool preRelease,
                           std::vector<std::shared_ptr<Resource>>* named);
  // Adds the members of an index as current releases and makes them the
  // index's names; the error of AddResources.
  Error addIndexResources(std::string_view indexPath,
                          const std::map<std::string, std::string>& versions, bool preRelease);
  // Waits before try tryNum (none for 0); the context's error, wrapped,
  // when it ends first.
  Error waitForTry(const concurrency::Context& ctx, int tryNum) const;

  // The share of the disk one download may write; see MaxDownloadSize.
  class DownloadBudget;
  Result<DownloadBudget> reserveDownload();

  // Bytes that running downloads may still write; a new download's share
  // of the free space leaves them out.
  std::mutex downloadMu_;
  std::atomic<uint64_t> downloadReserved_{0};

  std::shared_mutex mu_;
  utils::DirStructure* storageDir_ = nullptr;
  utils::DirStructure* tmpDir_ = nullptr;
  std::vector<Index> indexes_;                                               // guarded by mu_
  std::map<std::string, std::shared_ptr<Resource>, std::less<>> resources_;  // guarded by mu_
  // The resources each index named when it was last loaded or downloaded,
  // by index path. Holding them is what keeps them from being dropped.
  std::map<std::string, std::vector<std::shared_ptr<Resource>>, std::less<>>
      indexNames_;  // guarded by mu_
};

// ParseIndex reads an index file: one JSON object from resource identifier
// to version text. Anything else (null, or a null member, included) is
// refused as a whole with the decoder's error. A repeated identifier counts
// once, with its last version.
Result<std::map<std::string, std::string>> ParseIndex(std::string_view data);

// IndexAuthorizes reports whether the index at indexPath may name
// identifier: an index at dir/name only identifiers that begin with "dir/",
// an index without a directory any.
bool IndexAuthorizes(std::string_view indexPath, std::string_view identifier);

}  // namespace foundation::updater
