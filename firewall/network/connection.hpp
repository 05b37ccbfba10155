// Connection records: one IP connection of a local process or one DNS
// request it made, with the verdict the firewall gave it and why. Records
// live in two in-memory stores (IP connections, DNS requests) and are
// published through the read-only database "network" (database.hpp).
//
// Locks: a connection's own lock (the record lock) comes before its store's
// lock and before the process's lock; code that visits many connections
// clones a store first and then locks one connection at a time. The open DNS
// request lock comes before a connection's lock.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "firewall/intel/reason.hpp"
#include "firewall/nameserver/nsutil/nsutil.hpp"
#include "firewall/network/dnsmsg/dnsmsg.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "firewall/network/netutils/netutils.hpp"
#include "firewall/network/packet/packet.hpp"
#include "firewall/process/process.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/structs/structs.hpp"
#include "foundation/structs/value.hpp"

namespace firewall::intel {
class Entity;
}
namespace firewall::resolver {
struct ResolverInfo;
struct DNSRequestContext;
}  // namespace firewall::resolver
namespace privnet::navigator {
struct Options;
}

namespace firewall::network {

using foundation::Error;
template <class T>
using Result = foundation::Result<T>;
using foundation::concurrency::Context;

enum class ConnectionType : int8_t { Undefined = 0, IPConnection = 1, DNSRequest = 2 };

// Verdicts are ordered: a verdict is only ever replaced by an equal or
// higher one. The numbers are those of the plugin protocol.
enum Verdict : int8_t {
  VerdictUndecided = 0,
  VerdictUndeterminable = 1,
  VerdictAccept = 2,
  VerdictBlock = 3,
  VerdictDrop = 4,
  VerdictRerouteToNameserver = 5,
  VerdictRerouteToTunnel = 6,
  VerdictFailed = 7,
};

// "<Undecided>", "Accept", ...; "<INVALID VERDICT>" for other values.
std::string String(Verdict v);
// "undecided", "accepted", ...; "invalid" for other values.
std::string Verb(Verdict v);

// Any value attached to a decision or a tunnel. What it offers is decided by
// the value's own type, not the type it is held as: a reason (intel::Reason)
// shows its own fields in the record, other described types show theirs; a
// value that supplies DNS records (RRProvider) is asked for them when a DNS
// reply is built. The value is kept alive and must not change afterwards.
class ContextValue {
 public:
  ContextValue() = default;
  template <class T>
  static ContextValue Of(std::shared_ptr<T> v) {
    using U = std::remove_cv_t<T>;
    using nameserver::nsutil::RRProvider;
    ContextValue c;
    if (!v) return c;
    const U* p = v.get();
    if constexpr (std::is_base_of_v<RRProvider, U>) {
      c.provider_ = p;
    } else if constexpr (std::is_polymorphic_v<U> && !std::is_final_v<U>) {
      c.provider_ = dynamic_cast<const RRProvider*>(p);
    }
    if constexpr (std::is_base_of_v<intel::Reason, U>) {
      c.value_ = p->RecordValue();
    } else if constexpr (requires { U::Describe(); }) {
      c.value_ = foundation::structs::Value::Ref(p, foundation::structs::TypeOf<U>());
    }
    if constexpr (requires(const U& t) {
                    { t.GetExitNodeID() } -> std::convertible_to<std::string>;
                  }) {
      c.exitNodeID_ = [p] { return std::string(p->GetExitNodeID()); };
    }
    c.holder_ = std::move(v);
    return c;
  }

  explicit operator bool() const { return holder_ != nullptr; }
  const nameserver::nsutil::RRProvider* RRProvider() const { return provider_; }
  // The value for the record; null when the type is not described.
  const foundation::structs::Value& Value() const { return value_; }
  // The exit hub's ID of a tunnel context; empty when the value has none.
  std::string GetExitNodeID() const { return exitNodeID_ ? exitNodeID_() : std::string(); }
  bool HasExitNodeID() const { return static_cast<bool>(exitNodeID_); }

