#include "firewall/cmds/test-plugin/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "firewall/plugin/plugin_config.hpp"
#include "foundation/utils/atomic_file.hpp"
#include "foundation/utils/dirs.hpp"

namespace firewall::cmds::test_plugin {

namespace errors = foundation::errors;
using foundation::Error;
using foundation::Result;

namespace {

// "op path: no such file or directory", the way file system errors read.
std::string sysText(std::string_view op, std::string_view path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && (msg.size() < 2 || !(msg[1] >= 'A' && msg[1] <= 'Z'))) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return fmt::format("{} {}: {}", op, path, msg);
}

std::unexpected<Error> fail(std::string message) {
  return errors::Unexpected(errors::New(std::move(message)));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(sysText("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Copies everything from in to out; the error names the failing side.
Result<void> copyAll(int in, const std::string& in_path, int out, const std::string& out_path) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysText("read", in_path, errno));
    }
    if (n == 0) return {};
    const char* p = buf.data();
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysText("write", out_path, errno));
      }
      p += w;
      n -= w;
    }
  }
}

Result<std::string> readFile(const std::string& path, bool* missing) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    *missing = errno == ENOENT;
    return fail(sysText("open", path, errno));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysText("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Permission bits for the rewritten plugin list: those of the file it
// replaces, else 0644 under the process's file-creation mask.
mode_t listMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644 & ~mask;
}

// The file a symbolic link at path finally names; nothing when path is no
// link.
std::optional<std::string> resolveLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
    if (n < 0) return cur == path ? std::nullopt : std::optional(cur);
    buf.resize(static_cast<size_t>(n));
    cur = buf.starts_with('/') ? foundation::utils::CleanPath(buf)
                               : JoinPath(JoinPath(cur, ".."), buf);
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
  }
  return std::nullopt;  // a loop: the write then fails on the link itself
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return foundation::utils::CleanPath(b);
  if (b.empty()) return foundation::utils::CleanPath(a);
  return foundation::utils::CleanPath(std::string(a) + "/" + std::string(b));
}

std::string InstalledMessage(std::string_view name) {
  return fmt::format(
      "{} successfully installed. Please enable the Plugin System in the UI and restart the "
      "Gatewright",
      name);
}

Result<std::string> Install(const InstallOptions& opts) {
  // An empty path would install into the working folder.
  if (opts.data.empty()) return fail("failed to create plugin directory: the data path is empty");
  const std::string plugin_dir = JoinPath(opts.data, "plugins");
  // A linked list is rewritten where the link points, so the link stays.
  std::string list_path = JoinPath(opts.data, "plugins.json");
  if (auto resolved = resolveLink(list_path)) list_path = *resolved;

  if (::mkdir(plugin_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail("failed to create plugin directory: " + sysText("mkdir", plugin_dir, errno));
  }

  std::string exe = opts.executable;
  // The source is opened before the target goes: run from the installed
  // copy, source and target are one file, and its bytes must survive the
  // removal. The running program is opened through /proc, which also finds
  // it when its path was removed or replaced.
  std::string source = exe;
  if (exe.empty()) {
    auto path = executablePath();
    if (!path) return fail("failed to determine executable path: " + path.error().Message());
    exe = *path;
    source = "/proc/self/exe";
  }
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return fail("failed to open plugin executable: " + sysText("open", exe, errno));

  const std::string name = baseName(exe);
  const std::string target = JoinPath(plugin_dir, name);

  // The copy goes to a temporary file beside the target and is renamed over
  // it once complete: killed, crashed or over a file-size limit at any
  // moment, the plugin's name holds the old version or the new one, whole.
  std::string tmp = JoinPath(plugin_dir, "." + name + ".tmp-XXXXXX");
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.Get() < 0) {
    return fail("failed to create target file for plugin: " + sysText("open", tmp, errno));
  }
  auto discard = [&](std::string message) {
    out.Close();
    ::unlink(tmp.c_str());
    return fail(std::move(message));
  };
  if (auto copied = copyAll(in.Get(), exe, out.Get(), tmp); !copied) {
    return discard("failed to copy binary: " + copied.error().Message());
  }
  // Readable and executable by everyone, writable by nobody, under the
  // process's file-creation mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(out.Get(), 0555 & ~mask) != 0) {
    return discard("failed to copy binary: " + sysText("chmod", tmp, errno));
  }
  if (::fsync(out.Get()) != 0) {
    return discard("failed to copy binary: " + sysText("sync", tmp, errno));
  }
  out.Close();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("failed to replace previous plugin version: " + sysText("rename", target, e));
  }

  std::vector<plugin::PluginConfig> list;
  bool missing = false;
  auto text = readFile(list_path, &missing);
  if (!text && !missing) return fail("failed to read plugins.json: " + text.error().Message());
  if (text) {
    auto parsed = plugin::ParsePluginConfigs(*text);
    if (!parsed) return fail("failed to parse plugins.json: " + parsed.error().Message());
    list = std::move(*parsed);
  }

  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->Name == name) {
      list.erase(it);
      break;
    }
  }
  list.insert(list.begin(), plugin::PluginConfig{
                                .Name = name,
                                .Types = std::vector<std::string>{"decider", "reporter"},
                                .Config = "",
                            });

  auto encoded = plugin::MarshalPluginConfigs(list);
  if (!encoded) return fail("failed to marshal JSON configuration file");

  // A crash while writing must not leave the host with a damaged list.
  foundation::utils::AtomicFileOptions write_opts;
  write_opts.Mode = listMode(list_path);
  write_opts.TempDir = JoinPath(list_path, "..");
  const auto* bytes = reinterpret_cast<const uint8_t*>(encoded->data());
  if (Error err = foundation::utils::CreateAtomic(list_path, {bytes, encoded->size()}, write_opts)) {
    return fail("failed to write plugins.json: " + err.Message());
  }
  return name;
}

}  // namespace firewall::cmds::test_plugin
