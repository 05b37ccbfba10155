// Resolving a query.
#include "firewall/resolver/resolve.hpp"

#include <libpsl.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "firewall/resolver/scopes.hpp"
#include "foundation/concurrency/concurrency.hpp"
#include "foundation/database/database.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/duration.hpp"

namespace firewall::resolver {

namespace errors = foundation::errors;
namespace log = foundation::log;
namespace cc = foundation::concurrency;
using namespace std::chrono_literals;

namespace {

// Answers a DNS query from the cache or from upstream resolvers. Resolve normalises and vets the
// query, looks in the cache, and lets one of several concurrent queries with the same ID go
// upstream while the others wait and then read the cache. An answer about to expire is served
// while a worker renews it; an expired success answer is kept as a backup for failing resolvers.
// The shared bookkeeping is one process-wide State. The connectivity test goes straight to
// resolveAndCache, past cache and deduplication. Names must go through check first, since later
// steps rely on the trailing dot and dotPrefixedFQDN.
constexpr auto maxRequestTimeout = 5s;

// One query in flight. Its owner closes completed when done; from waitUntil on, a newcomer
// replaces the entry instead of waiting for it.
struct dedupeStatus {
  cc::Signal completed;
  std::chrono::steady_clock::time_point waitUntil;
  bool superseded = false;  // guarded by dupReqLock
};

// Three independent groups, each under its own mutex: queries in flight, the repeat counter and
// the running refreshes. No function here holds two of these locks at once.
struct State {
  std::mutex dupReqLock;
  std::map<std::string, std::shared_ptr<dedupeStatus>, std::less<>> dupReqMap;
  std::mutex cacheResetLock;
  std::string cacheResetID;
  int cacheResetSeenCnt = 0;
  // Questions with a background refresh running: at most one each.
  std::mutex refreshLock;
  std::set<std::string, std::less<>> refreshing;
};

State& S() {
  static auto* s = new State();  // used by workers until the process ends
  return *s;
}

bool isTestOrConnectivityDomain(const Query& q) {
  return q.FQDN == dnsTestDomain || netenv::IsConnectivityDomain(q.FQDN);
}

bool offline() { return netenv::GetOnlineStatus() == netenv::StatusOffline; }

std::string seconds(int64_t s) { return foundation::utils::FormatDuration(std::chrono::seconds(s)); }

// Returns a function for the caller that must do the query, to be called once the answer is
// stored, or nullptr for a caller that waited and should look in the cache again.
std::function<void()> deduplicateRequest(const Context& ctx, const Query& q) {
  auto& s = S();
  std::string id = q.ID();
  for (;;) {
    std::unique_lock lock(s.dupReqLock);
    auto it = s.dupReqMap.find(id);
    auto now = std::chrono::steady_clock::now();
    if (it != s.dupReqMap.end() && now < it->second->waitUntil) {
      cc::Signal done = it->second->completed;
      lock.unlock();
      log::Tracer(ctx).Tracef("resolver: waiting for duplicate query for {} to complete", id);
      // The full 5s count from now, not from the owner's start: an owner starting at 0s and a
      // waiter arriving at 4s mean giving up at 9s, past the entry's limit of 5s. The next round
      // then takes over, or waits again if another waiter already has.
      auto sel = cc::SelectFor(maxRequestTimeout, {cc::SignalCase(done), cc::DoneCase(ctx)});
      if (sel.index == 0 || sel.index == 1) return nullptr;
      continue;
    }
    // The late owner may still finish. This mark keeps it from erasing the entry that replaces its
    // own under the same ID.
    if (it != s.dupReqMap.end()) it->second->superseded = true;
    auto entry = std::make_shared<dedupeStatus>();
    entry->waitUntil = now + maxRequestTimeout;
    s.dupReqMap[id] = entry;
    return [entry, id] {
      auto& st = S();
      std::lock_guard l(st.dupReqLock);
      // Closed even when superseded, since queries may still be waiting on this older entry.
      entry->completed.Close();
      if (!entry->superseded) st.dupReqMap.erase(id);
    };
  }
}

void startRefresh(const Query& q) {
  auto* m = module();
  if (m == nullptr) return;
  std::string id = q.ID();
  {
    auto& s = S();
    std::lock_guard l(s.refreshLock);
    if (!s.refreshing.insert(id).second) return;  // one is already running
  }
  // The worker can outlive the caller's query, so it gets its own copy, mutable because
  // resolveAndCache takes a non-const reference.
  Query copy = q;
  m->StartWorker("resolve async", [copy, id](const Context& parent) mutable -> Error {
    auto [ctx, tracer] = log::AddTracer(parent);
    tracer.Tracef("resolver: resolving {} async", id);
    auto r = resolveAndCache(ctx, copy, nullptr);
    if (r.err) {
      tracer.Warningf("resolver: async query for {} failed: {}", id, r.err.Message());
    } else {
      tracer.Infof("resolver: async query for {} succeeded", id);
    }
    tracer.Submit();
    auto& s = S();
    std::lock_guard l(s.refreshLock);
    // Reached after success and failure alike; an ID left in the set would block every later
    // refresh of that question.
    s.refreshing.erase(id);
    return {};
  });
}

}  // namespace

bool check(Query& q) {
  if (q.FQDN.empty()) return false;
  // Fully qualified: ends in a dot that is not escaped.
  size_t backslashes = 0;
  // An odd number of backslashes before the last dot escapes it. One backslash, as in "esc\.",
  // gets a further dot; two are an escaped backslash, so the dot already ends the name.
  for (size_t i = q.FQDN.size() - 1; i > 0 && q.FQDN[i - 1] == '\\'; --i) ++backslashes;
  if (q.FQDN.back() != '.' || backslashes % 2 == 1) q.FQDN += '.';
  // The leading dot lets one suffix test match both the domain and its subdomains: "invalid."
  // becomes ".invalid." and matches, while "notinvalid." does not.
  q.dotPrefixedFQDN = q.FQDN == "." ? "." : "." + q.FQDN;
  return true;
}

Error checkCompliance(const Query& q) {
  const auto& name = q.dotPrefixedFQDN;
  if (name.ends_with(".invalid.")) return ErrNotFound();
  if (name.ends_with(".localhost.")) {
    if (q.QType == dnsmsg::TypeA || q.QType == dnsmsg::TypeAAAA) return ErrLocalhost();
    return ErrNotFound();
  }
  if (dontResolveSpecialDomains(q.SecurityLevel) && domainInList(name, specialServiceDomains())) {
    return ErrSpecialDomainsDisabled();
  }
  return {};
}

// Counts consecutive looks at the same question, and any other question starts the count anew.
// checkCache calls this only for a usable record, so misses do not count.
bool shouldResetCache(const Query& q) {
  auto& s = S();
  std::lock_guard l(s.cacheResetLock);
  std::string id = q.ID();
  if (id != s.cacheResetID) {
    s.cacheResetID = std::move(id);
    s.cacheResetSeenCnt = 1;
    return false;
  }
  ++s.cacheResetSeenCnt;
  if (s.cacheResetSeenCnt < 3) return false;
  // From -7 the next nine looks count -6 to 2, and the tenth reaches 3 and resets again.
  s.cacheResetSeenCnt = -7;
  return true;
}

// Returns a record to serve, an expired success answer usable only as a backup, or nullptr for a
// miss. Callers must test Expired() to tell the first two apart.
RRCachePtr checkCache(const Context& ctx, const Query& q) {
  auto tracer = log::Tracer(ctx);
  if (netenv::IsConnectivityDomain(q.FQDN)) return nullptr;
  std::string type = TypeString(q.QType);
  auto got = GetRRCache(q.FQDN, q.QType);
  if (!got) {
    if (!errors::Is(got.error(), foundation::database::ErrNotFound())) {
      log::Warningf("resolver: getting RRCache {}{} from database failed: {}", q.FQDN, type,
                    got.error().Message());
    }
    return nullptr;
  }
  RRCachePtr rr = *got;
  std::string rid = rr->Resolver ? rr->Resolver->ID() : std::string();
  auto res = getActiveResolverByIDWithLocking(rid);
  if (!res) {
    log::Debugf("resolver: ignoring RRCache {}{} because source server \"{}\" has been removed",
                q.FQDN, type, rid);
    return nullptr;
  }
  // The record may have been cached for a query with looser demands, so its source is held to this
  // query's own.
  if (Error err = checkResolverCompliance(*res, q)) {
    log::Debugf("resolver: cached entry for {}{} does not comply to query parameters: {}", q.FQDN,
                type, err.Message());
    return nullptr;
  }
  if (shouldResetCache(q)) {
    Error err = ResetCachedRecord(q.FQDN, type);
    if (!err) {
      tracer.Tracef("resolver: cache for {}{} was reset", q.FQDN, type);
    } else if (errors::Is(err, foundation::database::ErrNotFound())) {
      tracer.Tracef("resolver: cache for {}{} was already reset (is empty)", q.FQDN, type);
    } else {
      log::Warningf("resolver: failed to reset cache for {}{}: {}", q.FQDN, type, err.Message());
    }
    return nullptr;
  }
  if (rr->Expired()) return rr->RCode == dnsmsg::RcodeSuccess ? rr : nullptr;
  int64_t left = rr->Expires - NowUnix();
  if (rr->ExpiresSoon()) {
    rr->RequestingNew = true;
    tracer.Tracef("resolver: cache for {} will expire in {}, refreshing async now", q.ID(),
                  seconds(left));
    // Does nothing if a refresh for this ID is running; the current record is returned either way.
    startRefresh(q);
  } else {
    tracer.Tracef("resolver: using cached RR (expires in {})", seconds(left));
  }
  return rr;
}

// Asks the resolvers in scope in order. The stale record may be null; it comes back with
// ErrOffline when offline, or without an error as a backup when the resolvers fail.
Resolved resolveAndCache(const Context& ctx, Query& q, RRCachePtr stale) {
  auto tracer = log::Tracer(ctx);
  auto sel = GetResolversInScope(ctx, q);
  if (sel.resolvers.empty()) return {nullptr, ErrNoCompliance()};
  const bool exempt = isTestOrConnectivityDomain(q);

  if (offline() && sel.primarySource != SourceEnv) {
    if (!exempt) return {stale, ErrOffline()};
    log::Debugf("resolver: allowing online status test domain {} to resolve even though offline",
                q.FQDN);
  }

  auto* m = module();
  RRCachePtr rr;
  Error err;
  bool done = false;
  // The first pass skips resolvers that failed recently, the second asks all of them. With A
  // marked failing and B timing out, the order is B, then A, then B again.
  for (int pass = 0; pass < 2 && !done; ++pass) {
    for (const auto& r : sel.resolvers) {
      if (m != nullptr && m->IsStopping()) return {nullptr, ErrShuttingDown()};
      if (!r->Conn) continue;  // a transport this build does not have
      if (pass == 0 && r->Conn->IsFailing()) {
        tracer.Tracef("resolver: skipping resolver {}, because it failed recently", r->String());
        continue;
      }
      tracer.Tracef("resolver: sending query for {} to {}", q.ID(), r->Info->ID());
      auto got = r->Conn->Query(ctx, q);
      // rr and err hold only the latest resolver's outcome, so a later failure replaces an earlier
      // negative answer.
      if (got) {
        rr = *got;
        err = {};
      } else {
        rr = nullptr;
        err = got.error();
      }
      if (err) {
        if (errors::Is(err, ErrNotFound())) {
          if (sel.tryAll) continue;
          return {nullptr, err};
        }
        // A block is final: no other resolver is asked and no backup is served.
        if (errors::Is(err, ErrBlocked())) return {nullptr, err};
        if (offline() && !exempt) return {stale, ErrOffline()};
        if (errors::Is(err, ErrContinue())) continue;
        if (errors::Is(err, ErrTimeout())) {
          r->Conn->ReportFailure();
          log::Debugf("resolver: query to {} timed out", r->Info->ID());
          continue;
        }
        // Cancellation and shutdown say nothing about the resolver, so no failure is reported
        // against it.
        if (errors::Is(err, cc::ErrCanceled()) || errors::Is(err, cc::ErrDeadlineExceeded()) ||
            errors::Is(err, ErrShuttingDown())) {
          return {nullptr, err};
        }
        r->Conn->ReportFailure();
        log::Debugf("resolver: query to {} failed: {}", r->Info->ID(), err.Message());
        continue;
      }
      // With tryAll only a success ends the search; otherwise the first answer does, a name error
      // included.
      if (rr && (rr->RCode == dnsmsg::RcodeSuccess || !sel.tryAll)) {
        r->Conn->ResetFailure();
        if (sel.primarySource == SourceConfig) resetFailingResolversNotification();
        done = true;
        break;
      }
    }
  }

  if (err) {
    err = errors::Wrapf(err, "all {} query-compliant resolvers failed, last error", sel.resolvers.size());
    bool selfCheckFailing = CompatSelfCheckIsFailing && CompatSelfCheckIsFailing();
    if (sel.primarySource == SourceConfig && netenv::Online() && selfCheckFailing) {
      notifyAboutFailingResolvers(err);
    } else {
      resetFailingResolversNotification();
    }
  } else if (!rr) {
    err = ErrNotFound();
  }

  if (stale) {
    stale->IsBackup = true;
    if (err) {
      log::Debugf("resolver: serving backup cache of {} because query failed: {}", q.ID(),
                  err.Message());
      return {stale, {}};
    }
    // Such a code, a server failure for instance, loses to the backup. Without a backup it is
    // returned but not cached. rr is set here, since a null one became ErrNotFound above.
    if (rr->RCode != dnsmsg::RcodeSuccess && rr->RCode != dnsmsg::RcodeNameError &&
        rr->RCode != dnsmsg::RcodeRefused) {
      return {stale, {}};
    }
  }
  if (err) return {nullptr, err};

  rr->Clean(60);
  if (!q.NoCaching && (rr->RCode == dnsmsg::RcodeSuccess || rr->RCode == dnsmsg::RcodeNameError ||
                       rr->RCode == dnsmsg::RcodeRefused)) {
    if (Error serr = rr->Save()) {
      log::Warningf("resolver: failed to cache RR for {}: {}", q.ID(), serr.Message());
    }
  }
  return {rr, {}};
}

Resolved Resolve(const Context& parent, Query* q) {
  if (q == nullptr || !check(*q)) return {nullptr, ErrInvalid()};
  auto [ctx, tracer] = log::AddTracer(parent);
  // Submits the trace on every return path.
  struct Submit {
    log::ContextTracer& t;
    ~Submit() { t.Submit(); }
  } submit{tracer};
  log::Tracer(ctx).Tracef("resolver: resolving {}{}", q->FQDN, TypeString(q->QType));

  if (Error err = checkCompliance(*q)) return {nullptr, err};
  // Skips the cache lookup and deduplication as well as the saving.
  if (q->NoCaching) return resolveAndCache(ctx, *q, nullptr);

  RRCachePtr stale = checkCache(ctx, *q);
  if (stale && !stale->Expired()) return {stale, {}};

  if (auto finish = deduplicateRequest(ctx, *q)) {
    auto res = resolveAndCache(ctx, *q, stale);
    // Must follow resolveAndCache, which saves the answer: the woken queries look for it in the
    // cache.
    finish();
    return res;
  }
  // The other query may have failed or got an answer that is not cached. This one then asks
  // upstream itself, without registering as in flight.
  stale = checkCache(ctx, *q);
  if (stale && !stale->Expired()) return {stale, {}};
  log::Debugf("resolver: waited for another {}{} query, but cache missed!", q->FQDN,
              TypeString(q->QType));
  return resolveAndCache(ctx, *q, stale);
}

netenv::DNSTestAnswer testConnectivity(const Context& ctx, std::string_view fqdn) {
  Query q;
  q.FQDN = std::string(fqdn);
  q.QType = dnsmsg::TypeA;
  q.NoCaching = true;
  if (!check(q)) return {{}, false, ErrInvalid()};
  auto res = resolveAndCache(ctx, q, nullptr);
  if (res.err) {
    // These errors still count as answered; a timeout, for example, does not.
    bool acceptable = errors::Is(res.err, ErrNotFound()) || errors::Is(res.err, ErrBlocked()) ||
                      errors::Is(res.err, ErrNoCompliance());
    return {{}, acceptable, res.err};
  }
  if (res.rr->RCode == dnsmsg::RcodeNameError) return {{}, true, ErrNotFound()};
  if (res.rr->RCode == dnsmsg::RcodeRefused) return {{}, true, errors::New("refused")};
  auto ips = res.rr->ExportAllARecords();
  if (ips.empty()) return {{}, true, ErrNotFound()};
  return {std::move(ips), true, {}};
}

namespace {
// Loaded once, on first use, and kept for the life of the process.
const psl_ctx_t* psl() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p != nullptr ? p : psl_builtin();
  }();
  return ctx;
}
}  // namespace

