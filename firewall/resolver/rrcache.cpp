// Answers, their lifetimes and their stored form.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "firewall/nameserver/nsutil/nsutil.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/resolver/internal.hpp"
#include "firewall/resolver/resolver.hpp"
#include "foundation/concurrency/adaptive_mutex.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/log/log.hpp"
#include "foundation/utils/duration.hpp"
#include "foundation/utils/quote.hpp"
#include "foundation/utils/rfc3339.hpp"

// Last: the ldns headers define words that the standard headers use.
#include <ldns/ldns.h>

namespace firewall::resolver {

namespace errors = foundation::errors;
namespace structs = foundation::structs;
namespace database = foundation::database;
namespace log = foundation::log;
namespace nsutil = firewall::nameserver::nsutil;

std::string TypeString(uint16_t t) {
  char* s = ldns_rr_type2str(static_cast<ldns_rr_type>(t));
  if (s == nullptr) return fmt::format("TYPE{}", t);
  std::string out(s);
  std::free(s);
  return out;
}

std::string RcodeString(int rcode) {
  ldns_lookup_table* lt = ldns_lookup_by_id(ldns_rcodes, rcode);
  if (lt != nullptr && lt->name != nullptr) return lt->name;
  return fmt::format("RCODE{}", rcode);
}

namespace {

// Keeps the DNS question types out of the database interface header.
database::Options cacheOptions() {
  database::Options o;
  o.Local = true;
  o.Internal = true;
  o.CacheSize = 256;
  o.DelayCachedWrites = "cache";
  return o;
}

}  // namespace

database::InterfacePtr recordDatabase() {
  static auto* db = new database::InterfacePtr(database::NewInterface(cacheOptions()));
  return *db;
}

database::InterfacePtr ipInfoDatabase() {
  static auto* db = new database::InterfacePtr(database::NewInterface(cacheOptions()));
  return *db;
}

// Parsed answers.

namespace {

// The answers of the stored name records, parsed, so that a cache hit
// neither reads the storage nor parses record texts: each stored record is
// parsed once (or not at all when it was saved here). Keyed like the stored
// records (domain and type mnemonic); every write and deletion of a name
// record goes through this file and replaces or drops the entry. An entry
// is used only while its stored record is kept (until storedUntil). At most
// maxParsedAnswers entries, the least recently used leave first.
class ParsedAnswers {
 public:
  struct Entry {
    std::shared_ptr<const RRCache> answer;  // ServedFromCache set
    int64_t storedUntil = 0;
  };

  std::optional<Entry> Get(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }

  // The version of key's slot, to be handed to PutIfUnchanged.
  uint64_t Version(const std::string& key) {
    std::lock_guard l(mu_);
    return versions_[slot(key)];
  }

  // Adds what was read from the storage, unless key was written or
  // deleted since version was taken (the read may be older than that).
  void PutIfUnchanged(const std::string& key, uint64_t version, Entry e) {
    Entry dropped;
    std::lock_guard l(mu_);
    if (versions_[slot(key)] != version) return;
    dropped = putLocked(key, std::move(e));
  }

  // Replaces key's entry after a write of its record.
  void Put(const std::string& key, Entry e) {
    Entry dropped;
    std::lock_guard l(mu_);
    ++versions_[slot(key)];
    dropped = putLocked(key, std::move(e));
  }

  // Drops key's entry after a write or deletion of its record.
  void Forget(const std::string& key) {
    Entry dropped;
    std::lock_guard l(mu_);
    ++versions_[slot(key)];
    auto it = index_.find(key);
    if (it == index_.end()) return;
    dropped = std::move(it->second->second);
    lru_.erase(it->second);
    index_.erase(it);
  }

  void Clear() {
    std::list<std::pair<std::string, Entry>> dropped;
    std::lock_guard l(mu_);
    for (auto& v : versions_) ++v;
    index_.clear();
    dropped.swap(lru_);
  }

  size_t Size() {
    std::lock_guard l(mu_);
    return index_.size();
  }

 private:
  static constexpr size_t kSlots = 256;
  static size_t slot(const std::string& key) { return std::hash<std::string>{}(key) % kSlots; }

  // Returns the entry it pushed out, to be freed after the lock.
  Entry putLocked(const std::string& key, Entry e) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      std::swap(it->second->second, e);
      lru_.splice(lru_.begin(), lru_, it->second);
      return e;
    }
    lru_.emplace_front(key, std::move(e));
    index_.emplace(key, lru_.begin());
    if (index_.size() <= maxParsedAnswers) return {};
    Entry out = std::move(lru_.back().second);
    index_.erase(lru_.back().first);
    lru_.pop_back();
    return out;
  }

