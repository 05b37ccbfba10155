// The DNS resolver: its module "resolver" and settings, the upstream
// resolvers made from resolver URLs, the answer cache, upstream block
// detection, the plain DNS transport, the environment resolver of the
// internal zone, and the API endpoints.
//
// Resolver lists are replaced as a whole under resolversLock by
// loadResolvers and only read elsewhere; a Resolver is never changed after
// it was made. Transports are used from any number of query threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/netenv/netenv.hpp"
#include "firewall/network/dnsmsg/dnsmsg.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "firewall/network/netutils/netutils.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"
#include "foundation/utils/broadcast_flag.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules
namespace foundation::utils::debug {
class Info;
}

namespace firewall::resolver {

using foundation::Error;
using foundation::Result;
using foundation::concurrency::Context;
namespace dnsmsg = firewall::network::dnsmsg;
namespace netutils = firewall::network::netutils;

// Error values.
const Error& ErrNotFound();
const Error& ErrBlocked();
const Error& ErrLocalhost();
const Error& ErrTimeout();
const Error& ErrOffline();
const Error& ErrFailure();
const Error& ErrContinue();
const Error& ErrShuttingDown();
const Error& ErrSpecialDomainsDisabled();
const Error& ErrInvalid();
const Error& ErrNoCompliance();
const Error& errInsecureProtocol();
const Error& errAssignedServer();
const Error& errMulticastDNS();
const Error& errOutOfScope();

// An upstream resolver blocked the query; wraps ErrBlocked.
class BlockedUpstreamError final : public foundation::errors::Detail {
 public:
  explicit BlockedUpstreamError(std::string name) : ResolverName(std::move(name)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {ErrBlocked()}; }
  std::string ResolverName;
};
Error NewBlockedUpstreamError(std::string resolverName);

// Option keys.
inline constexpr std::string_view CfgOptionNameServersKey = "dns/nameservers";
inline constexpr std::string_view CfgOptionNameserverRetryRateKey = "dns/nameserverRetryRate";
inline constexpr std::string_view CfgOptionNoAssignedNameserversKey = "dns/noAssignedNameservers";
inline constexpr std::string_view CfgOptionNoMulticastDNSKey = "dns/noMulticastDNS";
inline constexpr std::string_view CfgOptionNoInsecureProtocolsKey = "dns/noInsecureProtocols";
inline constexpr std::string_view CfgOptionDontResolveSpecialDomainsKey =
    "dns/dontResolveSpecialDomains";
// PEM file of the certificate authorities that TLS and HTTPS resolvers are
// verified against; empty: the system's trusted store.
inline constexpr std::string_view CfgOptionTrustedCAFileKey = "dns/trustedCAFile";

// Resolver types and sources.
inline constexpr std::string_view ServerTypeDNS = "dns";
inline constexpr std::string_view ServerTypeTCP = "tcp";
inline constexpr std::string_view ServerTypeDoT = "dot";
inline constexpr std::string_view ServerTypeDoH = "doh";
inline constexpr std::string_view ServerTypeEnv = "env";
inline constexpr std::string_view ServerTypeMDNS = "mdns";
inline constexpr std::string_view ServerSourceConfigured = "config";
inline constexpr std::string_view ServerSourceOperatingSystem = "system";
inline constexpr std::string_view ServerSourceEnv = "env";
inline constexpr std::string_view ServerSourceMDNS = "mdns";

// Block-detection modes.
inline constexpr std::string_view BlockDetectionZeroIP = "zeroip";
inline constexpr std::string_view BlockDetectionEmptyAnswer = "empty";
inline constexpr std::string_view BlockDetectionRefused = "refused";
inline constexpr std::string_view BlockDetectionDisabled = "disabled";

inline constexpr int FailThreshold = 20;
inline constexpr size_t maxSearchDomains = 100;

// Domain lists; entries have a leading and a trailing dot.
inline constexpr std::string_view InternalSpecialUseDomain = ".gatewright.home.arpa.";
const std::vector<std::string>& internalSpecialUseDomains();
const std::vector<std::string>& multicastDomains();
const std::vector<std::string>& specialUseDomains();
const std::vector<std::string>& specialServiceDomains();
// The entries without their trailing dots, joined by ", ".
std::string formatScopeList(const std::vector<std::string>& list);

// The identity of a resolver.
struct ResolverInfo {
  std::string Name;
  std::string Type;
  std::string Source;
  netutils::IP IP;
  std::string Domain;
  int8_t IPScope = 0;
  uint16_t Port = 0;

