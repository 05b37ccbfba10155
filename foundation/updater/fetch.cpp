// Requests to the update server, fetching of files and index data, GetFile,
// UpdateIndexes and DownloadUpdates.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/log/log.hpp"
#include "foundation/updater/filename.hpp"
#include "foundation/updater/fs.hpp"
#include "foundation/updater/registry.hpp"
#include "foundation/utils/atomic_file.hpp"
#include "foundation/utils/quote.hpp"
#include "foundation/utils/renameio/renameio.hpp"

namespace foundation::updater {
namespace {

// The counts include the first try, which does not wait. Five tries therefore wait 1 + 4 + 9 + 16
// = 30 times RetryWaitUnit between them, in addition to the time the requests take.
constexpr int kGetFileTries = 5;
constexpr int kIndexTries = 3;
constexpr int kDownloadTries = 3;
constexpr size_t kCopyBuffer = 64 * 1024;

std::string q(std::string_view s) { return utils::Quote(s); }

// The text form of a caught panic.
std::string panicText(std::exception_ptr p) {
  // An exception_ptr gives no access to what it holds, so it is thrown again to be caught by type.
  // p must not be null.
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// A download's share of the disk, held while it runs: what it has not
// written yet stays reserved, so that downloads running side by side never
// share out the same free space twice.
class ResourceRegistry::DownloadBudget {
 public:
  // Does not reserve anything itself: the caller must already have added limit to
  // downloadReserved_, because the destructor subtracts what is left of it.
  DownloadBudget(ResourceRegistry* r, uint64_t limit, std::string why)
      : r_(r), limit_(limit), unused_(limit), why_(std::move(why)) {}
  // Clearing the source's r_ leaves one owner of the reservation; otherwise both destructors would
  // subtract it and the shared counter would wrap below zero.
  DownloadBudget(DownloadBudget&& o) noexcept
      : r_(std::exchange(o.r_, nullptr)), limit_(o.limit_), unused_(o.unused_), why_(std::move(o.why_)) {}
  DownloadBudget& operator=(DownloadBudget&&) = delete;
  ~DownloadBudget() {
    // Runs on each way out of a download, so a failed try gives back what it did not write.
    if (r_ != nullptr) r_->downloadReserved_.fetch_sub(unused_);
  }

  uint64_t Limit() const { return limit_; }
  // What the limit came from, for errors: empty for the cap.
  const std::string& Why() const { return why_; }
  // Takes n written bytes out of the reservation; they show in the free
  // space from now on.
  void Wrote(uint64_t n) {
    // Keeps unused_ from wrapping below zero and never gives back more than was reserved.
    n = std::min(n, unused_);
    unused_ -= n;
    r_->downloadReserved_.fetch_sub(n);
  }

 private:
  // Null once moved from; the destructor then leaves the counter alone.
  ResourceRegistry* r_;
  uint64_t limit_;
  // The part still counted in downloadReserved_. It shrinks with each write, while limit_ stays as
  // granted.
  uint64_t unused_;
  std::string why_;
};

// Grants half of the space that is neither used nor promised to other downloads, or
// MaxDownloadSize if that is less. With 1000 bytes free and 200 reserved, 800 are usable and the
// limit is 400; a second call before anything is written finds 600 reserved and grants 200.
Result<ResourceRegistry::DownloadBudget> ResourceRegistry::reserveDownload() {
  const std::string& dir = tmpDir_->Path();
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) {
    return errors::Unexpected(errors::Wrap(PathErr("statvfs", dir, errno),
                                           "could not check the free space for the download"));
  }
  // f_bavail counts blocks of f_frsize bytes; widening both first keeps the product from
  // overflowing a narrower type.
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  // Reading the reserved sum and adding to it has to be one step, or two downloads starting
  // together would be given the same half. Wrote and the destructor subtract without this lock,
  // which is why the counter is atomic too.
  std::lock_guard<std::mutex> l(downloadMu_);
  const uint64_t reserved = downloadReserved_.load();
  // More can be reserved than is free when something else fills the disk; the unsigned difference
  // would then wrap to a huge number.
  const uint64_t usable = free > reserved ? free - reserved : 0;
  const uint64_t share = usable / 2;
  uint64_t limit = MaxDownloadSize;
  std::string why;
  if (share < limit) {
    limit = share;
    why = fmt::format(" (half of the {} bytes free in the storage)", usable);
  }
  downloadReserved_.fetch_add(limit);
  return DownloadBudget(this, limit, std::move(why));
}

Error ResourceRegistry::waitForTry(const concurrency::Context& ctx, int tryNum) const {
  if (tryNum <= 0) return Error();
  // The wait grows with the square of the try: 1, 4, 9 units before tries 1, 2 and 3.
  const auto wait = RetryWaitUnit * (tryNum * tryNum);
  // A true result means that the context ended before the wait was over.
  if (ctx.Done().WaitFor(wait)) {
    // Nothing was fetched: that is a failure, never a success.
    return errors::Wrapf(ctx.Err(), "aborted while waiting for try {}", tryNum);
  }
  return Error();
}

Result<ResourceRegistry::Fetched> ResourceRegistry::makeRequest(const concurrency::Context& ctx,
                                                                const httpclient::Client& client,
                                                                std::string_view downloadPath,
                                                                int tryNum) {
  // Also protects the modulo below from an empty list.
  if (UpdateURLs.empty()) return errors::Unexpected(errors::New("no update URLs configured"));
  // Each try moves on to the next server and wraps around: with two URLs, tries 0, 1 and 2 use the
  // first, the second and the first again.
  const std::string& base = UpdateURLs[static_cast<size_t>(tryNum) % UpdateURLs.size()];
  auto url = httpclient::URL::Parse(base);
  if (!url) {
    return errors::Unexpected(errors::Wrapf(url.error(), "failed to parse update URL {}", q(base)));
  }
  // The same relative path below every base URL, with or without a
  // trailing "/".
  std::string path = JoinPath(url->Path(), downloadPath);
  if (!path.starts_with('/')) path = "/" + path;
  // Starts as the base so that an error from SetPath has a URL to name; the full URL replaces it
  // below.
  std::string requestURL = base;
  if (Error e = url->SetPath(path)) {
    return errors::Unexpected(errors::Wrapf(e, "failed to create request for {}", q(requestURL)));
  }
  requestURL = url->String();
  auto req = httpclient::NewRequest("GET", requestURL);
  if (!req) {
    return errors::Unexpected(
        errors::Wrapf(req.error(), "failed to create request for {}", q(requestURL)));
  }
  if (!UserAgent.empty()) req->SetHeader("User-Agent", UserAgent);
  auto resp = client.Do(ctx, *req);
  if (!resp) {
    return errors::Unexpected(
        errors::Wrapf(resp.error(), "failed to make request to {}", q(requestURL)));
  }
  // Only 200 counts as success, so a partial or empty answer with another 2xx code fails here too.
  if ((*resp)->StatusCode() != 200) {
    const int code = (*resp)->StatusCode();
    const std::string status = (*resp)->Status();
    (*resp)->Close();
    return errors::Unexpected(
        errors::Errorf("failed to fetch {}: {} {}", q(requestURL), code, status));
  }
  return Fetched{std::move(*resp), std::move(requestURL)};
}

// Makes one try at storing a version: waits, opens a temporary file, sends the request, reserves
// space, copies the body and only then moves the file to its final path. A failure before that
// last step leaves the final path untouched. tmpDir_ must exist already; both callers ensure it.
Error ResourceRegistry::fetchFile(const concurrency::Context& ctx, const httpclient::Client& client,
                                  const ResourceVersion& version, int tryNum) {
  if (Error e = waitForTry(ctx, tryNum)) return e;

  const std::string storagePath = version.storagePath();
  const std::string dir = DirName(storagePath);
  if (storageDir_->EnsureAbsPath(dir)) {
    return errors::Errorf("could not create updates folder: {}", dir);
  }
  // The data is written below tmpDir_, the same directory whose free space reserveDownload
  // measures.
  auto pending = utils::renameio::TempFile(tmpDir_->Path(), storagePath);
  if (!pending) return errors::Wrap(pending.error(), "could not create temp file for download");
  // The destructor removes the temporary file unless it replaced the target.

  auto fetched = makeRequest(ctx, client, version.versionedPath(), tryNum);
  if (!fetched) return fetched.error();
  httpclient::Response& resp = *fetched->Response;

  // Bounded by the cap and the free space, announced or not, so that an
  // endless body fails with its sizes instead of filling the disk.
  auto budget = reserveDownload();
  if (!budget) return errors::Wrapf(budget.error(), "failed to download {}", q(fetched->URL));
  const uint64_t limit = budget->Limit();
  // The test for a positive length comes first because a negative one would turn into a huge
  // number in the cast and be reported as too long.
  if (resp.ContentLength() > 0 && static_cast<uint64_t>(resp.ContentLength()) > limit) {
    return errors::Errorf(
        "failed to download {}: announced length of {} bytes exceeds the limit of {} bytes{}",
        q(fetched->URL), resp.ContentLength(), limit, budget->Why());
  }

  std::vector<uint8_t> buf(kCopyBuffer);
  int64_t written = 0;
  while (true) {
    auto n = resp.Read(buf);
    if (!n) {
      // A body cut short is reported by the length check below.
      if (errors::Is(n.error(), httpclient::ErrTruncated())) break;
      return errors::Wrapf(n.error(), "failed to download {}", q(fetched->URL));
    }
    if (*n == 0) break;
    // Tested before the write, so no byte past the limit reaches the disk: at a limit of 100 with
    // 90 written, a block of 20 is refused as a whole.
    if (static_cast<uint64_t>(written) + *n > limit) {
      return errors::Errorf("failed to download {}: body exceeds the limit of {} bytes{}",
                            q(fetched->URL), limit, budget->Why());
    }
    auto w = pending->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w) return errors::Wrapf(w.error(), "failed to download {}", q(fetched->URL));
    written += static_cast<int64_t>(*n);
    // Called after the write, since bytes taken out of the reservation earlier would for a moment
    // count neither as reserved nor as used.
    budget->Wrote(*n);
  }
  // The received size must match the announced one exactly. This catches the truncated body that
  // left the loop without an error, and a negative length can never match, so such a response
  // fails as well.
  if (written != resp.ContentLength()) {
    return errors::Errorf("failed to finish download of {}: written {} out of {} bytes",
                          q(fetched->URL), written, resp.ContentLength());
  }
  if (Error e = pending->CloseAtomicallyReplace()) {
    return errors::Wrapf(e, "{}: failed to finalize file {}", Name, storagePath);
  }
  // The file is already in place at this point, so a failure here is logged and the download still
  // counts as done.
  if (::chmod(storagePath.c_str(), 0755) != 0) {
    log::Warningf("{}: failed to set permissions on downloaded file {}: {}", Name, storagePath,
                  PathErr("chmod", storagePath, errno));
  }
  log::Infof("{}: fetched {} (stored to {})", Name, fetched->URL, storagePath);
  return Error();
}

// Like fetchFile, but collects the body in memory. Its bound is the fixed kMaxIndexFileSize, with
// no share of the disk reserved.
Result<std::string> ResourceRegistry::fetchData(const concurrency::Context& ctx,
                                                const httpclient::Client& client,
                                                std::string_view downloadPath, int tryNum) {
  if (Error e = waitForTry(ctx, tryNum)) return errors::Unexpected(e);
  auto fetched = makeRequest(ctx, client, downloadPath, tryNum);
  if (!fetched) return errors::Unexpected(fetched.error());
  httpclient::Response& resp = *fetched->Response;

  const int64_t announced = resp.ContentLength();
  // Checked before anything is allocated for it.
  if (announced > static_cast<int64_t>(kMaxIndexFileSize)) {
    return errors::Unexpected(errors::Errorf(
        "failed to download {}: announced length of {} bytes exceeds the limit of {} "
        "bytes",
        q(fetched->URL), announced, kMaxIndexFileSize));
  }
  std::string data;
  // A negative length must not reach the cast, where it would ask for an enormous buffer.
  if (announced > 0) data.reserve(static_cast<size_t>(announced));
  uint8_t buf[16384];
  while (true) {
    auto n = resp.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), httpclient::ErrTruncated())) break;
      return errors::Unexpected(errors::Wrapf(n.error(), "failed to download {}", q(fetched->URL)));
    }
    if (*n == 0) break;
    // The announced length says nothing certain about the body, so the bytes that really arrive
    // are counted against the limit too.
    if (data.size() + *n > kMaxIndexFileSize) {
      return errors::Unexpected(
          errors::Errorf("failed to download {}: data exceeds the limit of {} bytes",
                         q(fetched->URL), kMaxIndexFileSize));
    }
    data.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (static_cast<int64_t>(data.size()) != announced) {
    return errors::Unexpected(
        errors::Errorf("failed to finish download of {}: written {} out of {} bytes",
                       q(fetched->URL), data.size(), announced));
  }
  return data;
}

