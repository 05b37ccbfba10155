#include "firewall/network/connection.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "firewall/intel/entity.hpp"
#include "firewall/network/internal.hpp"
#include "firewall/profile/layered.hpp"
#include "firewall/resolver/resolver.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "privnet/navigator/options.hpp"

namespace firewall::network {

namespace log = foundation::log;
namespace structs = foundation::structs;
using structs::Field;

namespace {

struct Globals {
  connectionStore conns;
  connectionStore dnsConns;
  std::mutex handlerMu;
  FirewallHandler defaultHandler;  // guarded by handlerMu
  std::mutex hookMu;
  std::function<void()> workerHook;  // guarded by hookMu
  std::atomic<bool> hasWorkerHook{false};
  std::mutex openMu;
  std::map<std::string, ConnectionPtr> open;  // guarded by openMu
};

Globals& G() {
  static Globals* g = new Globals();  // lives for the process
  return *g;
}

void callDefaultHandler(Connection& conn, const PacketPtr& pkt) {
  FirewallHandler h;
  {
    std::lock_guard l(G().handlerMu);
    h = G().defaultHandler;
  }
  if (h) h(conn, pkt);
}

struct VerdictText {
  const char* str;
  const char* verb;
};
constexpr VerdictText verdictTexts[] = {
    {"<Undecided>", "undecided"},
    {"<Undeterminable>", "undeterminable"},
    {"Accept", "accepted"},
    {"Block", "blocked"},
    {"Drop", "dropped"},
    {"RerouteToNameserver", "to nameserver"},
    {"RerouteToTunnel", "to tunnel"},
    {"Failed", "failed"},
};

}  // namespace

std::string String(Verdict v) {
  if (v < 0 || v > VerdictFailed) return "<INVALID VERDICT>";
  return verdictTexts[v].str;
}

std::string Verb(Verdict v) {
  if (v < 0 || v > VerdictFailed) return "invalid";
  return verdictTexts[v].verb;
}

structs::StructType<Reason> Reason::Describe() {
  return structs::Struct<Reason>("network.Reason", Field("Msg", &Reason::Msg),
                                 Field("OptionKey", &Reason::OptionKey),
                                 Field("Profile", &Reason::Profile),
                                 Field("Context", &Reason::contextValue_, "Context"));
}

structs::StructType<ProcessContext> ProcessContext::Describe() {
  return structs::Struct<ProcessContext>(
      "network.ProcessContext", Field("ProcessName", &ProcessContext::ProcessName),
      Field("ProfileName", &ProcessContext::ProfileName),
      Field("BinaryPath", &ProcessContext::BinaryPath), Field("CmdLine", &ProcessContext::CmdLine),
      Field("PID", &ProcessContext::PID), Field("Profile", &ProcessContext::Profile),
      Field("Source", &ProcessContext::Source));
}

structs::StructType<Connection> Connection::Describe() {
  return structs::Struct<Connection>(
      "network.Connection", Field("ID", &Connection::ID), Field("Type", &Connection::Type),
      Field("External", &Connection::External), Field("Scope", &Connection::Scope),
      Field("IPVersion", &Connection::IPVersion), Field("Inbound", &Connection::Inbound),
      Field("IPProtocol", &Connection::IPProtocol), Field("LocalIP", &Connection::LocalIP),
      Field("LocalIPScope", &Connection::LocalIPScope), Field("LocalPort", &Connection::LocalPort),
      Field("Entity", &Connection::Entity), Field("Resolver", &Connection::Resolver),
      Field("Verdict", &Connection::Verdict), Field("Reason", &Connection::Reason),
      Field("Started", &Connection::Started), Field("Ended", &Connection::Ended),
      Field("VerdictPermanent", &Connection::VerdictPermanent),
      Field("Inspecting", &Connection::Inspecting), Field("Tunneled", &Connection::Tunneled),
      Field("Encrypted", &Connection::Encrypted),
      Field("TunnelOpts", &Connection::tunnelOptsRecord_, "TunnelOpts"),
      Field("ProcessContext", &Connection::ProcessContext),
      Field("DNSContext", &Connection::DNSContext),
      Field("TunnelContext", &Connection::tunnelContextValue_, "TunnelContext"),
      Field("Internal", &Connection::Internal),
      Field("ProfileRevisionCounter", &Connection::ProfileRevisionCounter));
}

Connection::Connection() = default;

void Connection::SetLocalIP(const netutils::IP& ip) {
  LocalIP = ip;
  LocalIPScope = netutils::GetIPScope(ip);
}

bool Connection::SetVerdict(network::Verdict newVerdict, std::string_view reason,
                            std::string_view reasonOptionKey, ContextValue reasonCtx) {
  if (newVerdict < Verdict) return false;
  Verdict = newVerdict;
  Reason.Msg = std::string(reason);
  Reason.contextValue_ = reasonCtx.Value();
  Reason.Context = std::move(reasonCtx);
  Reason.OptionKey.clear();
  Reason.Profile.clear();
  if (!reasonOptionKey.empty() && process_) {
    Reason.OptionKey = std::string(reasonOptionKey);
    if (auto lp = process_->Profile()) {
      lp->LockForUsage();
      Reason.Profile = lp->GetProfileSource(reasonOptionKey);
      lp->UnlockForUsage();
    }
  }
  return true;
}

void Connection::setVerdictOrWarn(network::Verdict v, std::string_view reason,
                                  std::string_view key, ContextValue ctx) {
  if (SetVerdict(v, reason, key, std::move(ctx))) return;
  const char* what = "accept";
  switch (v) {
    case VerdictBlock:
      what = "block";
      break;
    case VerdictDrop:
      what = "drop";
      break;
    case VerdictFailed:
      log::Warningf("filter: tried to drop {} due to error but current verdict is {}", String(),
                    network::String(Verdict));
      return;
    default:
      break;
  }
  log::Warningf("filter: tried to {} {}, but current verdict is {}", what, String(),
                network::String(Verdict));
}

void Connection::Accept(std::string_view reason, std::string_view key) {
  setVerdictOrWarn(VerdictAccept, reason, key, {});
}
void Connection::Block(std::string_view reason, std::string_view key) {
  setVerdictOrWarn(VerdictBlock, reason, key, {});
}
void Connection::Drop(std::string_view reason, std::string_view key) {
  setVerdictOrWarn(VerdictDrop, reason, key, {});
}
void Connection::Deny(std::string_view reason, std::string_view key) {
  setVerdictOrWarn(Inbound ? VerdictDrop : VerdictBlock, reason, key, {});
}
void Connection::Failed(std::string_view reason, std::string_view key) {
  setVerdictOrWarn(VerdictFailed, reason, key, {});
}
void Connection::AcceptWithContext(std::string_view reason, std::string_view key,
                                   ContextValue ctx) {
  setVerdictOrWarn(VerdictAccept, reason, key, std::move(ctx));
}
void Connection::BlockWithContext(std::string_view reason, std::string_view key,
                                  ContextValue ctx) {
  setVerdictOrWarn(VerdictBlock, reason, key, std::move(ctx));
}
void Connection::DropWithContext(std::string_view reason, std::string_view key,
                                 ContextValue ctx) {
  setVerdictOrWarn(VerdictDrop, reason, key, std::move(ctx));
}
void Connection::DenyWithContext(std::string_view reason, std::string_view key,
                                 ContextValue ctx) {
  setVerdictOrWarn(Inbound ? VerdictDrop : VerdictBlock, reason, key, std::move(ctx));
}
void Connection::FailedWithContext(std::string_view reason, std::string_view key,
                                   ContextValue ctx) {
  setVerdictOrWarn(VerdictFailed, reason, key, std::move(ctx));
}

process::ProcessPtr Connection::Process() const { return process_; }
void Connection::SetProcess(process::ProcessPtr p) { process_ = std::move(p); }

void Connection::push() {
  auto c = dbController();
  if (c && !foundation::database::IsShuttingDown()) c->PushUpdate(shared_from_this());
}

void Connection::Save() {
  addToMetrics();
  // The record's forms of the context values, for readers of the record.
  Reason.contextValue_ = Reason.Context.Value();
  tunnelContextValue_ = TunnelContext.Value();
  if (TunnelOpts != tunnelOptsCopied_) {
    tunnelOptsRecord_ =
        TunnelOpts ? std::make_shared<privnet::navigator::Options>(TunnelOpts->Copy()) : nullptr;
    tunnelOptsCopied_ = TunnelOpts;
  }
  UpdateMeta();  // creates the metadata when there is none
  if (!KeyIsSet()) {
    int64_t pid = process_ ? process_->Pid : process::UndefinedProcessID;
    if (Type == ConnectionType::DNSRequest) {
      (void)SetKey(makeKey(pid, "dns", ID));
      dnsConns().add(shared_from_this());
    } else {
      (void)SetKey(makeKey(pid, "ip", ID));
      conns().add(shared_from_this());
    }
  }
  push();
}

void Connection::Delete() {
  // A record of undefined type was filed with the IP connections by Save;
  // it leaves the same store.
  if (Type == ConnectionType::DNSRequest) {
    dnsConns().del(*this);
  } else {
    conns().del(*this);
  }
  if (!GetMeta()) CreateMeta();
  GetMeta()->Delete();
  // The handler ends once it has handled what is queued.
  closePacketQueue();
  push();
}

std::string Connection::String() const {
  std::string proc = process::String(process_.get());
  std::string ip = Entity ? Entity->IP.String() : netutils::IP().String();
  if (Inbound) return fmt::format("{} <- {}", proc, ip);
  if (Entity && !Entity->Domain.empty()) {
    return fmt::format("{} to {} ({})", proc, Entity->Domain, ip);
  }
  return fmt::format("{} -> {}", proc, ip);
}

std::vector<bool> Connection::GetActiveInspectors() const { return activeInspectors_; }
void Connection::SetActiveInspectors(std::vector<bool> v) { activeInspectors_ = std::move(v); }
std::map<uint8_t, std::any> Connection::GetInspectorData() const { return inspectorData_; }
void Connection::SetInspectorData(std::map<uint8_t, std::any> d) { inspectorData_ = std::move(d); }

// The packet handler.
//
// Handlers run on a pool of "packet handler" workers of the module, at most
// maxPacketWorkers at a time: a connection's queue is on at most one worker
// at a time (or waiting in the pool's line), so its packets are handled in
// arrival order, and it holds no thread while it has nothing queued. A
// worker takes a queue for a turn of packets, then puts it at the back of
// the line if more wait, so one busy connection cannot hold the others up.
// A worker that finds no queue for the linger time ends.

struct packetQueue {
  packetQueue(std::weak_ptr<Connection> c, Context run) : conn(std::move(c)), run(std::move(run)) {}
  foundation::concurrency::Channel<PacketPtr> packets{Connection::kPacketQueueSize};
  const std::weak_ptr<Connection> conn;
  // The module's run the handler was set in; its end ends the handler.
  const Context run;
  // In the pool's line or on a worker.
  std::atomic<bool> scheduled{false};
};

namespace {

using QueuePtr = std::shared_ptr<packetQueue>;

constexpr int kDefaultMaxPacketWorkers = 32;
constexpr auto kDefaultPacketWorkerLinger = std::chrono::seconds(5);
// Packets one queue gets per turn on a worker.
constexpr int kPacketsPerTurn = 64;

struct PacketPool {
  // Queues with packets waiting for a worker, each at most once; never full.
  foundation::concurrency::Channel<QueuePtr> line{std::numeric_limits<size_t>::max()};
  std::mutex mu;
  // Written under mu; read without it only as a hint.
  std::atomic<int> workers{0};
  int idle = 0;  // guarded by mu: workers waiting on the line
  std::atomic<int> maxWorkers{kDefaultMaxPacketWorkers};
  std::atomic<int64_t> lingerNs{
      std::chrono::nanoseconds(kDefaultPacketWorkerLinger).count()};
};

PacketPool& Pool() {
  static auto* p = new PacketPool();  // lives for the process
  return *p;
}

void startPacketWorker();

// Puts a queue whose scheduled flag the caller set into the line, and
// starts a worker when the waiting ones cannot take all queues there.
void schedule(QueuePtr q) {
  auto& pool = Pool();
  (void)pool.line.TrySend(std::move(q));
  bool start = false;
  {
    std::lock_guard l(pool.mu);
    if (pool.workers.load() < pool.maxWorkers.load() &&
        pool.line.Len() > static_cast<size_t>(pool.idle)) {
      ++pool.workers;
      start = true;
    }
  }
  if (start) startPacketWorker();
}

// A queue waits in the line while no worker runs only after a worker could
// not be started; a further packet for it tries again.
void startWorkerIfNone() {
  auto& pool = Pool();
  if (pool.workers.load(std::memory_order_relaxed) > 0) return;
  {
    std::lock_guard l(pool.mu);
    if (pool.workers > 0 || pool.line.Len() == 0) return;
    ++pool.workers;
  }
  startPacketWorker();
}

}  // namespace

struct ConnectionAccess {
  // Handles one packet on the worker; takes the connection's lock.
  static void packetHandlerHandleConn(Connection& conn, const PacketPtr& pkt) {
    conn.Lock();
    if (FirewallHandler h = conn.firewallHandler_) {
      h(conn, pkt);
    } else {
      callDefaultHandler(conn, pkt);
    }
    auto tracer = log::Tracer(pkt->Ctx());
    tracer.Infof("filter: connection {} {}: {}", conn.String(), Verb(conn.Verdict),
                 conn.Reason.Msg);
    tracer.Submit();
    if (conn.saveWhenFinished_) {
      conn.saveWhenFinished_ = false;
      conn.Save();
    }
    conn.Unlock();
  }

