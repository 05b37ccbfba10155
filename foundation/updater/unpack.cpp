// Unpacking: GZIP streams through file handles, zip archives of resources.
#include "foundation/updater/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "foundation/log/log.hpp"
#include "foundation/updater/fs.hpp"
#include "foundation/updater/registry.hpp"
#include "foundation/utils/atomic_file.hpp"

namespace foundation::updater {
namespace {

// Both ways of unpacking report the cap through this one text; cap is the whole limit, not what
// was left of it.
Error capError(uint64_t cap) {
  return errors::Errorf("unpacked size exceeds the limit of {} bytes", cap);
}

// A file opened for reading.
class FileReader final : public Reader {
 public:
  // Takes over fd: the destructor closes it unless Close was called before.
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A signal can interrupt the call before any byte was read; that is no error, and the read
      // is repeated.
      if (errno == EINTR) continue;
      return errors::Unexpected(PathErr("read", path_, errno));
    }
  }
  Error Close() override {
    if (fd_ < 0) return Error();
    int fd = fd_;
    // Cleared before the close, so that the destructor's second Close does nothing. After a failed
    // close the number may already belong to another file and must not be closed again.
    fd_ = -1;
    if (::close(fd) != 0) return PathErr("close", path_, errno);
    return Error();
  }

 private:
  int fd_;
  std::string path_;
};

// Passes a stream on and fails once more than cap bytes came through.
class CappedReader final : public Reader {
 public:
  CappedReader(Reader& in, uint64_t cap) : in_(in), cap_(cap) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = in_.Read(buf);
    if (!n) return n;
    // Counted after the read, so a stream of exactly cap bytes passes: with a cap of 4999, a total
    // of 5000 fails. The bytes that crossed the cap are in buf by then, but the caller gets an
    // error instead of their number.
    total_ += *n;
    if (total_ > cap_) return errors::Unexpected(capError(cap_));
    return n;
  }

 private:
  Reader& in_;
  const uint64_t cap_;
  uint64_t total_ = 0;
};

// Inflates one GZIP member after another, as one stream.
class GzipReader final : public Reader {
 public:
  // Keeps only a reference, so in must outlive this reader. Prime must succeed before the first
  // Read, since zs_ is not set up until then.
  explicit GzipReader(Reader& in) : in_(in) {}
  ~GzipReader() override { (void)Close(); }

  // Sets the stream up and reads the first member's header.
  Error Prime() {
    std::memset(&zs_, 0, sizeof zs_);
    // Adding 16 to the window bits makes zlib expect a GZIP wrapper and check its checksum and
    // length at the end of a member.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return errors::New("gzip: out of memory");
    open_ = true;
    std::memset(&head_, 0, sizeof head_);
    inflateGetHeader(&zs_, &head_);
    bool any = false;
    while (head_.done == 0) {
      if (zs_.avail_in == 0) {
        if (Error e = fill()) return e;
        // Input without a single byte gives "gzip: EOF"; input that ends inside the header gives
        // "gzip: unexpected EOF".
        if (zs_.avail_in == 0) return errors::New(any ? "gzip: unexpected EOF" : "gzip: EOF");
        any = true;
      }
      // The header produces no output; what follows it stays in out_.
      zs_.next_out = out_;
      zs_.avail_out = sizeof out_;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      outPos_ = 0;
      outLen_ = sizeof out_ - zs_.avail_out;
      // A short member can end in the very call that completes its header. Read learns of this
      // from ended_ and first hands out what is in out_.
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR only says that no progress was possible with the input at hand; the next turn
      // fetches more.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return zerror();
    }
    return Error();
  }

