/*
 * Applies a peer hub's announcement and status to its hub record and, on a public hub, connects to
 * the announced addresses before storing the result. ImportAndVerifyHubInfo holds the hub ID's
 * lock throughout and takes hubImportLock inside it twice, to apply and to store; the opposite
 * order could deadlock. In between, verifyHubIP runs a handshake per address over a temporary
 * crane. The flags known and changed, with any error, decide whether the hub is returned and
 * stored.
 */
#include "privnet/docks/hub_import.hpp"

#include <map>
#include <mutex>
#include <string>

#include "foundation/log/log.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/docks/module.hpp"
#include "privnet/hub/msg.hpp"
#include "privnet/ships/ships.hpp"

namespace privnet::docks {

namespace errors = foundation::errors;
namespace log = foundation::log;
using terminal::ErrIntegrity;
using terminal::ErrInternalError;

namespace {

// Guards applying hub messages and storing their result.
std::mutex& hubImportLock() {
  // Never deleted, so the mutex stays valid for threads still running while static objects are
  // destroyed.
  static auto* mu = new std::mutex();
  return *mu;
}

// One lock per hub ID in flight, so that imports of one hub, with their
// IP checks, run one after the other.
class HubLocks {
 public:
  // The map holds only weak pointers, so the caller must keep the returned pointer while it holds
  // the mutex; otherwise a later call could create a second mutex for the same ID.
  std::shared_ptr<std::mutex> Get(const std::string& id) {
    std::lock_guard g(mu_);
    auto& weak = locks_[id];
    auto lock = weak.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      weak = lock;
    }
    // Drops entries whose imports are over, so the map does not grow with every ID seen; the
    // current entry stays because lock owns it.
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    return lock;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

HubLocks& hubLocks() {
  static auto* l = new HubLocks();
  return *l;
}

}  // namespace

foundation::Error verifyHubIP(const Context& ctx, const std::shared_ptr<hub::Hub>& h,
                              const hub::IP& ip) {
  auto ship = ships::Launch(ctx, h, nullptr, ip);
  if (!ship) return errors::Errorf("failed to launch ship to {}: {}", ip.String(), ship.error());

  Crane::Deps deps{module()};
  auto crane = Crane::NewCrane(ctx, *ship, h, nullptr, deps);
  if (!crane) {
    (*ship)->Sink();
    return errors::Errorf("failed to create crane: {}", crane.error());
  }
  std::shared_ptr<Crane> c = *crane;
  // Set up before the early returns below, so the crane is stopped on each of them and on success.
  struct StopAtEnd {
    std::shared_ptr<Crane> c;
    ~StopAtEnd() { c->Stop(Error()); }
  } stopAtEnd{c};

  if (deps.module == nullptr) return errors::New("failed to start crane unloader: no module");
  if (foundation::Error e = deps.module->TryStartWorker(
          "crane unloader", [c](const Context& wctx) { return c->RunUnloader(wctx); })) {
    return errors::Errorf("failed to start crane unloader: {}", e);
  }
  if (Error err = c->VerifyConnectedHub()) return err;
  // The handshake has already succeeded, so trouble ending the connection is logged and does not
  // fail the check.
  if (Error err = c->endInit(); err && err.IsError()) {
    log::Debugf("wyr/docks: failed to end verification connection to {}: {}", ip.String(), err);
  }
  return {};
}

ImportResult ImportAndVerifyHubInfo(const Context& ctx, std::string_view hubID,
                                    std::span<const uint8_t> announcement, std::string_view mapName,
                                    std::span<const uint8_t> status, hub::Scope scope) {
  if (announcement.empty() && status.empty()) {
    return {nullptr, false, ErrInternalError().With("no announcement or status supplied")};
  }
  // Declared before the guard, so the mutex is unlocked before this reference to it goes away.
  auto oneHub = hubLocks().Get(std::string(hubID));
  std::lock_guard hubGuard(*oneHub);

  Error firstErr;
  std::shared_ptr<hub::Hub> h;
  bool known = false;
  bool changed = false;
  {
    std::lock_guard g(hubImportLock());
    if (!announcement.empty()) {
      hub::ApplyResult r = hub::ApplyAnnouncement(nullptr, announcement, mapName, scope, false);
      if (r.err) firstErr = ErrInternalError().With("failed to apply announcement: {}", r.err);
      h = r.hub;
      known = r.known;
      changed = r.changed;
    }
    if (!status.empty()) {
      // h is the announcement's hub, or null without one. A failed announcement does not stop the
      // status from being applied, but its error is the one kept.
      hub::ApplyResult r = hub::ApplyStatus(h, status, mapName, scope, false);
      if (r.err && !firstErr) firstErr = ErrInternalError().With("failed to apply status: {}", r.err);
      if (r.hub) h = r.hub;
      if (r.changed) changed = true;
      if (announcement.empty()) known = r.known;
    }
  }
  if (!h) {
    if (firstErr) return {nullptr, false, firstErr};
    return {nullptr, false, ErrInternalError().With("got not hub after data import")};
  }
  if (!hubID.empty() && h->ID != hubID) {
    return {nullptr, false, ErrInternalError().With("hub mismatch")};
  }

  // Runs without hubImportLock because a check may wait on the network. Unchanged data, an already
  // verified hub or an error from applying the data skips it.
  if (!firstErr && changed && !h->Verified() && conf::PublicHub()) {
    std::shared_ptr<const hub::Announcement> info = h->GetInfo();
    hub::IP v4 = info ? info->IPv4 : hub::IP();
    hub::IP v6 = info ? info->IPv6 : hub::IP();
    if (!conf::HubHasIPv4() && !conf::HubHasIPv6()) {
      firstErr = ErrInternalError().With("no hub networks set");
    }
    if (!v4.Empty() && conf::HubHasIPv4()) {
      if (foundation::Error e = verifyHubIP(ctx, h, v4)) {
        firstErr = ErrIntegrity().With("failed to verify IPv4 address {} of {}: {}", v4.String(),
                                       h->String(), e);
      }
    }
    // Runs even if the IPv4 check failed; when both fail, this error replaces the earlier one. One
    // failure is enough: with IPv4 failing and IPv6 passing, firstErr stays set, so InvalidInfo is
    // set and VerifiedIPs is not.
    if (!v6.Empty() && conf::HubHasIPv6()) {
      if (foundation::Error e = verifyHubIP(ctx, h, v6)) {
        firstErr = ErrIntegrity().With("failed to verify IPv6 address {} of {}: {}", v6.String(),
                                       h->String(), e);
      }
    }
    if (firstErr) {
      {
        std::lock_guard g(*h);
        h->InvalidInfo = true;
      }
      log::Warningf("wyr/docks: failed to verify IPs of {}: {}", h->String(), firstErr);
    } else {
      {
        std::lock_guard g(*h);
        h->VerifiedIPs = true;
      }
      log::Infof("wyr/docks: verified IPs of {}: IPv4={} IPv6={}", h->String(), v4.String(),
                 v6.String());
    }
  }

  // On an error, a hub that was not known before is dropped without the writes below. A known one
  // is kept: if it changed, it is stored and returned together with the error.
  if (!known && firstErr) return {nullptr, false, firstErr};
  if (!changed) return {h, false, firstErr};

  std::lock_guard g(hubImportLock());
  // Failed writes here and below are only logged; the caller still gets changed as true.
  if (foundation::Error e = h->Save()) {
    log::Errorf("wyr/docks: failed to persist {}: {}", h->String(), e);
  }
  if (!announcement.empty()) {
    if (foundation::Error e = hub::SaveHubMsg(h->ID, mapName, hub::MsgTypeAnnouncement,
                                              {announcement.begin(), announcement.end()})) {
      log::Errorf("wyr/docks: failed to save raw announcement msg of {}: {}", h->String(), e);
    }
  }
  if (!status.empty()) {
    if (foundation::Error e = hub::SaveHubMsg(h->ID, mapName, hub::MsgTypeStatus,
                                              {status.begin(), status.end()})) {
      log::Errorf("wyr/docks: failed to save raw status msg of {}: {}", h->String(), e);
    }
  }
  return {h, true, firstErr};
}

}  // namespace privnet::docks
