// Hub records: what the local node knows about the hubs of a privacy-network
// map, kept in the "cache" database.
//
// A Hub holds the hub's identity key, its last accepted Announcement and
// Status (both signed by the hub, see msg.hpp), the validity flags set while
// applying them and the Measurements of the link to it. Measurements are one
// shared object per hub ID, in every map.
//
// Concurrency: a hub's record lock (Lock/Unlock) guards its fields. The
// announcement and status a hub points to are never changed once published:
// whoever changes one (a new message, AddLane, RemoveLane, a raised
// timestamp) makes a new object and swaps the pointer under the hub lock, so
// what GetInfo and GetStatus returned stays valid and unchanged for its
// reader. Lock order: hub, then the measurements registry, then a
// Measurements object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/signet.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"

namespace firewall::profile::endpoints {
class Endpoints;
}

namespace privnet::hub {

using foundation::Error;
using foundation::Result;
using IP = firewall::network::netutils::IP;
using Clock = std::chrono::system_clock;

// Scope of a map: decides which addresses an announcement may carry.
enum Scope : uint8_t {
  ScopeInvalid = 0,
  ScopeLocal = 1,
  ScopePublic = 2,
  ScopeTest = 255,
};

// Kind of a signed hub message.
using MsgType = std::string;
inline constexpr std::string_view MsgTypeAnnouncement = "announcement";
inline constexpr std::string_view MsgTypeStatus = "status";

// A date-time with nanoseconds, written as RFC 3339 in UTC; the zero value
// is 0001-01-01T00:00:00Z.
struct Time {
  std::chrono::sys_seconds sec{std::chrono::seconds(-62135596800)};
  int32_t nanos = 0;

  static Time Now();
  static Time FromTimePoint(Clock::time_point t);
  bool IsZero() const { return sec == Time{}.sec && nanos == 0; }
  int64_t Unix() const { return sec.time_since_epoch().count(); }
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view s);
  static auto Describe() { return foundation::structs::Text<Time>("time.Time"); }
  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

// A published exchange key.
struct Key {
  std::string Scheme;
  std::vector<uint8_t> Key;
  int64_t Expires = 0;  // Unix seconds
  static foundation::structs::StructType<hub::Key> Describe();
};

// A link to a peer hub.
struct Lane {
  std::string ID;
  int64_t Capacity = 0;  // bits per second
  int64_t Latency = 0;   // nanoseconds
  std::string String() const;
  static foundation::structs::StructType<Lane> Describe();
};

// Lanes equal: both present and ID, Capacity and Latency equal.
bool Equal(const Lane* a, const Lane* b);
// Same length and pairwise Equal in order.
bool LanesEqual(const std::vector<std::shared_ptr<Lane>>& a,
                const std::vector<std::shared_ptr<Lane>>& b);

// Parsed entry or exit policy of an announcement; filled by the format check.
using PolicyList = firewall::profile::endpoints::Endpoints;

// A hub's signed self-description.
struct Announcement {
  std::string ID;
  int64_t Timestamp = 0;
  std::string Name;
  std::string Group;
  std::string ContactAddress;
  std::string ContactService;
  std::vector<std::string> Hosters;
  std::string Datacenter;
  IP IPv4;
  IP IPv6;
  std::vector<std::string> Transports;
  std::vector<std::string> Entry;
  std::vector<std::string> Exit;

  std::shared_ptr<const PolicyList> entryPolicy;
  std::shared_ptr<const PolicyList> exitPolicy;

  std::shared_ptr<const PolicyList> EntryPolicy() const { return entryPolicy; }
  std::shared_ptr<const PolicyList> ExitPolicy() const { return exitPolicy; }
  Result<std::shared_ptr<Announcement>> Copy() const;
  static foundation::structs::StructType<Announcement> Describe();
};

// False when either is absent; else the fields compare equal (IP equality).
bool Equal(const Announcement* a, const Announcement* b);

// A hub's signed, frequently changing state.
struct Status {
  int64_t Timestamp = 0;
  std::string Version;
  std::map<std::string, std::shared_ptr<Key>> Keys;
  std::vector<std::shared_ptr<Lane>> Lanes;
  int64_t Load = 0;

  Result<std::shared_ptr<Status>> Copy() const;
  static foundation::structs::StructType<Status> Describe();
};

inline constexpr float MaxCalculatedCost = 1000000;

// The stored values of Measurements.
struct MeasurementValues {
  int64_t Latency = 0;  // nanoseconds
  Time LatencyMeasuredAt;
  int64_t Capacity = 0;
  Time CapacityMeasuredAt;
  float CalculatedCost = 0;
  float GeoProximity = 0;
  static foundation::structs::StructType<MeasurementValues> Describe();
};

// Measurements of the link to a hub; one shared instance per hub ID.
class Measurements {
 public:
  Measurements() = default;
  explicit Measurements(const MeasurementValues& v) : v_(v) {}

  void SetLatency(std::chrono::nanoseconds latency);
  void SetCapacity(int64_t bitsPerSecond);
  void SetCalculatedCost(float cost);
  void SetGeoProximity(float score);

  std::pair<std::chrono::nanoseconds, Time> GetLatency();
  std::pair<int64_t, Time> GetCapacity();
  // MaxCalculatedCost on no measurements.
  static float GetCalculatedCost(Measurements* m);
  float GetCalculatedCost() { return GetCalculatedCost(this); }
  // 0 on no measurements.
  static float GetGeoProximity(Measurements* m);
  float GetGeoProximity() { return GetGeoProximity(this); }