 private:
  std::shared_ptr<const void> holder_;
  const nameserver::nsutil::RRProvider* provider_ = nullptr;
  foundation::structs::Value value_;
  std::function<std::string()> exitNodeID_;
};

// Why a connection has its verdict.
struct Reason {
  std::string Msg;
  std::string OptionKey;
  std::string Profile;
  ContextValue Context;

  static foundation::structs::StructType<Reason> Describe();

 private:
  friend class Connection;
  // The record's form of Context.
  foundation::structs::Value contextValue_;
};

// A summary of the owning process, copied in by the creator.
struct ProcessContext {
  std::string ProcessName;
  std::string ProfileName;
  std::string BinaryPath;
  std::string CmdLine;
  int64_t PID = 0;
  std::string Profile;
  std::string Source;

  static foundation::structs::StructType<ProcessContext> Describe();
};

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;
// The queue of a connection's packet handler (connection.cpp).
struct packetQueue;
using PacketPtr = std::shared_ptr<packet::Packet>;

// Decides on a packet and sets the connection's verdict; called with the
// connection's lock held.
using FirewallHandler = std::function<void(Connection&, const PacketPtr&)>;

class Connection final : public foundation::database::record::Typed<Connection>,
                         public std::enable_shared_from_this<Connection> {
 public:
  static constexpr size_t kPacketQueueSize = 1000;

  std::string ID;
  ConnectionType Type = ConnectionType::Undefined;
  bool External = false;
  std::string Scope;
  packet::IPVersion IPVersion = packet::IPVersion::IPv4;
  bool Inbound = false;
  packet::IPProtocol IPProtocol = packet::IPProtocol::TCP;
  netutils::IP LocalIP;
  netutils::IPScope LocalIPScope = netutils::IPScope::Undefined;
  uint16_t LocalPort = 0;
  std::shared_ptr<intel::Entity> Entity;
  std::shared_ptr<resolver::ResolverInfo> Resolver;
  network::Verdict Verdict = VerdictUndecided;
  network::Reason Reason;
  int64_t Started = 0;
  int64_t Ended = 0;
  bool VerdictPermanent = false;
  bool Inspecting = false;
  bool Tunneled = false;
  bool Encrypted = false;
  std::shared_ptr<const privnet::navigator::Options> TunnelOpts;
  network::ProcessContext ProcessContext;
  std::shared_ptr<resolver::DNSRequestContext> DNSContext;
  // A value with GetExitNodeID (ContextValue::Of).
  ContextValue TunnelContext;
  bool Internal = false;
  uint64_t ProfileRevisionCounter = 0;

  Connection();
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static foundation::structs::StructType<Connection> Describe();

  // All operations below except Process, the inspector accessors and
  // HandlePacket expect the caller to hold the connection's lock.

  void SetLocalIP(const netutils::IP& ip);
  // True when the verdict was set (never lowered).
  bool SetVerdict(network::Verdict newVerdict, std::string_view reason,
                  std::string_view reasonOptionKey, ContextValue reasonCtx);
  void Accept(std::string_view reason, std::string_view reasonOptionKey);
  void Block(std::string_view reason, std::string_view reasonOptionKey);
  void Drop(std::string_view reason, std::string_view reasonOptionKey);
  // Drop for inbound, Block for outbound connections.
  void Deny(std::string_view reason, std::string_view reasonOptionKey);
  void Failed(std::string_view reason, std::string_view reasonOptionKey);
  void AcceptWithContext(std::string_view reason, std::string_view reasonOptionKey,
                         ContextValue ctx);
  void BlockWithContext(std::string_view reason, std::string_view reasonOptionKey,
                        ContextValue ctx);
  void DropWithContext(std::string_view reason, std::string_view reasonOptionKey,
                       ContextValue ctx);
  void DenyWithContext(std::string_view reason, std::string_view reasonOptionKey,
                       ContextValue ctx);
  void FailedWithContext(std::string_view reason, std::string_view reasonOptionKey,
                         ContextValue ctx);

  process::ProcessPtr Process() const;
  // Sets the owning process; before the first save.
  void SetProcess(process::ProcessPtr p);
  void SaveWhenFinished() { saveWhenFinished_ = true; }

  // Counts the connection, keys and files it on the first save and pushes
  // it to the subscribers of "network".
  void Save();
  // Removes it from its store and announces the deletion; closes the
  // handler's queue.
  void Delete();

  // Packets for a connection with a handler wait in its queue (at most
  // kPacketQueueSize; a full queue hands the packet to the default handler)
  // and are handled one at a time, in arrival order, by the module's pool of
  // "packet handler" workers, which a connection holds only while it has
  // packets. The handler ends with StopFirewallHandler, with Delete (the
  // queued packets are still handled), with the connection object, or with
  // the module's run.
  void SetFirewallHandler(FirewallHandler handler);
  void StopFirewallHandler();
  // Any thread; takes the connection's lock.
  void HandlePacket(const PacketPtr& pkt);

  std::vector<bool> GetActiveInspectors() const;
  void SetActiveInspectors(std::vector<bool> newInspectors);
  std::map<uint8_t, std::any> GetInspectorData() const;
  void SetInspectorData(std::map<uint8_t, std::any> newInspectorData);

  // "<process> <- <ip>", "<process> to <domain> (<ip>)" or "<process> -> <ip>".
  std::string String() const;

  // DNS replies (dns.cpp). The caller holds the lock.
  // The reply by verdict; nullopt when the request goes unanswered.
  std::optional<network::dnsmsg::Message> ReplyWithDNS(const Context& ctx,
                                                       const network::dnsmsg::Message& request);
  std::vector<network::dnsmsg::RR> GetExtraRRs(const Context& ctx,
                                               const network::dnsmsg::Message& request);

  // The one-line description of the debug report (debug.cpp).
  std::string debugInfoLine() const;
  // Counts the connection in the metrics once (metrics.cpp).
  void addToMetrics();
  bool addedToMetrics() const { return addedToMetrics_; }

 private:
  friend struct ConnectionAccess;
  void warnRefused(network::Verdict wanted);
  void setVerdictOrWarn(network::Verdict v, std::string_view reason, std::string_view key,
                        ContextValue ctx);
  void push();

  process::ProcessPtr process_;
  // The handler's queue; empty without a handler.
  std::shared_ptr<packetQueue> pktQueue_;
  // Closes the queue and lets go of it (the pool's workers hand what it
  // holds to the handler, or to the default handler once none is set).
  void closePacketQueue();
  FirewallHandler firewallHandler_;
  bool saveWhenFinished_ = false;
  std::vector<bool> activeInspectors_;
  std::map<uint8_t, std::any> inspectorData_;
  bool addedToMetrics_ = false;
  // The record's form of TunnelContext.
  foundation::structs::Value tunnelContextValue_;
  // The record's form of TunnelOpts: a copy, made when TunnelOpts changed.
  std::shared_ptr<privnet::navigator::Options> tunnelOptsRecord_;
  std::shared_ptr<const privnet::navigator::Options> tunnelOptsCopied_;
};

// A map of connections by ID under a read-write lock.
class connectionStore {
 public:
  connectionStore() { items_.reserve(100); }
  void add(const ConnectionPtr& conn);
  void del(const Connection& conn);
  std::pair<ConnectionPtr, bool> get(const std::string& id) const;
  std::unordered_map<std::string, ConnectionPtr> clone() const;
  // The number of connections whose Ended is 0.
  int active() const;
  void clearForTesting();

 private:
  mutable std::shared_mutex rw_;
  std::unordered_map<std::string, ConnectionPtr> items_;  // guarded by rw_
};

// The IP connections and the DNS requests.
connectionStore& conns();
connectionStore& dnsConns();

// "network:tree/<pid>" for an empty scope, else "network:tree/<pid>/<scope>/<id>".
std::string makeKey(int64_t pid, std::string_view scope, std::string_view id);

// The handler of connections without their own; set by the firewall.
void SetDefaultFirewallHandler(FirewallHandler handler);

// Open DNS requests: registered by the code that answers DNS queries, saved
// by the writer once they ended a few seconds ago (dns.cpp).
std::mutex& openDNSRequestsLock();
// REQUIRES: openDNSRequestsLock() held.
std::map<std::string, ConnectionPtr>& openDNSRequests();

}  // namespace firewall::network
