/*
 * Starts plugin executables on demand, keeps one client per plugin name and hands out the kinds
 * asked for. Dispense looks in the table first; on a miss it finds the executable, starts it and
 * configures it through its base kind, and only a plugin that got through all of this enters the
 * table. New and known plugins then share the last steps, which fetch the requested kind. The
 * process ids are kept a second time under a lock of their own, so they can be read while a slow
 * Configure holds the main lock. Making a loader also clears dead sockets from the temporary
 * folder, and destroying it shuts the plugins down.
 */
#include "firewall/plugin/loader/loader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "firewall/plugin/process/unix_listener.hpp"
#include "firewall/plugin/shared/base/base.hpp"
#include "firewall/plugin/shared/decider/decider.hpp"
#include "firewall/plugin/shared/handshake.hpp"
#include "firewall/plugin/shared/notification/host.hpp"
#include "firewall/plugin/shared/reporter/reporter.hpp"
#include "foundation/log/log.hpp"

namespace firewall::plugin::loader {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace pb = ::norvel::gatewright::plugin::proto;
using errors::Unexpected;
using foundation::Error;
using foundation::Result;

// Between its bind and its listen a live socket refuses connections too;
// that takes microseconds, never this long.
constexpr std::chrono::seconds kLeftoverSocketMinAge{10};

// Built on first use, so it is ready whatever the order of static initialisation, and each call
// returns the same error for errors::Is to match.
const Error& ErrPluginNotFound() {
  static const Error err = errors::Sentinel("plugin not found in search paths");
  return err;
}

const Error& ErrPluginTypeNotImplemented() {
  static const Error err = errors::Sentinel("plugin does not implement the requested type");
  return err;
}

const Error& ErrPluginConfigFailed() {
  static const Error err = errors::Sentinel("plugin failed to be configured");
  return err;
}

namespace {

// "plugin" and the six letters or digits of a reserved name.
bool reservedSocketName(std::string_view name) {
  constexpr std::string_view prefix = "plugin";
  // The length must fit exactly: "pluginKi11ed" has 6 + 6 characters and passes,
  // "plugin1234567890" has 16 and does not.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Whether a connection to the Unix socket at path is refused: no process
// listens on it. Anything else (accepted, backlog full, not a stream
// socket, no access) counts as in use.
bool refused(const std::string& path) {
  sockaddr_un addr{};
  // A path that does not fit cannot be tried and counts as in use. A shorter one is ended by the
  // zeros addr was filled with.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking, so a listener with a full backlog gives an error at once instead of holding up
  // the start of the host.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // errno is read before close, which could overwrite it.
  const bool no = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                  errno == ECONNREFUSED;
  ::close(fd);
  return no;
}

}  // namespace

size_t RemoveLeftoverSockets(const std::string& dir, std::chrono::seconds min_age) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const int dfd = ::dirfd(d);
  // Newest modification time that may still go: at time 1000 with a min_age of 10 this is 990, so
  // a socket from 990 is tried and one from 991 stays.
  const time_t before = ::time(nullptr) - static_cast<time_t>(min_age.count());
  size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!reservedSocketName(name)) continue;
    struct stat st {};
    // Links are not followed: a link is judged as a link, fails the socket test below and stays,
    // even if it points to a dead socket.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime > before) continue;
    if (!refused(dir + "/" + name)) continue;
    if (::unlinkat(dfd, name.c_str(), 0) == 0) removed++;
  }
  ::closedir(d);
  return removed;
}

PluginLoader::PluginLoader(std::vector<std::string> search_directories,
                           foundation::modules::Module* module,
                           std::shared_ptr<shared::config::EventFanout> fanout,
                           std::string base_directory)
    : SearchDirectories(std::move(search_directories)),
      module_(module),
      fanout_(std::move(fanout)),
      base_directory_(std::move(base_directory)) {
  // The back-channel sockets of a host killed with -9 stay in the temporary
  // folder; the next start clears them away.
  if (size_t n = RemoveLeftoverSockets(process::TempDir(), kLeftoverSocketMinAge)) {
    foundation::log::Infof("plugin: removed {} socket files left by earlier runs", n);
  }
}

PluginLoader::~PluginLoader() { Kill(); }

Result<std::string> PluginLoader::findPluginBinary(const std::string& name) const {
  // A name is a file name inside a search directory, never a path.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Unexpected(ErrPluginNotFound());
  }
  for (const auto& dir : SearchDirectories) {
    std::string path = dir.ends_with('/') ? dir + name : dir + "/" + name;
    struct stat st {};
    // The first directory in the list that has the name wins. stat follows links, so a link to an
    // executable counts; whether the file can be executed shows only at Start.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
  }
  return Unexpected(ErrPluginNotFound());
}