  ResolverInfo() = default;
  ResolverInfo(const ResolverInfo& o);
  ResolverInfo& operator=(const ResolverInfo& o);

  // Made once on first use, then cached.
  std::string ID() const;
  std::string DescriptiveName() const;
  // A new record with all fields and the identifier.
  std::shared_ptr<ResolverInfo> Copy() const;

  static foundation::structs::StructType<ResolverInfo> Describe();

 private:
  mutable std::mutex idGen_;
  mutable std::string id_;  // guarded by idGen_
};
using ResolverInfoPtr = std::shared_ptr<ResolverInfo>;

struct RRCache;
using RRCachePtr = std::shared_ptr<RRCache>;
struct Resolver;

// A query as the caller fills it in.
struct Query {
  std::string FQDN;
  uint16_t QType = 0;
  uint8_t SecurityLevel = 0;
  bool NoCaching = false;
  bool ICANNSpace = false;
  std::string DomainRoot;
  std::string dotPrefixedFQDN;

  // The FQDN followed by the type mnemonic.
  std::string ID() const;
};

// The transport of a resolver.
class ResolverConn {
 public:
  virtual ~ResolverConn() = default;
  virtual bool IsFailing() = 0;
  virtual Result<RRCachePtr> Query(const Context& ctx, resolver::Query& q) = 0;
  virtual void ReportFailure() = 0;
  virtual void ResetFailure() = 0;
};

// One configured or reported upstream resolver; never changed after loading.
struct Resolver {
  std::string ConfigURL;
  ResolverInfoPtr Info = std::make_shared<ResolverInfo>();
  std::string ServerAddress;
  std::string UpstreamBlockDetection;
  // Shared by the system resolvers of one source, which have one list.
  netenv::SearchList Search;
  bool SearchOnly = false;
  std::string Path;
  std::shared_ptr<ResolverConn> Conn;

  Resolver() = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  std::string String() const { return Info->DescriptiveName(); }
  bool IsBlockedUpstream(const dnsmsg::Message& reply) const;

  static foundation::structs::StructType<Resolver> Describe();
};
using ResolverPtr = std::shared_ptr<Resolver>;

// A search domain and the resolvers that serve it.
struct Scope {
  std::string Domain;
  std::vector<ResolverPtr> Resolvers;
};

// The time the resolver reads (tests move it).
std::chrono::system_clock::time_point Now();
int64_t NowUnix();

// Failure tracking shared by the plain, TCP/TLS and HTTPS transports.
class BasicResolverConn : public ResolverConn {
 public:
  explicit BasicResolverConn(const Resolver* r);
  bool IsFailing() override;
  void ReportFailure() override;
  void ResetFailure() override;

  const Resolver* resolver() const { return resolver_; }
  int failsForTesting();

 protected:
  std::mutex mu_;  // the transport's own lock

 private:
  const Resolver* resolver_;  // back reference, not owned
  std::atomic<bool> failing_{false};
  std::mutex failLock_;
  std::chrono::system_clock::time_point failingUntil_;  // guarded by failLock_
  int fails_ = 0;                                      // guarded by failLock_
  foundation::utils::Flag networkChangedFlag_;         // guarded by failLock_
};

// A count of slots handed out in the order they were asked for. A release
// hands its slot to the next waiter and wakes only that one, outside the
// count's lock: the standard semaphore wakes every waiter whenever its count
// leaves zero, and a waiter woken under the lock would wait for it at once;
// with hundreds of callers waiting either cost more than their queries.
class FairSlots {
 public:
  explicit FairSlots(int n) : free_(n) {}
  // Takes a slot; false when none came by deadline.
  bool AcquireUntil(std::chrono::steady_clock::time_point deadline);
  void Release();
  size_t Waiting();

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool granted = false;  // guarded by mu
  };
  std::mutex mu_;
  int free_;  // guarded by mu_
  // First come first; a waiter is taken off when it gets its slot, by the
  // releaser, or when it gives up, by itself. Guarded by mu_.
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

// Plain DNS over UDP.
class PlainResolver final : public BasicResolverConn {
 public:
  explicit PlainResolver(const Resolver* r) : BasicResolverConn(r) {}
  Result<RRCachePtr> Query(const Context& ctx, resolver::Query& q) override;

