#include "firewall/cmds/test-plugin/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  const std::string plugin_dir = JoinPath(opts.data, "plugins");
  const std::string list_path = JoinPath(opts.data, "plugins.json");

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

  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return fail("failed to remove previous plugin version: " + sysText("remove", target, errno));
  }

  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0555));
  if (out.Get() < 0) {
    return fail("failed to create target file for plugin: " + sysText("open", target, errno));
  }
  if (auto copied = copyAll(in.Get(), exe, out.Get(), target); !copied) {
    out.Close();
    ::unlink(target.c_str());
    return fail("failed to copy binary: " + copied.error().Message());
  }
  out.Close();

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
