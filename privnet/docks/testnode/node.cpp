/*
 * Supplies what a hub needs around its cranes: a record store in memory, the public hub options, a
 * signed identity, and a pier that turns accepted TCP connections into server cranes. A docked
 * ship passes through three kinds of thread: the docking thread accepts the connection, the loop
 * thread takes the request from requests_, and a start thread creates and starts the crane. The
 * mutex mu_ guards the identity, the crane and starter lists, the count of running starts and the
 * closed flag. The store has to be set up before an identity is made, and Close must have joined
 * the threads before a pier goes away, because they use it through a raw pointer.
 */
#include "privnet/docks/testnode/node.hpp"

#include <algorithm>

#include <sys/random.h>

#include <map>

#include <fmt/format.h>

#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/storage.hpp"
#include "foundation/log/log.hpp"
#include "foundation/utils/dirs.hpp"
#include "privnet/cabin/publichub.hpp"
#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/docks/hub_import.hpp"
#include "privnet/docks/module.hpp"
#include "privnet/docks/registry.hpp"
#include "privnet/docks/sync_state.hpp"
#include "privnet/docks/testnode/bytes_op.hpp"
#include "privnet/terminal/counter.hpp"
#include "privnet/terminal/module.hpp"

namespace privnet::docks::testnode {

namespace cc = foundation::concurrency;
namespace config = foundation::config;
namespace database = foundation::database;
namespace errors = foundation::errors;
namespace log = foundation::log;

namespace {

// Keeps records in their stored form, so reads go through unwrapping.
class MemStorage final : public database::storage::InjectBase {
 public:
  bool ReadOnly() override { return false; }
  Result<database::RecordPtr> Get(std::string_view key) override {
    std::lock_guard g(mu_);
    auto it = m_.find(std::string(key));
    // A missing key comes back as a wrapped ErrNotFound, never as a null record.
    if (it == m_.end()) {
      return errors::Unexpected(errors::Wrap(database::storage::ErrNotFound(), "memory"));
    }
    // Each read builds a new wrapper from the stored bytes instead of returning the object given
    // to Put.
    auto w = database::record::NewRawWrapper("cache", key, it->second);
    if (!w) return errors::Unexpected(w.error());
    return database::RecordPtr(*w);
  }
  Result<database::RecordPtr> Put(const database::RecordPtr& r) override {
    // Marshalled before the lock is taken, so a record that cannot be marshalled leaves the map
    // untouched, even when the record stands for a deletion.
    auto b = r->MarshalRecord();
    if (!b) return errors::Unexpected(b.error());
    std::lock_guard g(mu_);
    // A record marked deleted removes its key, so a later Get reports not found. A record without
    // meta counts as live and is stored.
    if (r->GetMeta() && r->GetMeta()->IsDeleted()) {
      m_.erase(r->DatabaseKey());
    } else {
      m_[r->DatabaseKey()] = std::move(*b);
    }
    return r;
  }
  foundation::Error Delete(std::string_view key) override {
    std::lock_guard g(mu_);
    // Deleting a key that is not there also succeeds.
    m_.erase(std::string(key));
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> m_;
};

}  // namespace

foundation::modules::Module* RegisterModules(foundation::modules::Framework& fw) {
  terminal::detail::registerModule(fw, false, [] { return std::shared_ptr<foundation::rng::Feeder>(); });
  terminal::detail::registerCounterOp();
  RegisterBytesOp();
  docks::RegisterSyncStateOp();
  // The name "cabin" is registered with null functions: it has nothing to start or stop here.
  fw.Register("cabin", nullptr, nullptr, nullptr);
  docks::detail::setRandomSourceForTesting([](size_t n) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      // getrandom may return fewer bytes than asked for, so the loop goes on at the offset
      // reached: if 300 are wanted and 256 arrive, the next call asks for 44 at offset 256.
      ssize_t r = ::getrandom(b.data() + got, n - got, 0);
      if (r < 0) return errors::Unexpected(errors::New("getrandom failed"));
      got += static_cast<size_t>(r);
    }
    return b;
  });
  return docks::detail::registerModule(fw);
}

foundation::Error SetUpMemoryStore(const std::string& dir) {
  // The directory structure is referenced by the database system for good.
  static auto* root = foundation::utils::NewDirStructure(dir, 0755).release();
  if (foundation::Error e = database::Initialize(root)) return e;
  auto db = std::make_shared<database::Database>();
  db->Name = "cache";
  db->Description = "hub store in memory";
  db->StorageType = database::kStorageTypeInjected;
  // The database must be known under its name before a storage can be injected for that name.
  if (auto r = database::Register(db); !r) return r.error();
  if (auto r = database::InjectDatabase("cache", std::make_shared<MemStorage>()); !r) {
    return r.error();
  }
  return {};
}