  // Queries of one server waiting for their answers at once. More would
  // overflow the receive buffer of a server that reads them one by one, and
  // each query it drops costs its asker the whole time-out; the rest wait
  // their turn within their own time-out.
  static constexpr int kMaxInFlight = 128;

 private:
  FairSlots slots_{kMaxInFlight};
};
inline constexpr std::chrono::seconds defaultRequestTimeout{3};
// Whether err is a time-out of an exchange.
bool isTimeoutError(const Error& err);

// The certificate authorities the TLS and HTTPS transports trust: a PEM
// file, read for each new connection; empty (the default): the system's.
void SetTrustedCAFile(std::string path);
std::string TrustedCAFile();

// The answer of one query.
struct RRCache {
  std::string Domain;
  uint16_t Question = 0;
  int RCode = 0;
  std::vector<dnsmsg::RR> Answer;
  std::vector<dnsmsg::RR> Ns;
  std::vector<dnsmsg::RR> Extra;
  int64_t Expires = 0;
  ResolverInfoPtr Resolver;
  bool ServedFromCache = false;
  bool RequestingNew = false;
  bool IsBackup = false;
  bool Filtered = false;
  std::vector<std::string> FilteredEntries;
  int64_t Modified = 0;
  // The reply was cut short; it is never cached as a complete answer.
  bool Truncated = false;

  std::string ID() const;
  bool Expired() const;
  bool ExpiresSoon() const;
  void Clean(uint32_t minExpires);
  std::vector<netutils::IP> ExportAllARecords() const;
  std::shared_ptr<struct NameRecord> ToNameRecord() const;
  bool Cacheable() const;
  Error Save() const;
  std::string Flags() const;
  RRCachePtr ShallowCopy() const;
  void ReplaceAnswerNames(std::string_view fqdn);
  dnsmsg::Message ReplyWithDNS(const Context& ctx, const dnsmsg::Message& request) const;
  std::vector<dnsmsg::RR> GetExtraRRs(const Context& ctx, const dnsmsg::Message& request) const;
  struct DNSRequestContext ToDNSRequestContext() const;

  static foundation::structs::StructType<RRCache> Describe();
};

inline constexpr uint32_t minTTL = 60;
inline constexpr uint32_t maxTTL = 86400;
inline constexpr int64_t refreshTTL = 30;
inline constexpr int64_t databaseOvertime = 14 * 24 * 3600;
inline constexpr std::string_view nameRecordsKeyPrefix = "cache:intel/nameRecord/";

// The stored form of an answer.
// Made with make_shared (Save stores the record itself).
struct NameRecord final : foundation::database::record::Typed<NameRecord>,
                          std::enable_shared_from_this<NameRecord> {
  std::string Domain;
  std::string Question;
  int64_t RCode = 0;
  std::vector<std::string> Answer;
  std::vector<std::string> Ns;
  std::vector<std::string> Extra;
  int64_t Expires = 0;
  ResolverInfoPtr Resolver;

  Error Save();
  static foundation::structs::StructType<NameRecord> Describe();
};

// What a connection record keeps of an answer.
struct DNSRequestContext {
  std::string Domain;
  std::string Question;
  std::string RCode;
  bool ServedFromCache = false;
  bool RequestingNew = false;
  bool IsBackup = false;
  bool Filtered = false;
  std::string Modified;  // RFC 3339, local time
  std::string Expires;

