/*
 * Turns the plugin list in the data root into running deciders and reporters and ties that work to
 * the module framework. InitComponent registers one ModuleImpl, and the framework drives it
 * through prepare, start and stop. prepare has to come first, since it settles the data root and
 * creates the loader and the switch that start uses. start parses the list and passes it to
 * loadPlugins, which fills two lists under mu_, and Deciders and Reporters hand out copies of
 * them. A plugin type that cannot be had is raised as a failure on the module, while start itself
 * still succeeds.
 */
#include "firewall/plugin/module.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <any>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "firewall/plugin/shared/plugin_type.hpp"
#include "foundation/config/module.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/subsystems/subsystems.hpp"

namespace firewall::plugin {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace hostcfg = foundation::config;
namespace modules = foundation::modules;
using foundation::Error;
using foundation::Result;

namespace {

// Bound on "plugins.json": a plugin list is a few entries.
constexpr size_t kMaxPluginListSize = 16 << 20;

// Lowers only the first letter, so that the system's text reads on after a prefix: "Is a
// directory" becomes "read <path>: is a directory".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// readFile reads path whole; *missing is set when it does not exist.
Result<std::string> readFile(const std::string& path, bool* missing) {
  *missing = false;
  // Opening a directory read-only succeeds on Linux, so a directory at this path is reported by
  // the read below and not here.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno before the text is built.
    int err = errno;
    if (err == ENOENT) *missing = true;
    return errors::Unexpected(errors::Errorf("open {}: {}", path, errnoText(err)));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errors::Unexpected(errors::Errorf("read {}: {}", path, errnoText(err)));
    }
    if (n == 0) break;
    // Checked before appending, so data never grows past the bound. 16 << 20 is 16777216: a file
    // of exactly that many bytes is accepted, one byte more is refused.
    if (data.size() + static_cast<size_t>(n) > kMaxPluginListSize) {
      ::close(fd);
      return errors::Unexpected(
          errors::Errorf("read {}: file larger than {} bytes", path, kMaxPluginListSize));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

// Forwards to the held client without a null check, so Decider must be set.
shared::decider::Decision DeciderPlugin::DecideOnConnection(
    const cc::Context& ctx, const ::norvel::gatewright::plugin::proto::Connection& conn) const {
  return Decider->DecideOnConnection(ctx, conn);
}

Error ReporterPlugin::ReportConnection(
    const cc::Context& ctx, const ::norvel::gatewright::plugin::proto::Connection& conn) const {
  return Reporter->ReportConnection(ctx, conn);
}

// Lists the errors in the order given. Each item after the first brings its own "\n\t", while the
// first gets it from the format string: "a" and "b" make "* a\n\t* b" in items.
std::string MultiError::Message() const {
  if (errs_.size() == 1) return fmt::format("1 error occurred:\n\t* {}\n\n", errs_[0].Message());
  std::string items;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i > 0) items += "\n\t";
    items += "* " + errs_[i].Message();
  }
  return fmt::format("{} errors occurred:\n\t{}\n\n", errs_.size(), items);
}

Error CombineErrors(std::vector<Error> errs) {
  // Empty errors are dropped first, so they neither count in the message nor turn a list of
  // successes into an error.
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  return Error(std::make_shared<MultiError>(std::move(errs)));
}

Error ModuleImpl::prepare() {
  foundation::utils::DirStructure* root = root_ ? root_ : foundation::dataroot::Root();
  if (root == nullptr) {
    return errors::Wrap(errors::New("data root not initialized"),
                        "failed to prepare plugin directory");
  }
  // Kept because start builds the path of the plugin list from it, also when the root was taken
  // from the process.
  root_ = root;
  foundation::utils::DirStructure* dir = root->ChildDir("plugins", 0744);
  if (Error err = dir->Ensure()) return errors::Wrap(err, "failed to prepare plugin directory");

  fanout_ = std::make_shared<shared::config::EventFanout>(module_);
  Loader = std::make_shared<loader::PluginLoader>(std::vector<std::string>{dir->Path()}, module_,
                                                  fanout_, root->Path());
  // Handed over here, so an adjust_client set on the module after prepare does not reach this
  // loader.
  Loader->adjust_client = adjust_client;
  // Keeps a callable and not a value: start asks it on each run and so sees a switch changed since
  // prepare. Without a configured value it gives false.
  PluginSystemEnabled = hostcfg::Concurrent.GetAsBool(CfgKeyEnablePlugins, false);
  return {};
}

Error ModuleImpl::start() {
  {
    // A new start never keeps what an earlier one loaded.
    std::lock_guard lock(mu_);
    deciders_.clear();
    reporters_.clear();
  }
  // The callable is empty until prepare has got through, so a start without it ends here and never
  // touches a null root_ or Loader.
  if (!PluginSystemEnabled || !PluginSystemEnabled()) return {};

  const std::string path = root_->Path() + "/plugins.json";
  bool missing = false;
  auto data = readFile(path, &missing);
  if (!data) {
    // No list means no plugins, which is a normal state. Returning here also leaves an earlier
    // dispense failure standing, since nothing was tried that could resolve it.
    if (missing) return {};
    return errors::Wrap(data.error(), "failed to load configuration file");
  }
  auto list = ParsePluginConfigs(*data);
  if (!list) return errors::Wrap(list.error(), "failed to parse plugin configuration");

  // Failures of single plugins do not fail the start: those that were dispensed stay in use, and
  // the rest show up in the log and as a module failure.
  Error err = loadPlugins(*list);
  if (err) {
    foundation::log::Errorf("failed to dispense some plugins: {}", err.Message());
    if (module_) {
      module_->Error(std::string(kDispenseErrorID), "Failed to dispense one or more plugins",
                     err.Message());
    }
  } else if (module_) {
    // Reached also for an empty list, so emptying the list and starting again clears the failure
    // of an earlier start.
    module_->Resolve(std::string(kDispenseErrorID));
  }
  return {};
}

Error ModuleImpl::stop() {
  // Kill runs before mu_ is taken, so callers of Deciders and Reporters do not wait for plugins to
  // end. Loader is null when prepare never created it.
  if (Loader) Loader->Kill();
  // The killed plugins' clients are of no use any more.
  std::lock_guard lock(mu_);
  deciders_.clear();
  reporters_.clear();
  return {};
}

// Goes on after each failure, so one bad entry does not keep the others from loading. With types
// "decider", "bogus", "resolver", the decider is kept even if the other two add an error each.
Error ModuleImpl::loadPlugins(const std::vector<PluginConfig>& list) {
  std::vector<Error> errs;
  cc::Context ctx = module_ ? module_->Ctx() : cc::Context::Background();
  for (const auto& entry : list) {
    if (!entry.Types) continue;
    for (const auto& type : *entry.Types) {
      if (type != shared::kPluginTypeBase && type != shared::kPluginTypeDecider &&
          type != shared::kPluginTypeReporter && type != shared::kPluginTypeResolver) {
        errs.push_back(errors::Errorf("unsupported plugin type {}", type));
        continue;
      }
      // Every plugin is configured through its base kind anyway.
      if (type == shared::kPluginTypeBase) continue;

      // Called without mu_ held, as it may have to start a process; the lock is taken afterwards,
      // just for adding the result.
      auto got = Loader->Dispense(ctx, entry.Name, type, entry.Config);
      if (!got) {
        errs.push_back(
            errors::WithMessage(got.error(), fmt::format("failed to get plugin type {} from {}: {}",
                                                         type, entry.Name, got.error().Message())));
        continue;
      }
      std::lock_guard lock(mu_);
      if (type == shared::kPluginTypeDecider) {
        // The pointer form of any_cast gives null for another held type where the value form would
        // throw.
        if (auto* d = std::any_cast<std::shared_ptr<shared::decider::Decider>>(&*got)) {
          deciders_.push_back({*d, entry.Name});
        }
      } else if (type == shared::kPluginTypeReporter) {
        if (auto* r = std::any_cast<std::shared_ptr<shared::reporter::Reporter>>(&*got)) {
          reporters_.push_back({*r, entry.Name});
        }
      }
    }
  }
  return CombineErrors(std::move(errs));
}

std::vector<DeciderPlugin> ModuleImpl::Deciders() const {
  // The copy shares ownership of the clients, so a caller can go through it without the lock while
  // stop clears the member list. Its entries may then belong to killed plugins.
  std::lock_guard lock(mu_);
  return deciders_;
}

std::vector<ReporterPlugin> ModuleImpl::Reporters() const {
  std::lock_guard lock(mu_);
  return reporters_;
}

std::shared_ptr<hostcfg::Option> EnablePluginsOption() {
  using foundation::structs::Value;
  // The default is off, matching the fallback prepare passes to GetAsBool.
  return std::make_shared<hostcfg::Option>(hostcfg::Option{
      .Name = "Enable Plugin System",
      .Key = std::string(CfgKeyEnablePlugins),
      .Description = "Whether or not the internal Plugin System should be enabled",
      .Help = "TODO",
      .OptType = hostcfg::OptTypeBool,
      .ExpertiseLevel = hostcfg::ExpertiseLevelDeveloper,
      .ReleaseLevel = hostcfg::ReleaseLevelExperimental,
      .RequiresRestart = true,
      .DefaultValue = Value(false),
      .Annotations =
          hostcfg::Annotations{
              {std::string(hostcfg::CategoryAnnotation), Value("General")},
              {"ordered", Value::Int(255)},
          },
  });
}

namespace detail {

ModuleImpl* registerModule(modules::Framework& fw, foundation::utils::DirStructure* root) {
  // Lives for the process: the framework may call it from its threads at any time.
  auto* impl = new ModuleImpl(nullptr, root);
  // The callbacks need impl, and impl needs the module this call returns, so impl is built with a
  // null module_ that is filled in right after.
  modules::Module* m = fw.Register(
      "plugin", [impl] { return impl->prepare(); }, [impl] { return impl->start(); },
      [impl] { return impl->stop(); }, {"core"});
  if (m == nullptr) return nullptr;
  impl->module_ = m;
  return impl;
}

}  // namespace detail

namespace {
// Returns a reference so that InitComponent can set the pointer. As a static local it is ready
// whenever first used, whatever the order of static initialisation.
ModuleImpl*& instance() {
  static ModuleImpl* m = nullptr;
  return m;
}
}  // namespace

ModuleImpl* Module() { return instance(); }

void InitComponent() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has finished, so Module() is set for each of
  // them on return.
  std::call_once(once, [] {
    foundation::log::InitComponent();
    modules::InitComponent();
    hostcfg::InitComponent();
    modules::subsystems::InitComponent();
    // The null root makes prepare take the process's data root, which need not exist yet at this
    // point.
    instance() = detail::registerModule(modules::Default(), nullptr);
    // The group registers its switch with the configuration.
    if (Error err = modules::subsystems::Register("plugins", "Plugins", "Gatewright Plugin Support",
                                                  instance()->GetModule(), "config:plugins/",
                                                  EnablePluginsOption())) {
      // Written straight to stderr, so the reason is out before abort ends the process without
      // flushing or cleanup.
      std::fprintf(stderr, "panic: %s\n", err.Message().c_str());
      std::abort();
    }
  });
}

}  // namespace firewall::plugin