foundation::Error EnsurePublicHubOptions() {
  static std::mutex mu;
  std::lock_guard g(mu);
  // The name option serves as the mark that registration is done. Check and registration happen
  // under one lock, so two threads cannot both find it absent.
  if (config::GetOption(cabin::publicCfgOptionNameKey).has_value()) return {};
  config::InitComponent();
  // Replaced before the options are prepared, so that defaults drawn from these sources do not
  // vary with the machine.
  cabin::SetDefaultSourcesForTesting(
      [] { return std::optional<std::string>("test-hub"); },
      [] { return Result<firewall::netenv::AssignedAddresses>(firewall::netenv::AssignedAddresses{}); });
  return cabin::prepPublicHubConfig();
}

// The options are process-wide, so each call overwrites those of the identity made before it. They
// are set first because the announcement is built from them.
Result<std::shared_ptr<cabin::Identity>> NewHubIdentity(const HubOptions& opts) {
  if (foundation::Error e = EnsurePublicHubOptions()) return errors::Unexpected(e);
  const std::pair<std::string_view, config::Value> values[] = {
      {cabin::publicCfgOptionNameKey, config::Value(opts.name)},
      {cabin::publicCfgOptionIPv4Key, config::Value(opts.ip4)},
      {cabin::publicCfgOptionIPv6Key, config::Value(opts.ip6)},
      {cabin::publicCfgOptionTransportsKey, config::Value(opts.transports)},
  };
  // Empty values are written too: an IPv6 address left by an earlier hub is cleared when the next
  // one has IPv4 only. An error midway leaves the options before it changed.
  for (const auto& [key, value] : values) {
    if (foundation::Error e = config::SetConfigOption(key, value)) {
      return errors::Unexpected(errors::Wrapf(e, "failed to set {}", key));
    }
  }
  cabin::nodectl::IdentityOptions io;
  io.map = conf::MainMapName();
  auto ident = cabin::nodectl::NewIdentity(io);
  if (!ident) return ident;
  if (auto r = (*ident)->MaintainAnnouncement(false); !r) {
    return errors::Unexpected(errors::Wrap(r.error(), "failed to issue announcement"));
  }
  if (auto r = (*ident)->MaintainStatus(std::vector<std::shared_ptr<hub::Lane>>{}, 0, false); !r) {
    return errors::Unexpected(errors::Wrap(r.error(), "failed to issue status"));
  }
  return ident;
}

Result<std::unique_ptr<DockingPier>> DockingPier::Listen(const ships::IP& ip, uint16_t port,
                                                         std::shared_ptr<cabin::Identity> identity,
                                                         Crane::Deps deps) {
  auto listener = ships::TCPListener::ListenOn(ip, port, 128);
  if (!listener) return errors::Unexpected(listener.error());
  // The constructor is private, out of reach of std::make_unique.
  std::unique_ptr<DockingPier> p(new DockingPier());
  p->identity_ = std::move(identity);
  p->deps_ = deps;
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  p->ctx_ = ctx;
  p->cancel_ = cancel;

  auto pier = std::make_shared<ships::PierBase>();
  pier->listener_ = *listener;
  pier->transport_.Protocol = "tcp";
  // Taken from the listener, not from the argument: with port 0 the system has picked the port.
  pier->transport_.Port = (*listener)->Addr().Port;
  pier->dockingRequests_ = p->requests_;
  hub::Transport transport = pier->transport_;
  // The function holds the listener and a copy of the transport rather than the pier; since the
  // pier stores this function, holding the pier would keep it alive in a cycle.
  pier->dockShip_ = [l = *listener, transport]() -> Result<std::shared_ptr<ships::Ship>> {
    auto conn = l->Accept();
    if (!conn) return errors::Unexpected(conn.error());
    auto ship = std::make_shared<ships::TCPShip>();
    ship->conn_ = std::move(*conn);
    ship->transport_ = transport;
    ship->mine_ = false;
    ship->secure_ = false;
    // Read through the ship, since conn has been moved from by now.
    ships::NetAddr remote = ship->conn_->RemoteAddr();
    ship->calculateLoadSize(nullptr, &remote, {ships::TCPHeaderMTUSize});
    ship->initBase();
    return std::shared_ptr<ships::Ship>(ship);
  };
  p->pier_ = pier;

  // The threads use the object through this pointer. It stays valid when the unique_ptr is moved,
  // and the destructor joins them through Close. What they read without a lock, such as ctx_ and
  // pier_, is set by now.
  DockingPier* self = p.get();
  p->docking_ = std::thread([self] { (void)self->pier_->Docking(self->ctx_); });
  p->loop_ = std::thread([self] { self->dockingLoop(); });
  return p;
}