  // Each turn takes the first step that applies: hand out decoded bytes, report the end, move on
  // to the next member, or inflate more. Decoded bytes come first, so the end of a member never
  // hides its last output. For a buf that is not empty, 0 is returned only once finished_ is set.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    while (true) {
      if (outPos_ < outLen_) {
        size_t n = std::min(buf.size(), outLen_ - outPos_);
        std::memcpy(buf.data(), out_ + outPos_, n);
        outPos_ += n;
        return n;
      }
      if (finished_) return size_t{0};
      if (ended_) {
        // Another member may follow; anything else after a member is an error.
        if (zs_.avail_in == 0) {
          if (Error e = fill()) return errors::Unexpected(e);
          // Still no input after fill means that the source ended right behind a complete member,
          // which is the only regular end of the stream.
          if (zs_.avail_in == 0) {
            finished_ = true;
            continue;
          }
        }
        // The reset keeps the unread input, so bytes already buffered behind the last member are
        // parsed as the next header. Anything that is not a GZIP header fails there.
        inflateReset(&zs_);
        ended_ = false;
      }
      // At the end of the input inflate is still called, because it may hold output that did not
      // fit into out_ the last time.
      if (zs_.avail_in == 0 && !eof_) {
        if (Error e = fill()) return errors::Unexpected(e);
      }
      zs_.next_out = out_;
      zs_.avail_out = sizeof out_;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      outPos_ = 0;
      outLen_ = sizeof out_ - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      // No input left, none to come and no output made: the member is cut short. Without this
      // check the loop would turn forever.
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && eof_ && outLen_ == 0) {
        return errors::Unexpected(errors::New("gzip: unexpected EOF"));
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return errors::Unexpected(zerror());
    }
  }

  Error Close() override {
    if (open_) {
      inflateEnd(&zs_);
      open_ = false;
    }
    return Error();
  }

 private:
  // Overwrites in_buf_, so it may be called only when avail_in is 0. The end of the source is
  // remembered in eof_, and the source is not read again after it.
  Error fill() {
    if (eof_) return Error();
    auto n = in_.Read(std::span<uint8_t>(in_buf_, sizeof in_buf_));
    if (!n) return n.error();
    if (*n == 0) {
      eof_ = true;
      return Error();
    }
    zs_.next_in = in_buf_;
    zs_.avail_in = static_cast<uInt>(*n);
    return Error();
  }
  Error zerror() const {
    return errors::New(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid data"));
  }

  Reader& in_;
  // Points into in_buf_ and out_, so a GzipReader must stay at the address where it was set up;
  // UnpackGZIP moves only the pointer to it.
  z_stream zs_;
  gz_header head_;  // zlib fills it while it reads a header
  bool open_ = false;
  bool eof_ = false;
  bool ended_ = false;     // a member ended; the next may follow
  bool finished_ = false;  // the input ended after a member
  uint8_t in_buf_[32 * 1024];
  uint8_t out_[64 * 1024];
  size_t outPos_ = 0;
  size_t outLen_ = 0;
};

struct EntryMode {
  bool dir = false;
  mode_t perm = 0;
};

// The kind and permission bits an archive records for an entry, as far as
// its creator system says. Set-user-ID, set-group-ID, sticky and write bits
// for group and others never come from an archive.
EntryMode entryMode(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryMode m;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  bool known = false;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X: {
        // Unix creators keep the file mode in the upper 16 bits: a recorded 0100644 << 16 gives
        // back a regular file with 0644.
        mode_t mode = static_cast<mode_t>(attr >> 16);
        m.dir = S_ISDIR(mode);
        m.perm = mode & 0777;
        known = true;
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case ZIP_OPSYS_VFAT:
        m.dir = (attr & 0x10) != 0;
        // DOS attributes know only read-only. With the mask below, a normal file ends as 0644, a
        // read-only one as 0444 and a directory that is not read-only as 0755.
        m.perm = m.dir ? 0777 : 0666;
        if ((attr & 0x01) != 0) m.perm &= ~0222;  // read-only
        known = true;
        break;
      default:
        break;
    }
  }
  // A trailing slash makes a directory whatever the attributes say, and even when there are none.
  if (name.ends_with('/')) m.dir = true;
  // Other systems record nothing usable; a file nobody may read helps no one.
  if (!known) m.perm = m.dir ? 0755 : 0644;
  m.perm &= 0755;
  // The unpacking must be able to fill a directory and to remove it again.
  if (m.dir) m.perm |= 0700;
  return m;
}