// Returns the selected file at once if it is stored, and otherwise downloads it within the call,
// which blocks through all tries and the waits between them. Either way the file is marked active
// only when it is about to be returned.
Result<File> ResourceRegistry::GetFile(std::string_view identifier) {
  std::shared_ptr<Resource> r = getResource(identifier);
  if (!r) return errors::Unexpected(ErrNotFound());
  auto file = r->GetFile();
  if (!file) return file;

  bool available;
  {
    // The flag is copied out so that the resource is not locked during the download, which would
    // hold up everyone else who needs it.
    std::lock_guard<std::mutex> l(r->mu_);
    available = file->version()->Available;
  }
  if (available) {
    file->markActiveWithLocking();
    return file;
  }
  if (!Online) return errors::Unexpected(ErrNotAvailableLocally());
  if (Error e = tmpDir_->Ensure()) {
    return errors::Unexpected(errors::Wrap(e, "could not prepare tmp directory for download"));
  }
  log::Tracef("{}: starting download of {}", Name, file->versionedPath());

  // No context ends these tries; the client's time-outs bound each one.
  const httpclient::Client client(ClientOptions);
  const concurrency::Context ctx = concurrency::Context::Background();
  Error last;
  for (int tryNum = 0; tryNum < kGetFileTries; ++tryNum) {
    last = fetchFile(ctx, client, *file->version(), tryNum);
    if (!last) {
      file->markActiveWithLocking();
      return file;
    }
    log::Tracef("{}: failed to download {}: {}, retrying ({})", Name, file->versionedPath(), last,
                tryNum + 1);
  }
  log::Warningf("{}: failed to download {}: {}", Name, file->versionedPath(), last);
  return errors::Unexpected(last);
}

