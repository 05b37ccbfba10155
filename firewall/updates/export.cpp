// The version records "core:status/versions" and "core:status/simple-versions".
#include <any>
#include <mutex>

#include "firewall/updates/internal.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/log/log.hpp"

namespace firewall::updates {

namespace log = foundation::log;

namespace {

// Returns a copy made under the state's mutex, so callers can go on using the string after the
// lock is released.
std::string initialChannel() {
  std::lock_guard l(detail::S().mu);
  return detail::S().initialReleaseChannel;
}

foundation::database::InterfacePtr db() {
  // Built on the first call and never deleted, so the handle outlives static destruction at
  // process exit.
  static auto* d = [] {
    foundation::database::Options opts;
    opts.Local = true;
    opts.Internal = true;
    return new foundation::database::InterfacePtr(foundation::database::NewInterface(opts));
  }();
  return *d;
}

template <class R>
Error save(const std::shared_ptr<R>& r, std::string_view key) {
  // A record that already has a key keeps it, and the key argument is then ignored. The callers
  // here pass freshly made records, so these get the fixed key.
  if (!r->KeyIsSet()) (void)r->SetKey(std::string(key));
  return db()->Put(r);
}

}  // namespace

std::shared_ptr<Versions> GetVersions() {
  auto v = std::make_shared<Versions>();
  v->Core = foundation::info::GetInfo();
  // Emplaced before the registry check so that, without a registry, the record holds an empty map
  // and not an absent one.
  v->Resources.emplace();
  if (auto* reg = detail::registry()) v->Resources = reg->Export();
  v->Channel = initialChannel();
  v->Beta = v->Channel == ReleaseChannelBeta;
  v->Staging = v->Channel == ReleaseChannelStaging;
  return v;
}

std::shared_ptr<SimpleVersions> GetSimpleVersions() {
  auto v = std::make_shared<SimpleVersions>();
  v->Build = foundation::info::GetInfo();
  v->Channel = initialChannel();
  v->Resources.emplace();
  if (auto* reg = detail::registry()) {
    // Each resource's export is taken under its lock: its active version,
    // else the selected one.
    for (const auto& [id, res] : reg->Export()) {
      // The active version wins: with 1.0.0 active and 2.0.0 selected, the record says 1.0.0. A
      // resource with neither gets no entry at all.
      const auto& inUse = res.ActiveVersion ? res.ActiveVersion : res.SelectedVersion;
      if (inUse) (*v->Resources)[id] = SimplifiedResourceVersion{inUse->VersionNumber};
    }
  }
  return v;
}

namespace detail {

Error exportVersions() {
  // Held from gathering to saving, so that of two exports running at once the later one cannot be
  // overwritten by the older snapshot.
  std::lock_guard l(S().exportMu);
  if (Error err = save(GetVersions(), VersionsKey)) return err;
  return save(GetSimpleVersions(), SimpleVersionsKey);
}

// Unlike exportVersions, a failed save is only logged here, and the second record is tried even
// when the first fails. The returned error is about the module or the hook alone.
Error initVersionExport() {
  {
    std::lock_guard l(S().exportMu);
    if (Error err = save(GetVersions(), VersionsKey)) {
      log::Warningf("updates: failed to export version information: {}", err);
    }
    if (Error err = save(GetSimpleVersions(), SimpleVersionsKey)) {
      log::Warningf("updates: failed to export version information: {}", err);
    }
  }
  modules::Module* m = module();
  if (m == nullptr) return ErrNotStarted();
  // The hook ignores its arguments and reads the current state afresh, so the event needs no
  // payload.
  return m->RegisterEventHook(
      std::string(kModuleName), std::string(VersionUpdateEvent), "export version status",
      [](const foundation::concurrency::Context&, const std::any&) { return exportVersions(); });
}

}  // namespace detail
}  // namespace firewall::updates