std::string zipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  // Copied before zip_error_fini, because the text belongs to ze.
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// copyFromZipArchive writes one entry to dest: a directory with the entry's
// permission, or a file with its content. budget is what may still be
// written for the archive; the entry's bytes are taken from it.
Error copyFromZipArchive(zip_t* za, zip_uint64_t index, std::string_view name,
                         const std::string& dest, uint64_t& budget, uint64_t cap) {
  const EntryMode m = entryMode(za, index, name);
  if (m.dir) {
    // Parents are not created and an existing directory is an error, so an archive must list a
    // directory once and before what it contains.
    if (::mkdir(dest.c_str(), m.perm) != 0) {
      return errors::Wrapf(PathErr("mkdir", dest, errno), "failed to create directory {}", dest);
    }
    return Error();
  }

  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) {
    return errors::Wrap(errors::New(zip_strerror(za)), "failed to open file in archive");
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zfGuard(zf, zip_fclose);
  // O_NOFOLLOW: nothing in the work directory is a link, and none is followed.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, m.perm);
  // The mode does not limit this descriptor: a file created as 0444 can still be filled through
  // it.
  if (fd < 0) {
    return errors::Wrapf(PathErr("open", dest, errno), "failed to open destination file {}", dest);
  }
  struct FdGuard {
    int fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } fdGuard{fd};

  char buf[64 * 1024];
  while (true) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    // libzip compares the checksum when it reaches the end of the entry, so corrupt content can
    // fail here after bytes were written. The caller removes them with the work directory.
    if (n < 0) return errors::New(zip_file_strerror(zf));
    if (n == 0) break;
    // Checked before the subtraction, which would wrap around below zero, and before the write.
    // With a cap of 1000 and two entries of 600 bytes, the first leaves 400 and the second fails
    // with none of its bytes written.
    if (static_cast<uint64_t>(n) > budget) return capError(cap);
    budget -= static_cast<uint64_t>(n);
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return PathErr("write", dest, errno);
      }
      off += w;
    }
  }
  // Disarms the guard, so that the descriptor is closed once and the result of that close is seen.
  fdGuard.fd = -1;
  if (::close(fd) != 0) return PathErr("close", dest, errno);
  return Error();
}

std::string lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A string without the suffix comes back unchanged.
std::string trimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

}  // namespace

Result<std::unique_ptr<Reader>> UnpackGZIP(Reader& in) {
  std::unique_ptr<GzipReader> r;
  try {
    // The reader holds 96 KiB of buffers, so it goes on the heap, and a failed allocation becomes
    // an error value.
    r = std::make_unique<GzipReader>(in);
  } catch (const std::bad_alloc&) {
    return errors::Unexpected(errors::New("gzip: out of memory"));
  }
  if (Error e = r->Prime()) return errors::Unexpected(e);
  return std::unique_ptr<Reader>(std::move(r));
}