// Succeeds if at least one index could be updated; the failures of the others are only logged. An
// error means that none was updated, and wraps the last failure.
Error ResourceRegistry::UpdateIndexes(const concurrency::Context& ctx) {
  std::vector<Index> indexes = getIndexes();
  const httpclient::Client client(ClientOptions);
  bool anyUpdated = false;
  Error last;
  for (const Index& index : indexes) {
    if (Error e = downloadIndex(ctx, client, index.Path, index.PreRelease)) {
      log::Warningf("{}: failed to update index {}: {}", Name, index.Path, e);
      last = e;
    } else {
      anyUpdated = true;
    }
  }
  if (anyUpdated) {
    // Reached only after some index was taken over, so a run in which every download fails drops
    // nothing.
    if (size_t n = DropUnusedResources(); n > 0) {
      log::Debugf("{}: dropped {} resources that no index names any more", Name, n);
    }
    return Error();
  }
  // No error and no update together mean that the loop had no index to go through.
  if (!last) {
    return errors::New("failed to update all indexes, last error was: no index files configured");
  }
  return errors::Wrap(last, "failed to update all indexes, last error was");
}

// Only fetching and parsing can make this fail. Once the entries are parsed, trouble with adding
// or saving them is logged and the index still counts as updated.
Error ResourceRegistry::downloadIndex(const concurrency::Context& ctx,
                                      const httpclient::Client& client, std::string_view indexPath,
                                      bool preRelease) {
  // A Result needs a value or an error from the start; the first try replaces this one.
  Result<std::string> data = errors::Unexpected(errors::New("not fetched"));
  for (int tryNum = 0; tryNum < kIndexTries; ++tryNum) {
    data = fetchData(ctx, client, indexPath, tryNum);
    if (data) break;
  }
  if (!data) return errors::Wrapf(data.error(), "failed to download index {}", indexPath);

  auto entries = ParseIndex(*data);
  if (!entries) return errors::Wrapf(entries.error(), "failed to parse index {}", indexPath);

  if (entries->empty()) log::Debugf("{}: index {} is empty", Name, indexPath);
  std::map<std::string, std::string> accepted;
  for (const auto& [identifier, version] : *entries) {
    // Entries are judged one by one: an identifier this index may not define is skipped, and the
    // rest of the index is still used.
    if (!IndexAuthorizes(indexPath, identifier)) {
      log::Warningf("{}: index {} oversteps it's authority by defining version for {}", Name,
                    indexPath, identifier);
      continue;
    }
    accepted.emplace(identifier, version);
  }
  // An empty index still names nothing from now on.
  if (Error e = addIndexResources(indexPath, accepted, preRelease)) {
    log::Warningf("{}: failed to add resources: {}", Name, e);
  }

  const std::string indexDir = DirName(indexPath);
  if (Error e = storageDir_->EnsureRelPath(indexDir)) {
    log::Warningf("{}: failed to ensure directory for updated index {}: {}", Name, indexPath, e);
  }
  // Stored as downloaded, dropped members included; readers never see a
  // half-written index.
  utils::AtomicFileOptions opts;
  opts.Mode = 0644;
  opts.TempDir = tmpDir_->Path();
  const std::string dest = JoinPath(storageDir_->Path(), indexPath);
  if (Error e = utils::CreateAtomic(
          dest,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()),
          opts)) {
    log::Warningf("{}: failed to save updated index {}: {}", Name, indexPath, e);
  }
  // The number covers all parsed entries, including those skipped above.
  log::Infof("{}: updated index {} with {} entries", Name, indexPath, entries->size());
  return Error();
}