  foundation::concurrency::AdaptiveMutex mu_;
  std::list<std::pair<std::string, Entry>> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, Entry>>::iterator> index_;
  std::array<uint64_t, kSlots> versions_{};
};

ParsedAnswers& parsedAnswers() {
  static auto* p = new ParsedAnswers();  // used by workers until the process ends
  return *p;
}

std::string answerKey(std::string_view domain, std::string_view qtype) {
  std::string key(domain);
  key += qtype;
  return key;
}

// The stored name records by key (domain and type mnemonic), with their
// answer's expiry and their age, so that the stored cache stays within its
// cap: past it, a record whose answer expired goes first (the earliest),
// else the oldest. Saves enter here as they happen; what an earlier run
// stored enters from one scan at the module's start.
class StoredAnswers {
 public:
  // Notes key as stored now; returns the keys to delete to keep cap.
  std::vector<std::string> Saved(const std::string& key, int64_t expires, size_t cap) {
    std::lock_guard l(mu_);
    if (auto it = items_.find(key); it != items_.end()) dropLocked(it);
    addLocked(key, expires, {NowUnix(), ++seq_});
    return trimLocked(cap);
  }

  // Notes a record found in the storage by the scan, unless it was saved
  // or deleted since the scan began (generation tells).
  void Found(const std::string& key, int64_t expires, int64_t modified, uint64_t generation) {
    std::lock_guard l(mu_);
    if (generation != generation_ || items_.contains(key) || touched_.contains(key)) return;
    addLocked(key, expires, {modified, ++seq_});
  }

  // Starts a scan: returns its generation.
  uint64_t BeginScan() {
    std::lock_guard l(mu_);
    touched_.clear();
    scanning_ = true;
    return generation_;
  }
  std::vector<std::string> EndScan(size_t cap) {
    std::lock_guard l(mu_);
    touched_.clear();
    scanning_ = false;
    return trimLocked(cap);
  }

  void Removed(const std::string& key) {
    std::lock_guard l(mu_);
    if (scanning_) touched_.insert(key);
    if (auto it = items_.find(key); it != items_.end()) dropLocked(it);
  }

  void Clear() {
    std::lock_guard l(mu_);
    ++generation_;
    items_.clear();
    byAge_.clear();
    byExpiry_.clear();
    touched_.clear();
  }

  size_t Size() {
    std::lock_guard l(mu_);
    return items_.size();
  }

 private:
  using Age = std::pair<int64_t, uint64_t>;  // modified, then order of entry
  using Expiry = std::pair<int64_t, uint64_t>;  // expiry, then order of entry
  using ByAge = std::map<Age, const std::string*>;
  using ByExpiry = std::map<Expiry, const std::string*>;
  struct Item {
    ByAge::iterator age;
    ByExpiry::iterator expiry;
  };

  // Saves come in age order, so the age index grows at its end; both
  // indexes are left by iterator. Only the expiry index is searched: this
  // runs under the lock that every save takes.
  void addLocked(const std::string& key, int64_t expires, Age age) {
    if (scanning_) touched_.insert(key);
    auto [it, _] = items_.emplace(key, Item{});
    it->second.age = byAge_.emplace_hint(byAge_.end(), age, &it->first);
    it->second.expiry = byExpiry_.emplace(Expiry{expires, age.second}, &it->first).first;
  }

  void dropLocked(std::unordered_map<std::string, Item>::iterator it) {
    byAge_.erase(it->second.age);
    byExpiry_.erase(it->second.expiry);
    items_.erase(it);
  }

  std::vector<std::string> trimLocked(size_t cap) {
    const int64_t now = NowUnix();
    // The database itself removed those whose overtime is over.
    while (!byExpiry_.empty() && byExpiry_.begin()->first.first <= now - databaseOvertime) {
      dropLocked(items_.find(*byExpiry_.begin()->second));
    }
    std::vector<std::string> out;
    while (items_.size() > cap) {
      // The answer that expired first, else the oldest record.
      std::string key = !byExpiry_.empty() && byExpiry_.begin()->first.first <= now
                            ? *byExpiry_.begin()->second
                            : *byAge_.begin()->second;
      dropLocked(items_.find(key));
      out.push_back(std::move(key));
    }
    return out;
  }