void InitPublicSuffixData(Query& q) {
  std::string name = q.FQDN;
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return;
  const char* sfx = psl_unregistrable_domain(psl(), name.c_str());
  std::string suffix = sfx != nullptr ? sfx : "";
  if (suffix.empty()) return;
  // Without the star rule, an unlisted last label does not pass as a public suffix.
  bool icann = psl_is_public_suffix2(psl(), suffix.c_str(), PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE) != 0;
  // The default rule yields a single label, so a suffix with a dot in it must come from a listed
  // rule.
  if (icann || suffix.find('.') != std::string::npos) q.ICANNSpace = true;
  if (suffix == "test" || suffix == "local" || suffix == "example" || suffix == "invalid" ||
      suffix == "localhost") {
    q.ICANNSpace = true;
  } else if (suffix == "onion") {
    q.ICANNSpace = false;
  }
  std::string s = suffix + ".";
  if (s.size() == q.FQDN.size()) {
    q.DomainRoot.clear();
  } else if (s.size() < q.FQDN.size()) {
    std::string_view rest(q.FQDN.data(), q.FQDN.size() - s.size() - 1);
    auto dot = rest.rfind('.');
    q.DomainRoot = dot == std::string_view::npos ? q.FQDN : q.FQDN.substr(dot + 1);
  }
}

namespace detail {
// Clears only the repeat counter; queries in flight and running refreshes stay.
void resetResolveStateForTesting() {
  auto& s = S();
  {
    std::lock_guard l(s.cacheResetLock);
    s.cacheResetID.clear();
    s.cacheResetSeenCnt = 0;
  }
}
size_t refreshesInFlightForTesting() {
  auto& s = S();
  std::lock_guard l(s.refreshLock);
  return s.refreshing.size();
}
}  // namespace detail

}  // namespace firewall::resolver
