// Test support: small maps built from hub records made in memory, and a
// location source that answers from a table.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "privnet/hub/hub.hpp"
#include "privnet/navigator/map.hpp"

namespace privnet::navigator::testmap {

namespace geoip = firewall::intel::geoip;
using IP = firewall::network::netutils::IP;

inline IP ParseIP(std::string_view s) {
  auto ip = IP::Parse(s);
  EXPECT_TRUE(ip.has_value()) << s;
  return ip.value_or(IP{});
}

inline geoip::Location Loc(std::string country, double lat, double lon, uint64_t asn = 0) {
  geoip::Location l;
  l.Country.ISOCode = std::move(country);
  l.Coordinates.Latitude = lat;
  l.Coordinates.Longitude = lon;
  l.Coordinates.AccuracyRadius = 10;
  l.AutonomousSystemNumber = asn;
  return l;
}

// Locations by address text; the internet location is settable.
class StubLocations : public LocationSource {
 public:
  std::shared_ptr<geoip::Location> Locate(const Context&, firewall::intel::Entity& e) override {
    std::lock_guard l(mu_);
    auto it = byIP.find(e.IP.String());
    if (it == byIP.end()) {
      if (!locateAll) return nullptr;
      return std::make_shared<geoip::Location>();
    }
    e.Country = it->second.Country.ISOCode;
    e.ASN = it->second.AutonomousSystemNumber;
    e.Coordinates = it->second.Coordinates;
    return std::make_shared<geoip::Location>(it->second);
  }
  std::shared_ptr<geoip::Location> InternetLocation() override {
    std::lock_guard l(mu_);
    return internet;
  }
  float Proximity(const geoip::Location& from, const geoip::Location& to) override {
    return from.EstimateNetworkProximity(to);
  }

  std::mutex mu_;
  std::map<std::string, geoip::Location> byIP;
  // Unknown addresses get an empty location instead of none.
  bool locateAll = true;
  std::shared_ptr<geoip::Location> internet;
};

// What a test hub announces.
struct HubSetup {
  std::string v4;  // empty: none
  std::string v6;
  int64_t load = 0;
  std::string version = "1.0.0";
  bool activeKey = true;
  bool requiredInfo = true;
  int64_t firstSeen = 1000;  // Unix seconds
};

inline hub::Time UnixTime(int64_t s) {
  hub::Time t;
  t.sec = std::chrono::sys_seconds(std::chrono::seconds(s));
  return t;
}

// Builds hub records and feeds them to a map.
class Builder {
 public:
  explicit Builder(std::string mapName = "test") : mapName_(std::move(mapName)) {}

  std::shared_ptr<hub::Hub> Hub(const std::string& id, const HubSetup& setup = {}) {
    auto h = std::make_shared<hub::Hub>();
    h->ID = id;
    h->Map = mapName_;
    h->FirstSeen = UnixTime(setup.firstSeen);
    auto info = std::make_shared<hub::Announcement>();
    info->ID = id;
    info->Name = "name-" + id;
    if (setup.requiredInfo) {
      info->Group = "group";
      info->ContactAddress = "ops@example.com";
      info->ContactService = "email";
      info->Hosters = {"hoster"};
      info->Datacenter = "dc1";
    }
    if (!setup.v4.empty()) info->IPv4 = ParseIP(setup.v4);
    if (!setup.v6.empty()) info->IPv6 = ParseIP(setup.v6);
    info->Transports = {"tcp:17"};
    h->Info = info;
    auto st = std::make_shared<hub::Status>();
    st->Timestamp = setup.firstSeen;
    st->Version = setup.version;
    st->Load = setup.load;
    if (setup.activeKey) {
      auto k = std::make_shared<hub::Key>();
      k->Scheme = "ecdh";
      k->Expires = std::chrono::duration_cast<std::chrono::seconds>(
                       hub::Now().time_since_epoch())
                       .count() +
                   3600;
      st->Keys["key1"] = k;
    }
    h->Status = st;
    hubs_[id] = h;
    return h;
  }