  foundation::concurrency::AdaptiveMutex mu_;
  std::unordered_map<std::string, Item> items_;
  // Keys of items_, oldest first and by expiry (then entry order).
  ByAge byAge_;
  ByExpiry byExpiry_;
  std::unordered_set<std::string> touched_;  // saved or deleted during a scan
  bool scanning_ = false;
  uint64_t seq_ = 0;
  uint64_t generation_ = 0;  // raised when the cache is cleared
};

StoredAnswers& storedAnswers() {
  static auto* s = new StoredAnswers();  // used by workers until the process ends
  return *s;
}

std::atomic<size_t>& storedAnswersCapSetting() {
  static std::atomic<size_t> cap{defaultMaxStoredAnswers};
  return cap;
}

Error deleteByKey(const std::string& key) {
  Error err = recordDatabase()->Delete(std::string(nameRecordsKeyPrefix) + key);
  parsedAnswers().Forget(key);
  storedAnswers().Removed(key);
  return err;
}

void deleteOverCap(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    Error err = deleteByKey(key);
    if (err && !errors::Is(err, database::ErrNotFound())) {
      log::Warningf("resolver: failed to remove cached record {} over the cache's size: {}", key,
                    err.Message());
    }
  }
}

}  // namespace

size_t parsedAnswersForTesting() { return parsedAnswers().Size(); }
void forgetParsedAnswers() { parsedAnswers().Clear(); }

size_t maxStoredAnswers() { return storedAnswersCapSetting().load(); }
void setMaxStoredAnswers(size_t n) { storedAnswersCapSetting().store(n); }
size_t storedAnswersCountForTesting() { return storedAnswers().Size(); }

Error putNameRecord(const std::shared_ptr<NameRecord>& n) {
  const std::string key = answerKey(n->Domain, n->Question);
  Error err = recordDatabase()->Put(n);
  parsedAnswers().Forget(key);
  if (!err) deleteOverCap(storedAnswers().Saved(key, n->Expires, maxStoredAnswers()));
  return err;
}

Error deleteNameRecord(std::string_view domain, std::string_view qtype) {
  return deleteByKey(answerKey(domain, qtype));
}

Error countStoredAnswers(const Context& ctx) {
  auto& stored = storedAnswers();
  stored.Clear();  // of an earlier database
  const uint64_t generation = stored.BeginScan();
  auto q = std::make_shared<foundation::database::query::Query>(
      foundation::database::query::New(std::string(nameRecordsKeyPrefix)));
  Error err = q->Check();
  if (!err) {
    auto it = recordDatabase()->Query(q);
    if (!it) {
      err = it.error();
    } else {
      const std::string prefix(nameRecordsKeyPrefix.substr(nameRecordsKeyPrefix.find(':') + 1));
      while (auto r = (*it)->Next.Receive(ctx)) {
        const auto& rec = *r.item;
        std::string key = rec->DatabaseKey();
        if (!key.starts_with(prefix)) continue;
        key.erase(0, prefix.size());
        rec->Lock();
        auto m = rec->GetMeta();
        int64_t storedUntil = m ? m->Expires : 0;
        int64_t modified = m ? m->Modified : 0;
        rec->Unlock();
        // Kept the overtime past its answer's expiry (none: never expires).
        int64_t expires = storedUntil > 0 ? storedUntil - databaseOvertime
                                          : std::numeric_limits<int64_t>::max();
        stored.Found(key, expires, modified, generation);
      }
      if (ctx.Err()) {
        (*it)->Cancel();
        err = ctx.Err();
      } else {
        err = (*it)->Err();
      }
    }
  }
  deleteOverCap(stored.EndScan(maxStoredAnswers()));
  return err;
}

// RRCache.

std::string RRCache::ID() const { return Domain + TypeString(Question); }

bool RRCache::Expired() const { return NowUnix() >= Expires; }

bool RRCache::ExpiresSoon() const { return NowUnix() + refreshTTL >= Expires; }

void RRCache::Clean(uint32_t minExpires) {
  uint32_t lowest = std::numeric_limits<uint32_t>::max();
  for (auto* section : {&Answer, &Ns, &Extra}) {
    for (auto& rr : *section) {
      lowest = std::min(lowest, rr.TTL());
      rr.SetTTL(17);
    }
  }
  int64_t lifetime = lowest < minExpires ? minExpires : std::min<uint32_t>(lowest, maxTTL);
  if (RCode != 0) {
    lifetime = 10;
  } else if (netenv::IsConnectivityDomain(Domain)) {
    lifetime = 3;
  } else if (Answer.empty()) {
    lifetime = 60;
  } else if (!netenv::Online()) {
    lifetime = 60;
  }
  Expires = NowUnix() + lifetime;
}