// Collects the missing current releases under the locks, then downloads them without holding any.
// A download that fails is logged and does not show in the result, so success here does not mean
// that every file arrived.
Error ResourceRegistry::DownloadUpdates(const concurrency::Context& ctx) {
  struct Job {
    std::shared_ptr<Resource> resource;
    std::shared_ptr<ResourceVersion> version;
  };
  std::vector<Job> jobs;
  {
    // The registry lock is taken first and each resource's lock inside it; code that needs both
    // should keep this order to avoid a deadlock. The jobs hold shared pointers, so they stay
    // valid after the locks are released.
    std::shared_lock<std::shared_mutex> l(mu_);
    for (auto& [id, r] : resources_) {
      std::lock_guard<std::mutex> rl(r->mu_);
      const bool mandatory =
          std::find(MandatoryUpdates.begin(), MandatoryUpdates.end(), id) != MandatoryUpdates.end();
      const bool stored = std::any_of(r->Versions.begin(), r->Versions.end(),
                                      [](const auto& v) { return v->Available; });
      // A resource that nobody uses, has stored or requires is left alone, so being named in an
      // index is not enough to have it downloaded.
      if (!r->inUse() && !stored && !mandatory) continue;
      for (const auto& v : r->Versions) {
        if (v->CurrentRelease && !v->Available) jobs.push_back(Job{r, v});
      }
    }
  }
  if (jobs.empty()) {
    log::Infof("{}: everything up to date", Name);
    return Error();
  }
  if (Error e = tmpDir_->Ensure()) {
    return errors::Wrap(e, "could not prepare tmp directory for download");
  }
  log::Infof("{}: starting to download {} updates parallel", Name, jobs.size());

  const httpclient::Client client(ClientOptions);
  auto download = [this, &ctx, &client](const Job& job) {
    // An exception that left a thread's function would end the whole process, so it is caught here
    // and costs only this one job.
    try {
      Error last;
      for (int tryNum = 0; tryNum < kDownloadTries; ++tryNum) {
        last = fetchFile(ctx, client, *job.version, tryNum);
        if (!last) {
          std::lock_guard<std::mutex> rl(job.resource->mu_);
          // Set only after fetchFile has put the finished file in place, so a reader that sees the
          // flag under the lock can rely on the file being there.
          job.version->Available = true;
          return;
        }
      }
      log::Warningf("{}: failed to download {} version {}: {}", Name, job.resource->Identifier,
                    job.version->VersionNumber, last);
    } catch (...) {
      log::Errorf("{}: {}: captured panic: {}", Name, job.resource->Identifier,
                  panicText(std::current_exception()));
    }
  };

  // A thread per download. The threads take their jobs from one list, so
  // when not all of them can be created, the started ones and this thread
  // do the rest.
  std::atomic<size_t> nextJob{0};
  auto work = [&jobs, &nextJob, &download] {
    // fetch_add hands each index to exactly one thread. A thread stops at the first index past the
    // end, so the counter may finish above jobs.size().
    for (size_t i = nextJob.fetch_add(1); i < jobs.size(); i = nextJob.fetch_add(1)) {
      download(jobs[i]);
    }
  };
  std::vector<std::thread> threads;
  // With the room set aside, push_back does not allocate and so cannot throw while a started
  // thread is still waiting to be joined.
  threads.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::thread t;
    if (Error e = concurrency::StartThread(&t, work)) {
      log::Warningf("{}: downloading on fewer threads ({} started): {}", Name, threads.size(), e);
      // This thread works through the list until it is empty, so no job is lost even if not a
      // single thread could be started.
      work();
      break;
    }
    threads.push_back(std::move(t));
  }
  // The threads use jobs, nextJob, client and ctx by reference, so all of them must have ended
  // before this function returns.
  for (auto& t : threads) t.join();
  log::Infof("{}: finished downloading updates", Name);
  return Error();
}

}  // namespace foundation::updater