  // The module's run ended: the connection falls back to the default
  // handler and what its queue holds is dropped.
  static void runEnded(const QueuePtr& q) {
    dropPackets(q);
    if (auto conn = q->conn.lock()) {
      conn->Lock();
      if (conn->pktQueue_ == q) {
        conn->firewallHandler_ = nullptr;
        conn->pktQueue_.reset();
      }
      conn->Unlock();
    }
  }

  // Ends the handler without handling what its queue holds.
  static void dropPackets(const QueuePtr& q) {
    q->packets.Close();
    while (q->packets.TryReceive().ok()) {
    }
  }

  // One turn of a queue on a worker.
  static void serve(const QueuePtr& q, const Context& ctx) {
    for (int n = 0; n < kPacketsPerTurn; ++n) {
      detail::packetWorkerHook();
      if (q->run.Err()) {
        runEnded(q);
        return;
      }
      if (ctx.Err()) {
        // This worker's run ended, but not the queue's (the module started
        // again): back to the line for a worker of the new run.
        (void)Pool().line.TrySend(q);
        return;
      }
      auto got = q->packets.TryReceive();
      if (!got.ok()) {
        if (got.closed) return;  // closed and drained: the handler ended
        q->scheduled.store(false);
        // A packet that came meanwhile found the queue still scheduled.
        if (q->packets.Len() == 0 || q->scheduled.exchange(true)) return;
        continue;
      }
      auto conn = q->conn.lock();
      if (!conn) {
        dropPackets(q);  // the connection is gone, and its packets with it
        return;
      }
      packetHandlerHandleConn(*conn, *got.item);
    }
    (void)Pool().line.TrySend(q);  // more wait: to the back of the line
  }