std::vector<netutils::IP> RRCache::ExportAllARecords() const {
  std::vector<netutils::IP> out;
  for (const auto& rr : Answer) {
    if (rr.Class() != dnsmsg::ClassINET || rr.RDataCount() == 0) continue;
    if (rr.Type() == dnsmsg::TypeA || rr.Type() == dnsmsg::TypeAAAA) {
      if (auto ip = netutils::IP::FromBytes(rr.RData(0))) out.push_back(*ip);
    }
  }
  return out;
}

namespace {
std::vector<std::string> toTexts(const std::vector<dnsmsg::RR>& rrs) {
  std::vector<std::string> out;
  for (const auto& rr : rrs) {
    if (rr.Type() == 10 || rr.Type() == dnsmsg::TypeOPT) continue;
    out.push_back(rr.String());
  }
  return out;
}
}  // namespace

std::shared_ptr<NameRecord> RRCache::ToNameRecord() const {
  auto n = std::make_shared<NameRecord>();
  n->Domain = Domain;
  n->Question = TypeString(Question);
  n->RCode = RCode;
  n->Answer = toTexts(Answer);
  n->Ns = toTexts(Ns);
  n->Extra = toTexts(Extra);
  n->Expires = Expires;
  n->Resolver = Resolver;
  return n;
}

bool RRCache::Cacheable() const {
  if (Truncated) return false;
  return RCode == dnsmsg::RcodeSuccess || RCode == dnsmsg::RcodeNameError ||
         RCode == dnsmsg::RcodeRefused;
}

Error RRCache::Save() const {
  if (!Cacheable()) return {};
  auto n = ToNameRecord();
  if (Error err = n->Save()) return err;
  // What a read of the stored record gives, without reading it.
  auto a = std::make_shared<RRCache>();
  a->Domain = Domain;
  a->Question = Question;
  a->RCode = RCode;
  a->Expires = Expires;
  a->Resolver = Resolver;
  a->ServedFromCache = true;
  a->Modified = NowUnix();
  for (auto [from, to] : {std::pair{&Answer, &a->Answer}, std::pair{&Ns, &a->Ns}, std::pair{&Extra, &a->Extra}}) {
    for (const auto& rr : *from) {
      if (rr.Type() != 10 && rr.Type() != dnsmsg::TypeOPT) to->push_back(rr);
    }
  }
  parsedAnswers().Put(answerKey(n->Domain, n->Question), {std::move(a), Expires + databaseOvertime});
  return {};
}

std::string RRCache::Flags() const {
  std::string f;
  if (ServedFromCache) f += 'C';
  if (RequestingNew) f += 'R';
  if (IsBackup) f += 'B';
  if (Filtered) f += 'F';
  return f.empty() ? "" : fmt::format(" [{}]", f);
}

RRCachePtr RRCache::ShallowCopy() const { return std::make_shared<RRCache>(*this); }

void RRCache::ReplaceAnswerNames(std::string_view fqdn) {
  auto domain = dnsmsg::Name::Parse(Domain);
  auto name = dnsmsg::Name::Parse(fqdn);
  if (!domain || !name) return;
  for (auto& rr : Answer) {
    if (!(rr.Owner() == *domain)) continue;
    ldns_rdf* owner = nullptr;
    std::string text = name->String();
    if (ldns_str2rdf_dname(&owner, text.c_str()) != LDNS_STATUS_OK) continue;
    ldns_rdf* old = ldns_rr_owner(rr.Raw());
    ldns_rr_set_owner(rr.Raw(), owner);
    ldns_rdf_deep_free(old);
  }
}

dnsmsg::Message RRCache::ReplyWithDNS(const Context&, const dnsmsg::Message& request) const {
  dnsmsg::Message reply = dnsmsg::Message::ReplyTo(request);
  reply.SetRcode(static_cast<uint8_t>(RCode));
  for (const auto& rr : Answer) (void)reply.Append(dnsmsg::Section::Answer, rr);
  for (const auto& rr : Ns) (void)reply.Append(dnsmsg::Section::Authority, rr);
  for (const auto& rr : Extra) (void)reply.Append(dnsmsg::Section::Additional, rr);
  return reply;
}