// The target's existence is the only record of an earlier unpacking: whatever is there is returned
// unread. With the suffix ".gz", "geo_v1-2-3.mmdb.gz" becomes "geo_v1-2-3.mmdb".
Result<std::string> File::Unpack(std::string_view suffix, const Unpacker& unpacker) const {
  std::string target =
      suffix.empty() ? storagePath_ + "-unpacked" : trimSuffix(storagePath_, suffix);

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return target;
  if (errno != ENOENT) return errors::Unexpected(PathErr("stat", target, errno));

  int fd = ::open(storagePath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Unexpected(PathErr("open", storagePath_, errno));
  // Declared before unpacked and so destroyed after it, as the unpacked stream may read from it
  // until then.
  FileReader stored(fd, storagePath_);

  auto unpacked = unpacker(stored);
  if (!unpacked) return errors::Unexpected(unpacked.error());

  ResourceRegistry* reg = resource_->registry();
  // Wrapped around the unpacker's output, so the cap counts unpacked bytes and holds for whatever
  // unpacker is passed in.
  CappedReader capped(**unpacked, reg->MaxUnpackSize);
  utils::AtomicFileOptions opts;
  opts.TempDir = reg->TmpDir()->Path();
  Error err = utils::CreateAtomic(
      target, [&capped](std::span<uint8_t> buf) { return capped.Read(buf); }, opts);
  Error closeErr = (*unpacked)->Close();
  // The stream is closed after a failed copy too, but the copy's error is the one reported.
  if (!err) err = closeErr;
  if (err) return errors::Unexpected(err);
  return target;
}

Error ResourceRegistry::UnpackResources() {
  // Held over the whole run, while UnpackArchive takes the mutex of each resource. Taking the two
  // in the opposite order elsewhere could deadlock.
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<Error> failures;
  for (auto& [id, r] : resources_) {
    // Goes by the registered resources, so an id in AutoUnpack without a resource is passed over.
    // A failure does not stop the others.
    if (std::find(AutoUnpack.begin(), AutoUnpack.end(), id) == AutoUnpack.end()) continue;
    if (Error e = r->UnpackArchive()) failures.push_back(errors::Wrapf(e, "{}", id));
  }
  return errors::Join(std::move(failures));
}

Error Resource::UnpackArchive() {
  // Held until the unpacking is done, so two calls for one resource cannot use its work directory
  // at the same time.
  std::lock_guard<std::mutex> l(mu_);
  if (!SelectedVersion) return Error();
  if (Identifier.ends_with(".zip")) return unpackZipArchive();
  return errors::New("unsupported file type for unpacking");
}

Error Resource::unpackZipArchive() {
  ResourceRegistry* reg = registry_;
  const std::string archive = SelectedVersion->storagePath();
  const std::string target = trimSuffix(archive, ".zip");
  // For ".../all/ui/assets_v0-2-4.zip" this is "assets_v0-2-4" in the registry's tmp directory.
  const std::string work = JoinPath(
      reg->TmpDir()->Path(), lastElement(trimSuffix(SelectedVersion->versionedPath(), ".zip")));

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // An existing directory counts as unpacked; its content is not compared with the archive.
    if (S_ISDIR(st.st_mode)) return Error();
    return errors::Errorf("destination for unpacking is blocked by file: {}", lastElement(target));
  }
  if (errno != ENOENT) {
    return errors::Wrap(PathErr("stat", target, errno), "cannot access destination for unpacking");
  }

  // A work directory left by an interrupted run must not leak into this one.
  (void)RemoveAll(work);
  if (Error e = reg->StorageDir()->EnsureAbsPath(work)) {
    return errors::Wrap(e, "failed to create tmp dir for unpacking");
  }
  // Stays false until the last step, so each earlier return below also removes the target. This is
  // set up only after the target was found missing, so a file in the way is not deleted.
  bool ok = false;
  struct Cleanup {
    const std::string& work;
    const std::string& target;
    const bool& ok;
    ~Cleanup() {
      (void)RemoveAll(work);
      if (!ok) (void)RemoveAll(target);
    }
  } cleanup{work, target, ok};

  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Wrap(PathErr("open", archive, errno), "failed to open zip reader");
  int zerr = 0;
  zip_t* za = zip_fdopen(fd, 0, &zerr);
  // zip_fdopen owns the descriptor only when it succeeds; after a failure it is still ours to
  // close.
  if (za == nullptr) {
    ::close(fd);
    return errors::Wrap(errors::New(zipError(zerr)), "failed to open zip reader");
  }
  // The archive is only read, so it is discarded rather than closed with zip_close, which is meant
  // to write changes back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> zaGuard(za, zip_discard);

  const uint64_t cap = reg->MaxUnpackSize;
  uint64_t budget = cap;
  const zip_int64_t entries = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      return errors::Wrapf(errors::New(zip_strerror(za)), "failed to extract archive file #{}", i);
    }
    const std::string name = raw;
    // Cleaning keeps a leading "/" inside; ".." must not climb out.
    const std::string dest = JoinPath(work, name);
    Error e;
    // Judged on the cleaned path: "a/../b" stays inside as "b", while "../x" becomes a neighbour
    // of the work directory and is refused.
    if (!PathWithin(work, dest)) {
      e = errors::New("entry path leads outside of the destination");
    } else {
      e = copyFromZipArchive(za, static_cast<zip_uint64_t>(i), name, dest, budget, cap);
    }
    if (e) return errors::Wrapf(e, "failed to extract archive file {}", name);
  }
  zaGuard.reset();

  // The target appears in one step with all its entries, so the check for an existing directory
  // above never takes a half-filled one for a finished one.
  if (::rename(work.c_str(), target.c_str()) != 0) {
    return errors::Wrapf(PathErr("rename", work + " " + target, errno),
                         "failed to move the extracted archive from {} to {}", work, target);
  }
  // When this fails, ok is still false and the directory just moved to the target is removed
  // again.
  if (Error e = reg->StorageDir()->EnsureAbsPath(target)) {
    return errors::Wrapf(e, "failed to apply directory permissions on {}", target);
  }
  ok = true;
  log::Infof("{}: unpacked {}", reg->Name, SelectedVersion->versionedPath());
  return Error();
}

}  // namespace foundation::updater