// ctx bounds only the Configure call. static_config matters only when this call starts the plugin;
// for one already in the table it is ignored.
Result<std::any> PluginLoader::Dispense(const cc::Context& ctx, const std::string& name,
                                        const shared::PluginType& type,
                                        const std::string& static_config) {
  std::lock_guard lock(l_);

  process::Client* client = nullptr;
  // A plugin that has died keeps its entry, so it is found here and not started afresh until Kill
  // has emptied the table.
  if (auto it = loaded_plugins_.find(name); it != loaded_plugins_.end()) {
    client = it->second.get();
  } else {
    auto path = findPluginBinary(name);
    if (!path) return Unexpected(path.error());

    process::ClientConfig cfg;
    cfg.handshake = shared::Handshake;
    cfg.plugins[std::string(shared::kPluginTypeBase)] = std::make_shared<shared::base::Plugin>();
    cfg.plugins[std::string(shared::kPluginTypeDecider)] =
        std::make_shared<shared::decider::Plugin>();
    cfg.plugins[std::string(shared::kPluginTypeReporter)] =
        std::make_shared<shared::reporter::Plugin>();
    cfg.cmd = *path;
    cfg.allowed_protocols = {"grpc"};
    // Runs last, so it can override every setting above, and before cfg is moved into the client.
    if (adjust_client) adjust_client(cfg);

    // Owned here until configured: each error return below kills it first, so a failed plugin
    // leaves no entry and the next Dispense starts a new process.
    auto fresh = std::make_unique<process::Client>(std::move(cfg));
    if (Error err = fresh->Start()) {
      fresh->Kill();
      return Unexpected(err);
    }

    auto raw = fresh->Dispense(std::string(shared::kPluginTypeBase));
    std::shared_ptr<shared::base::Base> base;
    if (raw) {
      // The pointer form of any_cast gives null on a wrong type instead of throwing, so a failed
      // Dispense and an unexpected type both end in the check for a null base.
      if (auto* b = std::any_cast<std::shared_ptr<shared::base::Base>>(&*raw)) base = *b;
    }
    if (!base) {
      std::string cause = raw ? "unexpected base client" : raw.error().Message();
      fresh->Kill();
      return Unexpected(
          errors::WithMessage(ErrPluginTypeNotImplemented(),
                              fmt::format("{}: type {}: {} ({})", name, type,
                                          ErrPluginTypeNotImplemented().Message(), cause)));
    }

    auto req = std::make_shared<pb::ConfigureRequest>();
    req->set_base_directory(base_directory_);
    req->set_plugin_name(name);
    req->set_static_config(static_config);
    Error err =
        base->Configure(ctx, req, std::make_shared<shared::config::HostConfigServer>(fanout_, name),
                        std::make_shared<shared::notification::HostNotificationServer>(name));
    // The cause goes to the log only; the caller gets the plain ErrPluginConfigFailed.
    if (err) {
      foundation::log::Errorf("plugin.{}: failed to configure plugin: {}", name, err.Message());
      fresh->Kill();
      return Unexpected(ErrPluginConfigFailed());
    }
    // Moving the unique_ptr into the table does not move the client, so this pointer stays good
    // while l_ is held.
    client = fresh.get();
    {
      std::lock_guard pids(pids_mu_);
      pids_[name] = fresh->Pid();
    }
    loaded_plugins_[name] = std::move(fresh);
  }

  // For a new plugin this is the second Start, so Start has to bear being called on a running
  // client; Kill relies on that too.
  if (Error err = client->Start()) {
    client->Kill();
    return Unexpected(err);
  }
  auto kind = client->Dispense(type);
  if (!kind) {
    // An unknown kind ends the whole process, also for holders of clients given out earlier. The
    // entry stays in the table.
    client->Kill();
    return Unexpected(errors::Wrap(kind.error(), "failed to get requested plugin type"));
  }
  return std::move(*kind);
}

// Plugins are stopped one after another, so the waits add up: two that do not answer can cost
// twice shutdown_timeout, 10 s by default.
void PluginLoader::Kill() {
  std::lock_guard lock(l_);
  for (auto& [name, client] : loaded_plugins_) {
    if (client->Exited()) continue;
    if (Error err = client->Start()) {
      foundation::log::Errorf("plugin.{}: failed to get rpc client for plugin: {}", name,
                              err.Message());
    } else if (auto raw = client->Dispense(std::string(shared::kPluginTypeBase)); !raw) {
      foundation::log::Errorf("plugin.{}: failed to get base client: {}", name,
                              raw.error().Message());
    } else if (auto* base = std::any_cast<std::shared_ptr<shared::base::Base>>(&*raw); !base) {
      foundation::log::Errorf("plugin.{}: failed to get base client: {}", name,
                              "unexpected base client");
    } else {
      // A context of its own: the module's context has already ended when
      // its stop runs, and the request would never reach the plugin.
      auto [ctx, cancel] = cc::WithTimeout(cc::Context::Background(), shutdown_timeout);
      if (Error err = (*base)->Shutdown(ctx)) {
        foundation::log::Errorf("plugin.{}: failed to request plugin shutdown: {}", name,
                                err.Message());
      }
      cancel();
    }
    // Reached after a failed request as well: asking the plugin to shut down is a courtesy, not a
    // condition for ending it.
    client->Kill();
  }
  loaded_plugins_.clear();
  // Cleared last, so Loaded still names the processes while they are being stopped. l_ is still
  // held, so no Dispense can add an entry between the two clears.
  std::lock_guard pids(pids_mu_);
  pids_.clear();
}

std::map<std::string, pid_t> PluginLoader::Loaded() const {
  std::lock_guard lock(pids_mu_);
  return pids_;
}

}  // namespace firewall::plugin::loader