  static foundation::structs::StructType<DNSRequestContext> Describe();
};

// The two database interfaces with delayed writes into "cache".
foundation::database::InterfacePtr recordDatabase();
foundation::database::InterfacePtr ipInfoDatabase();

Result<std::shared_ptr<NameRecord>> GetNameRecord(std::string_view domain, std::string_view qtype);
Result<RRCachePtr> GetRRCache(std::string_view domain, uint16_t qtype);
Error ResetCachedRecord(std::string_view domain, std::string_view qtype);
Result<std::string> clearNameCache(const Context& ctx);

// The standard mnemonic of a record type ("A", "TYPE65280") and of a
// response code ("NOERROR", "RCODE23").
std::string TypeString(uint16_t t);
std::string RcodeString(int rcode);

// Block detection.
bool isBlockedUpstream(const Resolver& r, const dnsmsg::Message& reply);

// Resolver URLs and loading.
struct CreateResult {
  ResolverPtr resolver;
  bool skip = false;
};
Result<CreateResult> createResolver(std::string_view resolverURL, std::string_view source);
Error configureSearchDomains(Resolver& r, const std::vector<std::string>& domains, bool hardfail);
Error checkSearchScope(std::string_view domain);
Result<uint16_t> parsePortFromURL(std::string_view scheme, std::string_view port);
std::string formatIPAndPort(const netutils::IP& ip, uint16_t port);
std::shared_ptr<ResolverConn> resolverConnFactory(const Resolver* r);
// Loads the lists now, one load at a time; the module's start calls it.
void loadResolvers();
// The reload of the event hooks: one load runs at a time, and changes that
// come meanwhile are merged into one more load after it, which reads the
// state they left. True when this call ran the load(s), false when it left
// them to the one running.
bool reloadResolvers();
// The same for a change of the configuration, which loads only when the
// setting differs from what the last load read: the lists' own state, as a
// load may read a value between two changes that neither change's hook
// sees. A change while a load runs leaves one comparison after it (merged
// with a pending load). True when this call ran a load.
bool reloadResolversIfConfigChanged();
std::vector<ResolverPtr> getConfiguredResolvers(const std::vector<std::string>& list);
std::vector<ResolverPtr> getSystemResolvers();
ResolverPtr getActiveResolverByIDWithLocking(std::string_view id);
bool isResolverInitDomain(std::string_view fqdn);

// A snapshot of the loaded lists (tests and the API).
struct ResolverLists {
  std::vector<ResolverPtr> global;
  std::vector<ResolverPtr> local;
  std::vector<ResolverPtr> system;
  std::vector<Scope> scopes;
  std::vector<std::string> config;
  size_t active = 0;
};
ResolverLists resolverListsForTesting();

// The built-in resolvers.
const ResolverPtr& envResolver();
const ResolverPtr& mDNSResolver();

// The environment resolver.
inline constexpr std::string_view routerDomain = "router.local.gatewright.home.arpa.";
inline constexpr std::string_view captivePortalDomain = "captiveportal.local.gatewright.home.arpa.";
Error prepEnvResolver();

// Compatibility hooks (set by other components before start; unset here).
extern std::function<bool()> CompatSelfCheckIsFailing;
extern std::function<std::optional<netutils::IP>(std::string_view)> CompatSubmitDNSCheckDomain;
extern std::string CompatDNSCheckInternalDomainScope;

// The configuration.
Error prepConfig();
Error validateNameservers(const foundation::structs::Value& v);
const std::vector<std::string>& defaultNameServers();
std::string nameserversHelp();
std::vector<std::string> configuredNameServers();
int64_t nameserverRetryRate();
bool noAssignedNameservers(uint8_t minLevel);
bool noMulticastDNS(uint8_t minLevel);
bool noInsecureProtocols(uint8_t minLevel);
bool dontResolveSpecialDomains(uint8_t minLevel);
std::string trustedCAFile();

// The failing-resolvers notification.
inline constexpr std::string_view failingResolverNotificationID =
    "resolver:all-configured-resolvers-failed";
void notifyAboutFailingResolvers(const Error& err);
void resetFailingResolversNotification();

// API and debug information.
Error registerAPI();
void AddToDebugInfo(foundation::utils::debug::Info& di);

// The module.
foundation::modules::Module* module();
void InitComponent();

namespace detail {
// Registers the module "resolver" with fw (tests use their own framework).
foundation::modules::Module* registerModule(foundation::modules::Framework& fw);
// Moves the resolver's clock (tests).
void setClockOffsetForTesting(std::chrono::seconds offset);
// Loads run, reloads asked for, and comparisons of the nameserver setting
// asked for (by its config hook, for every option's change), so far (tests).
uint64_t resolverLoadsForTesting();
uint64_t resolverReloadRequestsForTesting();
uint64_t resolverRecheckRequestsForTesting();
// Calls fn within each load, once the system's nameservers were read and
// before the lists are replaced; empty: none (tests).
void setLoadPauseForTesting(std::function<void()> fn);
// Calls fn as each run of the nameserver setting's config hook begins,
// before it takes its lock; empty: none (tests).
void setConfigHookPauseForTesting(std::function<void()> fn);
}  // namespace detail

}  // namespace firewall::resolver