  bool Valid();
  bool Expired(std::chrono::nanoseconds ttl);
  bool IsPersisted() const { return persisted_.load() == 1; }
  // A new, unshared instance with the same values; reports persisted.
  std::shared_ptr<Measurements> Copy();
  MeasurementValues Values();

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // Marks a just loaded or created instance as stored.
  void check();

 private:
  std::mutex mu_;
  MeasurementValues v_;
  // -1: no flag yet; 0: changed since stored; 1: stored.
  std::atomic<int> persisted_{-1};
};

std::shared_ptr<Measurements> NewMeasurements();
// The shared instance of a hub ID; loaded, if given, is registered when the
// ID has none yet and dropped otherwise.
std::shared_ptr<Measurements> getSharedMeasurements(const std::string& hubID,
                                                    std::shared_ptr<Measurements> loaded);

inline constexpr std::chrono::nanoseconds obsoleteValidAfter = std::chrono::hours(24 * 30);
inline constexpr std::chrono::nanoseconds obsoleteInvalidAfter = std::chrono::hours(24 * 7);

// A hub record.
class Hub final : public foundation::database::record::Typed<Hub>,
                  public std::enable_shared_from_this<Hub> {
 public:
  // BasicLockable over the record lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  std::string ID;
  std::shared_ptr<crypto::Signet> PublicKey;
  std::string Map;
  // Never changed once set: replaced whole (see above).
  std::shared_ptr<Announcement> Info;
  std::shared_ptr<hub::Status> Status;
  std::shared_ptr<hub::Measurements> Measurements;
  bool measurementsInitialized = false;
  Time FirstSeen;
  bool VerifiedIPs = false;
  bool InvalidInfo = false;
  bool InvalidStatus = false;

  std::shared_ptr<const Announcement> GetInfo();
  std::shared_ptr<const hub::Status> GetStatus();
  bool Verified();
  std::shared_ptr<hub::Measurements> GetMeasurements();
  std::shared_ptr<hub::Measurements> GetMeasurementsWithLockedHub();

  std::string Name();
  std::string String();
  std::string StringWithoutLocking() const;
  bool Obsolete();
  bool ObsoleteAt(Clock::time_point now);

  std::shared_ptr<crypto::Signet> SelectSignet();
  // Trust store of the published exchange keys.
  Result<std::shared_ptr<crypto::Signet>> GetSignet(std::string_view id, bool recipient);

  Error AddLane(const Lane& lane);
  Error RemoveLane(std::string_view peerID);
  std::shared_ptr<const Lane> GetLaneTo(std::string_view peerID);

  // Stores the record (keyed by map and ID when it has no key yet). The hub
  // must be owned by a shared_ptr and its lock not held.
  Error Save();

  // Serialization takes the current measurements into the stored form.
  Result<std::vector<uint8_t>> Marshal(foundation::formats::dsd::Format format) override;

  static foundation::structs::StructType<Hub> Describe();

  // Stored form of Measurements; refreshed when the record is written.
  MeasurementValues storedMeasurements_;
  bool hasStoredMeasurements_ = false;
};

// The display name: the hub's name (at most 16 bytes) and short ID.
std::string getName(const std::string& id, const Announcement* info);

// Database keys.
std::string MakeHubDBKey(std::string_view mapName, std::string_view hubID);
std::string MakeHubMsgDBKey(std::string_view mapName, std::string_view msgType,
                            std::string_view hubID);

// A raw signed message as received or issued.
class HubMsg final : public foundation::database::record::Typed<HubMsg> {
 public:
  std::string ID;
  std::string Map;
  std::string Type;
  std::vector<uint8_t> Data;
  int64_t Received = 0;
  static foundation::structs::StructType<HubMsg> Describe();
};

// Sentinel errors.
const Error& ErrMissingInfo();               // "hub is missing Announcement"
const Error& ErrMissingTransports();         // "hub announcement is missing transports"
const Error& ErrMissingIPs();                // "hub announcement is missing IPs"
const Error& ErrTemporaryValidationError();  // "temporary validation error"
const Error& ErrOldData();                   // ""

// Store operations. The client is local and internal.
Result<std::shared_ptr<Hub>> GetHub(std::string_view mapName, std::string_view hubID);
Result<std::shared_ptr<Hub>> GetHubByKey(std::string_view key);
Result<std::shared_ptr<Hub>> EnsureHub(const foundation::database::RecordPtr& r);
// The format checks GetHubByKey applies, for records taken from the store in
// other ways (its hooks, its queries): an announcement and a status within
// the limits of received messages. An announcement whose policies are not
// parsed yet is replaced by a checked copy that has them, so that one
// already shared is never changed. REQUIRES: the hub's lock.
Error CheckHubFormat(Hub& h);
Error RemoveHubAndMsgs(std::string_view mapName, std::string_view hubID);
Error SaveHubMsg(std::string_view hubID, std::string_view mapName, std::string_view msgType,
                 std::vector<uint8_t> data);

// Lookup hook of the map: a hub of that map and ID, or null.
using NavigatorLookup = std::function<std::shared_ptr<Hub>(std::string_view mapName,
                                                           std::string_view hubID)>;
void SetNavigatorLookup(NavigatorLookup fn);

// The clock of this component; tests replace it (nullptr restores it).
using NowFunc = Clock::time_point (*)();
void SetNowForTesting(NowFunc now);
Clock::time_point Now();

}  // namespace privnet::hub
