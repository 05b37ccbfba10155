// The upgrader: the launcher copy in the data root, the core update offer,
// the hub restart, the restart itself and the check of the launching parent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include <re2/re2.h>

#include "firewall/updates/helper/helper.hpp"
#include "firewall/updates/internal.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/scheduler.hpp"
#include "foundation/rng/rng.hpp"
#include "foundation/utils/duration.hpp"
#include "foundation/utils/renameio/renameio.hpp"

namespace firewall::updates {

namespace config = foundation::config;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace modules = foundation::modules;
namespace notes = foundation::notifications;
using namespace std::chrono_literals;

namespace detail {

namespace {

// Accepts three dotted numbers with an optional "b" and an optional star: "1.2.3", "1.2.3b" and
// "1.2.3b*" match, "1.2" and "v1.2.3" do not. The object stays allocated, so threads still running
// at process exit can use it.
const RE2& rawVersionRegex() {
  static const auto* re = new RE2(R"(^[0-9]+\.[0-9]+\.[0-9]+b?\*?$)");
  return *re;
}

// The default for err reads errno at the call, so nothing that may change errno can stand between
// the failed call and this one. Where clean-up has to come first, the caller saves the value and
// passes it, as probeVersion does after a failed fork.
Error sysErr(std::string_view op, const std::string& path, int err = errno) {
  return errors::Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path's elements, cleaned.
std::vector<std::string> elements(const std::string& path) {
  std::vector<std::string> out;
  std::string clean = foundation::utils::CleanPath(path);
  size_t pos = 0;
  // Empty pieces are skipped, so "/a/b" gives "a" and "b", the same as "a/b". For the last element
  // next becomes the size, and pos then steps past it, which ends the loop.
  while (pos <= clean.size()) {
    size_t next = clean.find('/', pos);
    if (next == std::string::npos) next = clean.size();
    if (next > pos) out.push_back(clean.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// Whether path lies in dir (or is dir), compared element by element.
bool inside(const std::string& path, const std::string& dir) {
  // A plain prefix test would take "/data/updates2/x" to lie in "/data/updates"; here the second
  // elements differ.
  auto p = elements(path);
  auto d = elements(dir);
  // std::equal below reads as many elements from p as d has, so a shorter p must be turned away
  // first.
  if (p.size() < d.size()) return false;
  return std::equal(d.begin(), d.end(), p.begin());
}

// What we run or copy must be a regular file of ours that nobody else can
// have changed: not a link, owned by the running user, not writable by
// group or others.
Error checkOwnFile(const struct stat& st, const std::string& path) {
  // This notices a link only if st describes the link itself: callers fill it with lstat, or with
  // fstat on a descriptor opened with O_NOFOLLOW.
  if (!S_ISREG(st.st_mode)) return errors::Errorf("{} is not a regular file", path);
  if (st.st_uid != ::geteuid()) return errors::Errorf("{} is not owned by the running user", path);
  // Mode 0755 passes; 0775 and 0757 are refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errors::Errorf("{} is writable by group or others", path);
  }
  return {};
}

// True before the first fetch and again once the held file reports a newer version. The three
// upgrade steps ask this first, so a run with nothing new ends without fetching a file.
bool due(const std::optional<updater::File>& held) { return !held || held->UpgradeAvailable(); }

// A replaced set of seams may leave this function empty; the built-in version then answers.
std::string runningVersion() {
  auto fn = seams().version;
  return fn ? fn() : foundation::info::Version();
}

// The getter is copied under the lock and called after its release, so option code does not run
// with S().mu held. A getter that is not set counts as off.
bool devModeOn() {
  config::BoolOption get;
  {
    std::lock_guard l(S().mu);
    get = S().devMode;
  }
  return get ? get() : false;
}

// The returned pointer is a copy that keeps the task alive after the lock is released.
std::shared_ptr<modules::Task> restartTask() {
  std::lock_guard l(S().mu);
  return S().restartTask;
}

// Reads /proc/<pid>/<what>.
Result<std::string> readProc(pid_t pid, const char* what) {
  std::string path = fmt::format("/proc/{}/{}", pid, what);
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Unexpected(sysErr("open", path));
  std::string data((std::istreambuf_iterator<char>(in)), {});
  return data;
}

// Gives the name used to recognise the launcher. "gatewright-start" has 16 characters, so comm
// holds "gatewright-star" and the comparison would fail without the longer name from the command
// line.
Result<std::string> procName(pid_t pid) {
  auto comm = readProc(pid, "comm");
  if (!comm) return comm;
  std::string name = *comm;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  // The kernel keeps 15 characters; the command line has the whole name.
  if (name.size() >= 15) {
    if (auto cmdline = readProc(pid, "cmdline"); cmdline && !cmdline->empty()) {
      // Arguments are separated by NUL bytes; without one, find gives npos and the whole text is
      // taken.
      std::string arg0 = cmdline->substr(0, cmdline->find('\0'));
      std::string base = baseName(arg0);
      // A process can be started with any argv[0], so it is used only where it continues the name
      // the kernel reports. Otherwise the short name stands.
      if (base.starts_with(name)) name = base;
    }
  }
  return name;
}

Result<std::string> procPath(pid_t pid) {
  std::string link = fmt::format("/proc/{}/exe", pid);
  // readlink writes no terminating NUL and returns the byte count, so the buffer starts at full
  // size and is cut to that count afterwards.
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return errors::Unexpected(sysErr("readlink", link));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// This is argv[0] as the process was started, not a resolved path, and is empty when it cannot be
// read. It serves programName, which needs just the last element.
std::string selfPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(in, arg0, '\0');
  return arg0;
}

// Reports a named point of an upgrade to the hook, if one is set. The hook runs on the upgrading
// thread, so the upgrade waits while it runs.
void step(std::string_view name) {
  if (auto fn = seams().upgradeStep) fn(name);
}

// A rename is sure to survive a power loss only once the directory holding the name is flushed.
// The directory of "/data/x" is "/data", of "/x" it is "/", and of "x" it is ".".
Error syncDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysErr("open", dir);
  Error err;
  // Some file systems cannot sync a directory and answer EINVAL; the replacement itself has
  // worked, so that is no error.
  if (::fsync(fd) != 0 && errno != EINVAL) err = sysErr("sync", dir);
  ::close(fd);
  return err;
}

// Puts the complete pending file at destination where the rename could not
// replace what is there (a directory, say): the old one is moved into the
// temporary directory, and back when the new one still cannot take its
// place. Where the old one cannot be moved either, it stays as it was.
// Nothing is moved for any other cause: a pending file that is gone
// (its directory removed) must not take the old one along.
Error replaceAside(const foundation::utils::renameio::PendingFile& pending,
                   const std::string& destination, const Error& renameErr) {
  // The rename once more, for its cause.
  if (::rename(pending.Name().c_str(), destination.c_str()) == 0) return syncDir(destination);
  // Kept before later calls overwrite errno. The four causes tested next mean that something at
  // destination stands in the way; with any other cause, moving it aside would not help.
  const int cause = errno;
  if (cause != EISDIR && cause != ENOTEMPTY && cause != EEXIST && cause != EBUSY) {
    return errors::Wrapf(renameErr, "updates: failed to finalize copy to file {}", destination);
  }
  updater::ResourceRegistry* reg = registry();
  if (reg == nullptr) return ErrNotStarted();
  if (Error err = reg->TmpDir()->Ensure()) {
    return errors::Wrap(err, "could not prepare tmp directory for moving file that needs upgrade");
  }
  // The name carries the time in seconds, as in "gatewright-start-1700000000-upgraded", so
  // leftovers of upgrades at different times do not collide. The rename works only while both
  // directories are on one file system.
  const std::string aside =
      reg->TmpDir()->Path() + "/" +
      fmt::format("{}-{}{}", baseName(destination), seams().now(), "-upgraded");
  if (::rename(destination.c_str(), aside.c_str()) != 0) {
    // Nothing there to move: the rename failed for another reason.
    if (errno == ENOENT) {
      return errors::Wrapf(renameErr, "updates: failed to finalize copy to file {}", destination);
    }
    return errors::Wrap(sysErr("rename", destination), "unable to move file that needs upgrade");
  }
  // From here until the link below succeeds, nothing stands at destination. Unlike a rename, link
  // fails if the name has been taken again in the meantime instead of replacing what is there.
  step("moved aside");
  // A link leaves the pending name in place for its own clean-up.
  if (::link(pending.Name().c_str(), destination.c_str()) != 0) {
    (void)::rename(aside.c_str(), destination.c_str());
    // The caller gets the first rename's error, the reason this detour was taken, and not the
    // link's.
    return errors::Wrapf(renameErr, "updates: failed to finalize copy to file {}", destination);
  }
  return syncDir(destination);
}

// The error of an upgrade step cut short by the module's stop; nil while
// the module runs.
Error stopped(const foundation::concurrency::Context& ctx, const std::string& destination) {
  // CopyFile asks this before it creates anything, after each chunk and just before the
  // replacement. The context's error stays wrapped inside.
  Error err = ctx.Err();
  if (!err) return {};
  return errors::Wrapf(err, "upgrade of {} stopped", destination);
}

// Shutdown runs on its own thread, so the task or action handler that asked for it can return. The
// error tells only whether that thread started; the result of Shutdown is dropped. The framework
// is captured by reference and must outlive the thread.
Error spawnShutdown(modules::Framework& fw) {
  return foundation::concurrency::TrySpawn([&fw] { (void)fw.Shutdown(); });
}

}  // namespace

namespace {
// Fields not set here, such as the step hook and the limits of the probe, keep the defaults of
// Seams.
Seams realSeams() {
  Seams s;
  s.programPath = selfPath;
  s.parent = []() -> Result<pid_t> { return ::getppid(); };
  s.processName = procName;
  s.processPath = procPath;
  s.shutdown = spawnShutdown;
  s.randomNumber = [](uint64_t max) { return foundation::rng::Number(max); };
  s.now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  s.version = [] { return foundation::info::Version(); };
  return s;
}
}  // namespace

namespace {
struct SeamsHolder {
  std::mutex mu;
  Seams seams = realSeams();  // guarded by mu
};
// Created on first use and not destroyed, so background threads can still read the seams while the
// process exits.
SeamsHolder& seamsHolder() {
  static auto* h = new SeamsHolder();
  return *h;
}
}  // namespace

// Callers get a copy and call its functions without the lock, so a seam may itself call seams or
// setSeams without a deadlock.
Seams seams() {
  std::lock_guard l(seamsHolder().mu);
  return seamsHolder().seams;
}

// The whole set is replaced: to change one function, take a copy from seams, edit it and pass it
// back. Code already holding a copy goes on with the old set.
void setSeams(Seams s) {
  std::lock_guard l(seamsHolder().mu);
  seamsHolder().seams = std::move(s);
}

void resetSeams() { setSeams(realSeams()); }

// The version part of a stored file's name is cut off: "/opt/core/gatewright-core_v1-0-0" gives
// "gatewright-core". Without an underscore the whole base name is returned.
std::string programName(const std::string& path) {
  std::string base = baseName(path);
  return base.substr(0, base.find('_'));
}

// The data root is the parent of the update storage: "/data/updates" gives "/data", "/updates"
// gives "/" and a bare "updates" gives ".". The result is empty while there is no registry or
// storage directory.
std::string dataRootPath() {
  updater::ResourceRegistry* reg = registry();
  if (reg == nullptr || reg->StorageDir() == nullptr) return {};
  std::string storage = foundation::utils::CleanPath(reg->StorageDir()->Path());
  size_t slash = storage.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : storage.substr(0, slash);
}

// Runs the file as "path version --short" and returns its raw standard output; trimming is left to
// upgradeFile. The work goes in three stages: start the child in its own process group, read the
// pipe up to the deadline or the cap, then reap the child. Every failure comes back as an error,
// and output is returned only for exit status 0.
Result<std::string> probeVersion(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errors::Unexpected(sysErr("stat", path));
  if (Error err = checkOwnFile(st, path)) return errors::Unexpected(err);

  int fds[2];
  // Close-on-exec keeps a program started by another thread at this moment from inheriting the
  // write end, which would hold back the end of file. The child's copy made by dup2 does not carry
  // the flag and survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Unexpected(sysErr("pipe", path));
  // The arguments are built before the fork: in a process with several threads the child must not
  // allocate, since another thread may have held the heap's lock.
  std::string arg0 = path, arg1 = "version", arg2 = "--short";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Both close calls may change errno, so the cause of the failed fork is saved first.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return errors::Unexpected(sysErr("fork", path, e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    // Only standard output reaches the pipe; input and error output go to /dev/null. A failure
    // here or in execve ends in status 127, which the parent reports as "exit status 127".
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(null, 2) < 0) {
      ::_exit(127);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may win the race; both set the same group
  ::close(fds[1]);

  const Seams current = seams();
  // One deadline covers both reading and reaping, so a child that closes its output early gains no
  // extra time.
  const auto deadline = std::chrono::steady_clock::now() + current.probeTimeout;
  const size_t cap = current.probeOutputCap;
  std::string out;
  bool timedOut = false, tooLong = false;
  char buf[1024];
  while (true) {
    // The rest is cut to whole milliseconds: with 0.9 ms left it is 0, which counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // poll takes an int, so a longer wait is clamped to INT_MAX and the loop simply polls again.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;  // the deadline check above ends the wait
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of file, when no process holds the write end any more. A read error ends the
    // loop the same way, and the exit status decides below.
    if (n <= 0) break;
    // No more than the room left is appended. With a cap of 1500, a first read of 1024 leaves 476,
    // whatever the second read brings. The subtraction cannot wrap, because the loop ends as soon
    // as the cap is reached.
    out.append(buf,
               static_cast<size_t>(std::min<size_t>(static_cast<size_t>(n), cap - out.size())));
    // Output of exactly the cap already counts as too long.
    if (out.size() >= cap) {
      tooLong = true;
      break;
    }
  }
  ::close(fds[0]);

  // Reap the child, killing its group when it overstays.
  int status = 0;
  bool killed = false;
  while (true) {
    // WNOHANG returns at once while the child runs, so the deadline is looked at about every 5 ms;
    // a blocking wait could last as long as the child likes.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    // The negative pid reaches the whole group, including processes the child started; the second
    // kill reaches the child even if its group was not set. SIGKILL cannot be ignored, so the
    // blocking wait that follows collects it.
    if (timedOut || tooLong || std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      killed = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A child that ended its output but had to be killed at the deadline is a timeout too. Both
  // limits are judged before the status, which would otherwise show only the SIGKILL sent above.
  if (timedOut || (killed && !tooLong)) {
    return errors::Unexpected(errors::Errorf("{} did not answer in time", path));
  }
  if (tooLong) return errors::Unexpected(errors::Errorf("{} wrote too much output", path));
  if (WIFSIGNALED(status)) {
    return errors::Unexpected(errors::Errorf("signal: {}", strsignal(WTERMSIG(status))));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::Unexpected(errors::Errorf("exit status {}", WEXITSTATUS(status)));
  }
  return out;
}

// Copies source into a pending file in the temporary directory and puts that at destination in one
// step. An error before the replacement leaves destination untouched, and the early returns leave
// the pending file to its own clean-up. The checks on source are made here, not by the caller.
Error CopyFile(const std::string& source, const std::string& destination,
               const foundation::concurrency::Context& ctx) {
  updater::ResourceRegistry* reg = registry();
  if (reg == nullptr) return ErrNotStarted();
  // A stopping module removes the temporary directory: it is not made anew.
  if (Error err = stopped(ctx, destination)) return err;
  if (Error err = reg->TmpDir()->Ensure()) {
    return errors::Wrap(err, "could not prepare tmp directory for copying file");
  }
  auto pending = foundation::utils::renameio::TempFile(reg->TmpDir()->Path(), destination);
  if (!pending) return errors::Wrap(pending.error(), "could not create temp file for atomic copy");

  // Only the updater's own, unchanged downloads are copied.
  if (!inside(source, reg->StorageDir()->Path())) {
    return errors::Errorf("{} is not in the update storage", source);
  }
  // O_NOFOLLOW refuses a link as the last element. The checks use fstat on the open descriptor, so
  // the file that is checked is the one that is read, even if the name is given to another file
  // meanwhile.
  int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysErr("open", source);
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysErr("stat", source);
  if (Error err = checkOwnFile(st, source)) return err;

  step("pending created");

  char buf[64 * 1024];
  bool first = true;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysErr("read", source);
    if (n == 0) break;
    auto w = pending->Write(std::string_view(buf, static_cast<size_t>(n)));
    if (!w) return w.error();
    // Reported once, after the first chunk is written; an empty source does not report it.
    if (std::exchange(first, false)) step("copying");
    if (Error err = stopped(ctx, destination)) return err;
  }
  step("copied");
  // Runnable from the moment it is in place: the mode is set now and
  // flushed with the data by the replacement.
  if (Error err = pending->Chmod(0755)) return err;
  step("mode set");
  if (Error err = stopped(ctx, destination)) return err;
  // Until this rename the old file stays as it was; a running launcher is
  // renamed over like any file.
  if (Error err = pending->CloseAtomicallyReplace()) {
    // Once the pending file counts as done, nothing is left to put in place by another way, so the
    // error is final. Otherwise replaceAside tries again, and its error is the one returned.
    if (pending->Done()) {
      return errors::Wrapf(err, "updates: failed to finalize copy to file {}", destination);
    }
    step("rename failed");
    if (Error aside = replaceAside(*pending, destination, err)) return aside;
  }
  step("replaced");
  return {};
}

// Brings destination to the version of file. A missing destination is copied without a probe. One
// that cannot be run, or whose answer is no valid version, is logged and replaced. Versions are
// compared for equality only, so a newer file at destination is replaced as well.
Error upgradeFile(const std::string& destination, const updater::File& file,
                  const foundation::concurrency::Context& ctx) {
  struct stat st {};
  // lstat also finds a link whose target is gone; probeVersion refuses it and the copy takes its
  // place.
  if (::lstat(destination.c_str(), &st) == 0) {
    std::string current = "0.0.0";
    auto out = probeVersion(destination);
    if (!out) {
      log::Warningf("updates: failed to run {} to get version for upgrade check: {}", destination,
                    out.error());
    } else {
      std::string v = *out;
      // White space goes first, then stars, at both ends: " 1.2.3*\n" becomes "1.2.3". Without
      // this the line end alone would make equal versions differ, and the file would be copied on
      // every upgrade.
      auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      };
      while (!v.empty() && isSpace(v.back())) v.pop_back();
      size_t b = 0;
      while (b < v.size() && isSpace(v[b])) ++b;
      v = v.substr(b);
      while (!v.empty() && v.back() == '*') v.pop_back();
      b = 0;
      while (b < v.size() && v[b] == '*') ++b;
      current = v.substr(b);
      if (current == file.Version()) {
        log::Tracef("updates: {} is already v{}", destination, current);
        return {};
      }
      if (!RE2::FullMatch(current, rawVersionRegex())) {
        log::Tracef("updates: version string returned by {} is invalid: {}", destination, current);
      }
    }
    step("probed");
  }

  // A failed copy is tried once more after a second, or after the wait the seams supply. The wait
  // ends early when the context does, and the first error is then returned; otherwise the second
  // try decides.
  if (Error err = CopyFile(file.Path(), destination, ctx)) {
    // A stopping module is not held up by the second try.
    if (ctx.Err()) return err;
    if (auto wait = seams().copyRetryWait) {
      wait();
    } else {
      (void)ctx.Done().WaitFor(std::chrono::seconds(1));
    }
    if (ctx.Err()) return err;
    if (Error again = CopyFile(file.Path(), destination, ctx)) return again;
  }

  // st may still describe the old file, so it is read anew.
  if (::stat(destination.c_str(), &st) != 0) {
    return errors::Wrapf(sysErr("stat", destination), "failed to get file info on {}", destination);
  }
  // The mask includes the setuid, setgid and sticky bits, so 04755 is set back to 0755 too.
  if ((st.st_mode & 07777) != 0755 && ::chmod(destination.c_str(), 0755) != 0) {
    return errors::Wrapf(sysErr("chmod", destination), "failed to set permissions on {}",
                         destination);
  }
  log::Infof("updates: upgraded {} to v{}", destination, file.Version());
  return {};
}

Error upgradeGatewrightStart(const foundation::concurrency::Context& ctx) {
  auto& s = S();
  // Held through the probe and the copy, so whoever takes this lock sees no half-finished launcher
  // upgrade.
  std::lock_guard l(s.upgradeMu);
  if (!due(s.launcherFile)) return {};
  auto file = GetPlatformFile("start/" + std::string(kLauncher));
  if (!file) return file.error();
  s.launcherFile = *file;
  return upgradeFile(dataRootPath() + "/" + std::string(kLauncher), *file, ctx);
}

// Offers the restart instead of doing it: the user's choice arrives in
// upgradeCoreNotifyActionHandler.
Error upgradeCoreNotify() {
  auto& s = S();
  std::unique_lock l(s.upgradeMu);
  if (!due(s.coreFile)) return {};
  auto file = GetPlatformFile("core/" + std::string(kCore));
  if (!file) return file.error();
  s.coreFile = *file;
  // The lock guards just the held file; the notification is built and saved without it.
  l.unlock();

  // After a restart into the new version nothing is held yet, so the file is due again; this
  // comparison prevents an offer of the version already running.
  if (runningVersion() == file->Version()) return {};
  auto n = std::make_shared<notes::Notification>();
  n->EventID = std::string(kCoreUpdateID);
  n->Type = notes::Type::Info;
  n->Title = fmt::format("Gatewright Update v{}", file->Version());
  n->Category = "Core";
  n->Message =
      fmt::format("A new Gatewright version is available! Restart the Gatewright to upgrade to {}.",
                  file->Version());
  n->ShowOnSystem = true;
  // The handler compares these IDs as text, so "restart" and "later" must be changed in both
  // places.
  n->AvailableActions.push_back(
      std::make_shared<notes::Action>(notes::Action{"restart", "Restart", "", {}}));
  n->AvailableActions.push_back(
      std::make_shared<notes::Action>(notes::Action{"later", "Not now", "", {}}));
  // The action function is in place before the user can see the question.
  n->SetActionFunction(upgradeCoreNotifyActionHandler);
  n->Save();
  log::Debug("updates: new gatewright version available, sending notification to user");
  return {};
}

Error upgradeCoreNotifyActionHandler(const foundation::concurrency::Context&,
                                     notes::Notification& n) {
  // The choice is copied out and the lock released, so neither Delete nor the restart runs with
  // the notification locked. An ID other than the two is ignored.
  n.Lock();
  std::string action = n.SelectedActionID;
  n.Unlock();
  if (action == "later") {
    n.Delete();
  } else if (action == "restart") {
    log::Info("updates: user triggered restart via core update notification");
    return automaticRestart();
  }
  return {};
}

// The hub asks nobody: a new version schedules the restart directly.
Error upgradeHub() {
  auto& s = S();
  std::lock_guard l(s.upgradeMu);
  // Once a restart is scheduled, later versions do not move it.
  if (s.hubUpgradeStarted) return {};
  if (!due(s.hubFile)) return {};
  auto file = GetPlatformFile("hub/" + std::string(kHub));
  if (!file) return file.error();
  s.hubFile = *file;
  if (runningVersion() == file->Version()) return {};
  // The delay is drawn in minutes with 180 as the bound; a draw of 90 restarts in an hour and a
  // half. Hubs that receive a version together therefore do not all restart together.
  auto minutes = seams().randomNumber(180);
  if (!minutes) return minutes.error();
  DelayedRestart(std::chrono::minutes(*minutes));
  s.hubUpgradeStarted = true;
  return {};
}

// Returns at once when no run is active. It belongs after the end of the module's context: from
// then on upgrader begins no new run, so the wait cannot be overtaken by one.
void waitForUpgrader() {
  auto& s = S();
  std::unique_lock l(s.runMu);
  s.runEnded.wait(l, [&] { return !s.upgraderActive.load(); });
}

// Makes one pass over the upgrade steps: the launcher for every host, then the steps of the
// program that is running. A call during an active run returns at once and is not queued. Failed
// steps are logged and do not keep the next from running, and the result is nil in every case.
Error upgrader(const foundation::concurrency::Context& ctx) {
  auto& s = S();
  {
    // Testing and setting the flag under one lock keeps two callers from both starting a run.
    std::lock_guard l(s.runMu);
    if (s.upgraderActive.load()) return {};
    // The module's context ends before its stop waits for the runs: a run
    // that would begin after that wait does not begin.
    if (ctx.Err()) return {};
    s.upgraderActive = true;
  }
  // Ends the run on every return path. The flag is cleared under runMu, so waitForUpgrader cannot
  // miss the change between testing it and going to sleep.
  struct Clear {
    ~Clear() {
      auto& s = S();
      {
        std::lock_guard l(s.runMu);
        s.upgraderActive = false;
      }
      s.runEnded.notify_all();
    }
  } clear;

  if (Error err = upgradeGatewrightStart(ctx)) {
    log::Warningf("updates: failed to upgrade gatewright-start: {}", err);
  }
  if (ctx.Err()) return {};
  // The running file's name picks the branch, so "gatewright-core_v1-0-0" takes the core's. Under
  // any other name the run ends with the launcher.
  const std::string name = programName(seams().programPath());
  if (name == kHub) {
    if (Error err = upgradeHub()) log::Warningf("updates: failed to initiate hub upgrade: {}", err);
  } else if (name == kCore) {
    if (Error err = upgradeCoreNotify()) {
      log::Warningf("updates: failed to notify about core upgrade: {}", err);
    }
    if (updater::ResourceRegistry* reg = registry()) {
      if (Error err = helper::EnsureChromeSandboxPermissions(*reg)) {
        log::Warningf("updates: failed to handle electron upgrade: {}", err);
      }
    }
  }
  return {};
}

Error automaticRestart() {
  // The exchange lets one caller through; the restart task and the notification may both ask, and
  // the later one gets nil without a second shutdown.
  if (S().restartTriggered.exchange(true)) return {};
  log::Info("updates: initiating (automatic) restart");
  modules::Module* m = module();
  if (m == nullptr) return {};
  modules::Framework& fw = m->GetFramework();
  // The exit status is set before the shutdown starts, since that runs on another thread and may
  // finish at any time. The old value is kept for the case that it cannot start.
  int previous = fw.ExitStatusCode();
  fw.SetExitStatusCode(kRestartExitCode);
  if (Error err = seams().shutdown(fw)) {
    // Not restarting after all: a later trigger may try again.
    fw.SetExitStatusCode(previous);
    S().restartTriggered = false;
    return errors::Wrap(err, "cannot restart");
  }
  return {};
}

// Warns the user when a launcher outside the data root started this process, because
// upgradeGatewrightStart updates only the copy inside it. If the parent cannot be determined, this
// is traced and no warning is shown.
void warnOnIncorrectParentPath() {
  const Seams s = seams();
  auto pid = s.parent();
  if (!pid) {
    log::Tracef("could not get parent process: {}", pid.error());
    return;
  }
  auto name = s.processName(*pid);
  if (!name) {
    log::Tracef("could not get parent process name: {}", name.error());
    return;
  }
  // A parent of another name gets a log line at most, and none in development mode; the
  // notification is for a launcher in the wrong place.
  if (*name != kLauncher) {
    if (!devModeOn()) {
      log::Warningf("updates: parent process does not seem to be gatewright-start, name is {}",
                    *name);
    }
    return;
  }
  auto path = s.processPath(*pid);
  if (!path) {
    log::Tracef("could not get parent process path: {}", path.error());
    return;
  }
  std::string abs = *path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      log::Tracef("could not get absolut parent process path: {}", std::strerror(errno));
      return;
    }
    abs = std::string(cwd) + "/" + abs;
  }
  abs = foundation::utils::CleanPath(abs);
  const std::string expected = dataRootPath();
  // The kernel reports the path with every link resolved: a data root
  // reached through a link is compared in that form too.
  std::string resolved = expected;
  // With a null buffer realpath allocates the result, which must go to free. If it fails, the
  // unresolved path stays in use.
  if (char* real = ::realpath(expected.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  // With "/data" linking to "/mnt/data", a parent at "/mnt/data/gatewright-start" matches the
  // resolved form. Any depth below the root is accepted.
  if (inside(abs, resolved) || inside(abs, expected)) return;

  log::Warningf("detected unexpected path {} for gatewright-start", abs);
  auto n = std::make_shared<notes::Notification>();
  n->EventID = std::string(kUnsupportedParentID);
  n->Type = notes::Type::Warning;
  n->Title = "Unsupported Launcher";
  n->Message = fmt::format(
      "The Gatewright has been launched by an unexpected {} binary at {}. Please configure your "
      "system to use the binary at {} as this version will be kept up to date automatically.",
      kLauncher, abs, foundation::utils::CleanPath(expected + "/" + std::string(kLauncher)));
  n->ShowOnSystem = true;
  n->AvailableActions.push_back(
      std::make_shared<notes::Action>(notes::Action{"ack", "OK", "", {}}));
  notes::Notify(n);
}

}  // namespace detail

// The log shows the delay in whole seconds, while the schedule uses it in the wall clock's own
// precision. Without a restart task the call ends after the log line.
void DelayedRestart(std::chrono::nanoseconds delay) {
  log::Warningf(
      "updates: restart triggered, will execute in {}",
      foundation::utils::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(delay)));
  auto task = detail::restartTask();
  if (!task) return;
  modules::Module* m = detail::module();
  // The time comes from the framework's own scheduler, so the due time is measured on the clock of
  // that scheduler, even where it differs from the system's.
  auto now = m ? modules::Scheduler::Of(m->GetFramework()).Now() : modules::WallClock::now();
  task->Schedule(now + std::chrono::duration_cast<modules::WallClock::duration>(delay));
}

}  // namespace firewall::updates