std::vector<dnsmsg::RR> RRCache::GetExtraRRs(const Context& ctx, const dnsmsg::Message&) const {
  std::vector<std::string> lines;
  std::string name = Resolver ? Resolver->DescriptiveName() : "";
  lines.push_back((ServedFromCache ? "served from cache, resolved by " : "freshly resolved by ") + name);
  int64_t now = NowUnix();
  if (Expires == 0) {
    lines.push_back("record does not expire");
  } else if (now >= Expires) {
    lines.push_back(fmt::format("record expired since {}",
                                foundation::utils::FormatDuration(std::chrono::seconds(now - Expires))));
  } else {
    lines.push_back(fmt::format("record valid for {}",
                                foundation::utils::FormatDuration(std::chrono::seconds(Expires - now))));
  }
  if (RequestingNew) lines.push_back("async request to refresh the cache has been started");
  if (IsBackup) lines.push_back("this record is served because a fresh request was unsuccessful");
  if (Filtered) {
    lines.push_back(FilteredEntries.size() < 2
                        ? fmt::format("{} RR has been filtered:", FilteredEntries.size())
                        : fmt::format("{} RRs have been filtered:", FilteredEntries.size()));
    for (const auto& e : FilteredEntries) lines.push_back(e);
  }
  std::vector<dnsmsg::RR> out;
  auto tracer = log::Tracer(ctx);
  for (const auto& l : lines) {
    auto rr = nsutil::MakeMessageRecord(log::InfoLevel, l);
    if (!rr) {
      tracer.Warningf("resolver: failed to add informational record to reply: {}", rr.error().Message());
      continue;
    }
    out.push_back(std::move(*rr));
  }
  return out;
}

DNSRequestContext RRCache::ToDNSRequestContext() const {
  using std::chrono::system_clock;
  return DNSRequestContext{
      .Domain = Domain,
      .Question = TypeString(Question),
      .RCode = RcodeString(RCode),
      .ServedFromCache = ServedFromCache,
      .RequestingNew = RequestingNew,
      .IsBackup = IsBackup,
      .Filtered = Filtered,
      .Modified = foundation::utils::FormatRFC3339(system_clock::time_point(std::chrono::seconds(Modified))),
      .Expires = foundation::utils::FormatRFC3339(system_clock::time_point(std::chrono::seconds(Expires))),
  };
}

structs::StructType<RRCache> RRCache::Describe() {
  using structs::Field;
  return structs::Struct<RRCache>(
      "resolver.RRCache", Field("Domain", &RRCache::Domain), Field("Question", &RRCache::Question),
      Field("RCode", &RRCache::RCode), Field("Expires", &RRCache::Expires),
      Field("ServedFromCache", &RRCache::ServedFromCache),
      Field("RequestingNew", &RRCache::RequestingNew), Field("IsBackup", &RRCache::IsBackup),
      Field("Filtered", &RRCache::Filtered), Field("FilteredEntries", &RRCache::FilteredEntries),
      Field("Modified", &RRCache::Modified));
}

structs::StructType<DNSRequestContext> DNSRequestContext::Describe() {
  using structs::Field;
  return structs::Struct<DNSRequestContext>(
      "resolver.DNSRequestContext", Field("Domain", &DNSRequestContext::Domain),
      Field("Question", &DNSRequestContext::Question), Field("RCode", &DNSRequestContext::RCode),
      Field("ServedFromCache", &DNSRequestContext::ServedFromCache),
      Field("RequestingNew", &DNSRequestContext::RequestingNew),
      Field("IsBackup", &DNSRequestContext::IsBackup),
      Field("Filtered", &DNSRequestContext::Filtered),
      Field("Modified", &DNSRequestContext::Modified),
      Field("Expires", &DNSRequestContext::Expires));
}

// NameRecord.

structs::StructType<NameRecord> NameRecord::Describe() {
  using structs::Field;
  return structs::Struct<NameRecord>(
      "resolver.NameRecord", Field("Domain", &NameRecord::Domain),
      Field("Question", &NameRecord::Question), Field("RCode", &NameRecord::RCode).Kind(structs::Kind::kInt),
      Field("Answer", &NameRecord::Answer), Field("Ns", &NameRecord::Ns),
      Field("Extra", &NameRecord::Extra), Field("Expires", &NameRecord::Expires),
      Field("Resolver", &NameRecord::Resolver));
}