  static Error worker(const Context& ctx) {
    auto& pool = Pool();
    std::unique_lock l(pool.mu);
    for (;;) {
      if (ctx.Err()) {
        --pool.workers;
        l.unlock();
        // The handlers of this run end; queues of a later run go to its
        // workers.
        std::vector<QueuePtr> later;
        while (auto got = pool.line.TryReceive()) {
          if ((*got.item)->run.Err()) {
            runEnded(*got.item);
          } else {
            later.push_back(std::move(*got.item));
          }
        }
        for (auto& q : later) schedule(std::move(q));
        return {};
      }
      ++pool.idle;
      l.unlock();
      std::optional<QueuePtr> q;
      auto linger = std::chrono::nanoseconds(pool.lingerNs.load());
      auto s = foundation::concurrency::SelectFor(
          linger, {foundation::concurrency::RecvCase(pool.line, q),
                   foundation::concurrency::DoneCase(ctx)});
      l.lock();
      --pool.idle;
      if (s.index == 0 && q) {
        l.unlock();
        serve(*q, ctx);
        q.reset();
        l.lock();
        continue;
      }
      if (ctx.Err()) continue;
      // Nothing came for the linger time.
      if (pool.line.Len() == 0) {
        --pool.workers;
        return {};
      }
    }
  }
};

namespace {

void startPacketWorker() {
  Error err = foundation::errors::New("missing module (is nil!)");
  if (auto* m = module()) err = m->TryStartWorker("packet handler", ConnectionAccess::worker);
  if (!err) return;
  {
    std::lock_guard l(Pool().mu);
    --Pool().workers;
  }
  // The queued packets wait for the next worker that starts.
  log::Warningf("filter: failed to start packet handler: {}", err.Message());
}

}  // namespace

void Connection::SetFirewallHandler(FirewallHandler handler) {
  if (!pktQueue_ || pktQueue_->run.Err()) {
    auto* m = module();
    Context run = m ? m->Ctx() : Context();
    if (m == nullptr || run.Err()) {
      // Without a running module no worker would take the packets.
      log::Warningf("filter: failed to start packet handler for {}: {}", String(),
                    m ? "module not running" : "missing module (is nil!)");
      return;
    }
    closePacketQueue();
    pktQueue_ = std::make_shared<packetQueue>(weak_from_this(), std::move(run));
  }
  firewallHandler_ = std::move(handler);
}

// The handler ends with the connection at the latest.
Connection::~Connection() {
  if (pktQueue_) pktQueue_->packets.Close();
}

void Connection::closePacketQueue() {
  if (!pktQueue_) return;
  // Never waits: the queued packets are still handled, then the queue ends.
  pktQueue_->packets.Close();
  pktQueue_.reset();
}

void Connection::StopFirewallHandler() {
  firewallHandler_ = nullptr;
  closePacketQueue();
}

void Connection::HandlePacket(const PacketPtr& pkt) {
  Lock();
  if (firewallHandler_ && pktQueue_ && pktQueue_->run.Err()) {
    // The module's run ended since the handler was set.
    firewallHandler_ = nullptr;
    closePacketQueue();
  }
  if (firewallHandler_ && pktQueue_) {
    // A full queue must not make us wait while holding the lock the worker
    // needs: the packet goes to the default handler instead.
    if (!pktQueue_->packets.TrySend(pkt)) {
      callDefaultHandler(*this, pkt);
    } else if (!pktQueue_->scheduled.exchange(true)) {
      schedule(pktQueue_);
    } else {
      startWorkerIfNone();
    }
  } else {
    callDefaultHandler(*this, pkt);
  }
  Unlock();
}

// Stores.

void connectionStore::add(const ConnectionPtr& conn) {
  std::unique_lock l(rw_);
  items_[conn->ID] = conn;
}

void connectionStore::del(const Connection& conn) {
  std::unique_lock l(rw_);
  auto it = items_.find(conn.ID);
  if (it != items_.end() && it->second.get() == &conn) items_.erase(it);
}

std::pair<ConnectionPtr, bool> connectionStore::get(const std::string& id) const {
  std::shared_lock l(rw_);
  auto it = items_.find(id);
  if (it == items_.end()) return {nullptr, false};
  return {it->second, true};
}

std::unordered_map<std::string, ConnectionPtr> connectionStore::clone() const {
  std::shared_lock l(rw_);
  return items_;
}

int connectionStore::active() const {
  int n = 0;
  for (const auto& [id, c] : clone()) {
    c->Lock();
    if (c->Ended == 0) ++n;
    c->Unlock();
  }
  return n;
}

void connectionStore::clearForTesting() {
  std::unique_lock l(rw_);
  items_.clear();
}

connectionStore& conns() { return G().conns; }
connectionStore& dnsConns() { return G().dnsConns; }

std::string makeKey(int64_t pid, std::string_view scope, std::string_view id) {
  if (scope.empty()) return fmt::format("network:tree/{}", pid);
  return fmt::format("network:tree/{}/{}/{}", pid, scope, id);
}

void SetDefaultFirewallHandler(FirewallHandler handler) {
  std::lock_guard l(G().handlerMu);
  G().defaultHandler = std::move(handler);
}

std::mutex& openDNSRequestsLock() { return G().openMu; }
std::map<std::string, ConnectionPtr>& openDNSRequests() { return G().open; }

namespace detail {

void setPacketWorkerHookForTesting(std::function<void()> hook) {
  std::lock_guard l(G().hookMu);
  G().hasWorkerHook.store(static_cast<bool>(hook));
  G().workerHook = std::move(hook);
}

void packetWorkerHook() {
  if (!G().hasWorkerHook.load()) return;
  std::function<void()> h;
  {
    std::lock_guard l(G().hookMu);
    h = G().workerHook;
  }
  if (h) h();
}

void setPacketWorkersForTesting(int maxWorkers, std::chrono::nanoseconds linger) {
  Pool().maxWorkers.store(maxWorkers > 0 ? maxWorkers : kDefaultMaxPacketWorkers);
  Pool().lingerNs.store(
      (linger > std::chrono::nanoseconds::zero() ? linger
                                                 : std::chrono::nanoseconds(kDefaultPacketWorkerLinger))
          .count());
}

int packetWorkers() {
  std::lock_guard l(Pool().mu);
  return Pool().workers;
}

int maxPacketWorkers() { return Pool().maxWorkers.load(); }

void resetForTesting() {
  G().conns.clearForTesting();
  G().dnsConns.clearForTesting();
  std::lock_guard l(G().openMu);
  G().open.clear();
}

}  // namespace detail

}  // namespace firewall::network