DockingPier::~DockingPier() { Close(); }

uint16_t DockingPier::Port() const { return pier_->Addr().Port; }

void DockingPier::SetIdentity(std::shared_ptr<cabin::Identity> identity) {
  std::lock_guard g(mu_);
  identity_ = std::move(identity);
}

// Returns a copy, so callers can stop or inspect cranes without holding mu_, which the start
// threads need.
std::vector<std::shared_ptr<Crane>> DockingPier::Cranes() const {
  std::lock_guard g(mu_);
  return cranes_;
}

void DockingPier::dockingLoop() {
  for (;;) {
    auto r = requests_.Receive(ctx_);
    // A receive without an item ends the loop; Close counts on this when it cancels ctx_ and then
    // joins the thread.
    if (!r.item) return;
    if (r.item->Err) {
      log::Warningf("testnode: pier ended: {}", r.item->Err);
      return;
    }
    if (r.item->Ship) startCrane(std::move(r.item->Ship));
  }
}

void DockingPier::reap() {
  std::vector<Starter> finished;
  {
    std::lock_guard g(mu_);
    // Running starts move to the front, finished ones behind keep. With done flags true, false,
    // true, one starter stays and two are moved out.
    auto keep = std::partition(starters_.begin(), starters_.end(),
                               [](const Starter& s) { return !s.done->load(); });
    finished.assign(std::make_move_iterator(keep), std::make_move_iterator(starters_.end()));
    starters_.erase(keep, starters_.end());
    // A stopped crane stays listed until its context has ended as well.
    std::erase_if(cranes_, [](const std::shared_ptr<Crane>& c) {
      return c->Stopped() && c->Ctx().Err();
    });
  }
  // Joined outside the lock. A start thread sets done while holding mu_, so one found finished
  // here has almost returned.
  for (auto& s : finished) s.thread.join();
}

void DockingPier::startCrane(std::shared_ptr<ships::Ship> ship) {
  // Must come before the lock: reap takes mu_ itself, and the mutex is not recursive.
  reap();
  std::lock_guard g(mu_);
  // The limit counts starts still running, not cranes: with 16 in progress the 17th ship is sunk,
  // while any number of started cranes may exist.
  if (closed_ || starting_ >= maxStarting) {
    ship->Sink();
    return;
  }
  ++starting_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The identity is copied under mu_, so a later SetIdentity does not affect this start. The
  // thread cannot set done before its Starter is listed, because that takes the lock held here.
  std::thread th([this, ship, identity = identity_, done] {
    auto crane = Crane::NewCrane(ctx_, ship, nullptr, identity, deps_);
    if (!crane) {
      log::Warningf("testnode: failed to create crane: {}", crane.error());
      ship->Sink();
    } else {
      {
        std::lock_guard g2(mu_);
        // Listed before Start, so that Close can stop a crane that is still in its handshake.
        cranes_.push_back(*crane);
      }
      (void)(*crane)->Start();
    }
    std::lock_guard g2(mu_);
    --starting_;
    done->store(true);
  });
  starters_.push_back(Starter{std::move(th), std::move(done)});
}

// The order matters: closed_ turns away new ships, the pier ends, and the cranes are stopped while
// ctx_ is still live. Cancelling then ends the loop, after which no starter can be added.
void DockingPier::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
  }
  pier_->Abolish();
  if (docking_.joinable()) docking_.join();
  // Stopped cranes tell their peers through their controllers first.
  for (const auto& c : Cranes()) c->Stop(Error());
  cancel_();
  if (loop_.joinable()) loop_.join();
  std::vector<Starter> starters;
  {
    std::lock_guard g(mu_);
    // Swapped out before joining, because each start thread takes mu_ at its end and would
    // deadlock with a join under the lock.
    starters.swap(starters_);
  }
  for (auto& s : starters) s.thread.join();
  // A second pass for cranes that start threads listed after the first one.
  for (const auto& c : Cranes()) c->Stop(Error());
}

}  // namespace privnet::docks::testnode