Error NameRecord::Save() {
  if (Domain.empty() || Question.empty()) {
    return errors::New("could not save NameRecord, missing Domain and/or Question");
  }
  Lock();
  Error err = SetKey(std::string(nameRecordsKeyPrefix) + Domain + Question);
  if (!err) {
    CreateMeta();
    GetMeta()->SetAbsoluteExpiry(Expires + databaseOvertime);
  }
  Unlock();
  if (err) return err;
  return putNameRecord(shared_from_this());
}

Result<std::shared_ptr<NameRecord>> GetNameRecord(std::string_view domain, std::string_view qtype) {
  std::string key = std::string(nameRecordsKeyPrefix) + std::string(domain) + std::string(qtype);
  auto r = recordDatabase()->Get(key);
  if (!r) return errors::Unexpected(r.error());
  std::shared_ptr<NameRecord> n;
  if (auto typed = std::dynamic_pointer_cast<NameRecord>(*r)) {
    n = std::move(typed);
  } else if ((*r)->IsWrapped()) {
    n = std::make_shared<NameRecord>();
    if (Error err = foundation::database::record::Unwrap(**r, *n)) return errors::Unexpected(err);
  } else {
    return errors::Unexpected(
        errors::Errorf("record not of type *NameRecord, but {}", (*r)->TypeName()));
  }
  if (!n->Resolver || n->Resolver->Type.empty()) {
    return errors::Unexpected(errors::New("record is invalid (outdated format)"));
  }
  return n;
}

namespace {
void parseInto(const std::vector<std::string>& texts, std::vector<dnsmsg::RR>& out) {
  for (const auto& t : texts) {
    auto rr = dnsmsg::RR::Parse(t);
    if (!rr) {
      log::Warningf("resolver: failed to parse cached record {}: {}", foundation::utils::Quote(t),
                    rr.error().Message());
      continue;
    }
    out.push_back(std::move(*rr));
  }
}
}  // namespace

Result<RRCachePtr> GetRRCache(std::string_view domain, uint16_t qtype) {
  if (auto u = unsolicitedMDNSAnswer(domain, qtype)) return u;
  const std::string type = TypeString(qtype);
  const std::string key = answerKey(domain, type);
  auto& parsed = parsedAnswers();
  if (auto e = parsed.Get(key); e && NowUnix() < e->storedUntil) {
    return std::make_shared<RRCache>(*e->answer);
  }
  const uint64_t version = parsed.Version(key);
  auto n = GetNameRecord(domain, type);
  if (!n) return errors::Unexpected(n.error());
  auto rr = std::make_shared<RRCache>();
  rr->Domain = std::string(domain);
  rr->Question = qtype;
  int64_t storedUntil = std::numeric_limits<int64_t>::max();
  (*n)->Lock();
  rr->RCode = static_cast<int>((*n)->RCode);
  rr->Expires = (*n)->Expires;
  rr->Resolver = (*n)->Resolver;
  rr->ServedFromCache = true;
  if (auto m = (*n)->GetMeta()) {
    rr->Modified = m->Modified;
    if (m->Expires > 0) storedUntil = m->Expires;
  }
  parseInto((*n)->Answer, rr->Answer);
  parseInto((*n)->Ns, rr->Ns);
  parseInto((*n)->Extra, rr->Extra);
  (*n)->Unlock();
  parsed.PutIfUnchanged(key, version, {std::make_shared<RRCache>(*rr), storedUntil});
  return rr;
}

namespace {
void clearCaches() {
  auto db = recordDatabase();
  db->FlushCache();
  db->ClearCache();
}
}  // namespace

Error ResetCachedRecord(std::string_view domain, std::string_view qtype) {
  clearCaches();
  return deleteNameRecord(domain, qtype);
}

Result<std::string> clearNameCache(const Context& ctx) {
  clearCaches();
  auto q = std::make_shared<foundation::database::query::Query>(
      foundation::database::query::New("cache:intel/nameRecord/"));
  if (Error err = q->Check()) return errors::Unexpected(err);
  auto [n, err] = recordDatabase()->Purge(ctx, q);
  // The purge leaves the read cache alone, and a look-up during it may have
  // cached a record the purge then removed.
  recordDatabase()->ClearCache();
  parsedAnswers().Clear();
  storedAnswers().Clear();
  forgetUnsolicitedMDNSAnswers();
  if (err) return errors::Unexpected(err);
  log::Debugf("resolver: cleared {} entries from dns cache", n);
  return fmt::format("cleared {} dns cache entries", n);
}

}  // namespace firewall::resolver