  // Announces a lane from a to b (one direction).
  void Announce(const std::string& a, const std::string& b, int64_t latencyMs = 10,
                int64_t capacity = 100000000) {
    auto h = hubs_.at(a);
    std::lock_guard g(*h);
    auto st = std::make_shared<hub::Status>(*h->Status);
    auto l = std::make_shared<hub::Lane>();
    l->ID = b;
    l->Latency = latencyMs * 1000000;
    l->Capacity = capacity;
    st->Lanes.push_back(l);
    h->Status = st;
  }
  // a stops announcing its lane to b; the record changes, the map is not told.
  void Withdraw(const std::string& a, const std::string& b) {
    auto h = hubs_.at(a);
    std::lock_guard g(*h);
    auto st = std::make_shared<hub::Status>(*h->Status);
    std::erase_if(st->Lanes, [&](const auto& l) { return l->ID == b; });
    h->Status = st;
  }
  // Announces a lane in both directions.
  void Link(const std::string& a, const std::string& b, int64_t latencyMs = 10,
            int64_t capacity = 100000000) {
    Announce(a, b, latencyMs, capacity);
    Announce(b, a, latencyMs, capacity);
  }

  // A map with every hub made so far; lanes are complete after the second
  // pass. The home hub is set when given.
  MapPtr Build(std::shared_ptr<LocationSource> locations = nullptr, const std::string& home = "",
               bool measuring = false) {
    auto m = Map::New(mapName_, measuring);
    m->SetLocationSource(locations ? locations : std::make_shared<StubLocations>());
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& [id, h] : hubs_) m->UpdateHub(h);
    }
    if (!home.empty()) {
      EXPECT_TRUE(m->SetHome(home, nullptr));
    }
    m->WaitForWorkers();
    return m;
  }

  std::shared_ptr<hub::Hub> Get(const std::string& id) { return hubs_.at(id); }

 private:
  std::string mapName_;
  std::map<std::string, std::shared_ptr<hub::Hub>> hubs_;
};

// Without the map lock, so that tests may call it while they hold it; no
// writer may run meanwhile.
inline PinPtr MustPin(const MapPtr& m, const std::string& id) {
  auto it = m->all.find(id);
  EXPECT_TRUE(it != m->all.end()) << id;
  return it == m->all.end() ? nullptr : it->second;
}

// Every lane on the map points at a pin on the map, and that pin has the
// lane back. Takes the read lock.
inline void ExpectLanesPaired(const MapPtr& m) {
  std::shared_lock l(m->Mutex());
  for (const auto& [id, p] : m->all) {
    for (const auto& [peerID, lane] : p->ConnectedTo) {
      auto it = m->all.find(peerID);
      ASSERT_TRUE(it != m->all.end()) << id << " has a lane to " << peerID << ", not on the map";
      EXPECT_EQ(lane.Pin, it->second.get()) << id << "-" << peerID;
      auto back = it->second->ConnectedTo.find(id);
      ASSERT_TRUE(back != it->second->ConnectedTo.end()) << peerID << " has no lane back to " << id;
      EXPECT_EQ(back->second.Pin, p.get()) << peerID << "-" << id;
    }
  }
}

// Every pin's reachability and hop distance are those of a breadth-first
// search from the home hub over the map's lanes. Takes the read lock.
inline void ExpectExactDistances(const MapPtr& m) {
  std::shared_lock l(m->Mutex());
  std::map<std::string, int> dist;
  if (m->home) {
    std::vector<std::string> level{m->home->ID()};
    dist[m->home->ID()] = 1;
    for (int d = 2; !level.empty(); ++d) {
      std::vector<std::string> next;
      for (const auto& id : level) {
        for (const auto& [peerID, lane] : m->all.at(id)->ConnectedTo) {
          if (dist.emplace(peerID, d).second) next.push_back(peerID);
        }
      }
      level = std::move(next);
    }
  }
  for (const auto& [id, p] : m->all) {
    const int want = dist.count(id) ? dist[id] : 0;
    EXPECT_EQ(p->HopDistance, want) << id;
    EXPECT_EQ(Has(p->State, StateReachable), want > 0) << id;
  }
}

inline PinState StateOf(const MapPtr& m, const std::string& id) {
  auto p = MustPin(m, id);
  std::shared_lock l(m->Mutex());
  return p ? p->State : StateNone;
}

inline int HopOf(const MapPtr& m, const std::string& id) {
  auto p = MustPin(m, id);
  std::shared_lock l(m->Mutex());
  return p ? p->HopDistance : -1;
}

}  // namespace privnet::navigator::testmap
