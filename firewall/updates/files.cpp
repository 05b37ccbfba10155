// Package state, GetFile and GetPlatformFile.
#include <any>

#include "firewall/updates/helper/helper.hpp"
#include "firewall/updates/internal.hpp"
#include "foundation/utils/dirs.hpp"

namespace firewall::updates {

namespace errors = foundation::errors;

namespace detail {

std::string platformPrefix() { return helper::PlatformPrefix(); }

State& S() {
  // Threads of the module may outlive any scope: never destroyed.
  static auto* s = new State();
  return *s;
}

// The mutex covers reading the pointer only; callers use the registry after the lock is gone. Null
// means that no registry has been set.
updater::ResourceRegistry* registry() {
  std::lock_guard l(S().mu);
  return S().registry;
}

modules::Module* module() {
  std::lock_guard l(S().mu);
  return S().module;
}

// Takes no ownership: the caller keeps reg alive until another pointer is set.
void setRegistryForTesting(updater::ResourceRegistry* reg) {
  std::lock_guard l(S().mu);
  S().registry = reg;
}

namespace {

Result<updater::File> getFile(const std::string& identifier) {
  updater::ResourceRegistry* reg = registry();
  if (reg == nullptr) return errors::Unexpected(ErrNotStarted());
  auto file = reg->GetFile(identifier);
  if (!file) return file;
  // Sent only after a successful lookup, because handing out a file can make its version active
  // and the exported records then need renewing. Without a module the file is still returned and
  // no event is sent.
  if (modules::Module* m = module()) m->TriggerEvent(std::string(VersionUpdateEvent), std::any());
  return file;
}

}  // namespace
}  // namespace detail

std::string& UpdateURL() {
  // ".invalid" never resolves (RFC 6761); a host sets its real server.
  static auto* v = new std::string("https://updates.gatewright.invalid/");
  return *v;
}

std::string& UserAgent() {
  static auto* v = new std::string("Core");
  return *v;
}

// One shared error value, so callers can recognise it with errors::Is.
const Error& ErrNotStarted() {
  static const Error e = errors::New("updates module not started");
  return e;
}

Result<foundation::updater::File> GetFile(std::string_view identifier) {
  // The prefix is joined before cleaning: "/intel/./geoip//x" becomes "all/intel/geoip/x".
  return detail::getFile(foundation::utils::CleanPath("all/" + std::string(identifier)));
}

Result<foundation::updater::File> GetPlatformFile(std::string_view identifier) {
  return detail::getFile(helper::PlatformIdentifier(identifier));
}

}  // namespace firewall::updates
