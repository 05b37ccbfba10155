// The fixture of the location tests: every outside part replaced (the
// interface lister, the raw socket, the random source, the geolocation
// database), short probe waits, and an empty cache.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "firewall/netenv/icmp_testutil_test.hpp"
#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/location.hpp"
#include "firewall/netenv/location_internal.hpp"
#include "foundation/utils/eventually_test.hpp"

namespace firewall::netenv::testing {

inline geoip::Location geo(std::string continent, std::string country, uint64_t asn, double lat = 0,
                           double lon = 0, uint16_t radius = 0) {
  geoip::Location l;
  l.Continent.Code = std::move(continent);
  l.Country.ISOCode = std::move(country);
  l.AutonomousSystemNumber = asn;
  l.Coordinates = {radius, lat, lon};
  return l;
}

class LocationTest : public ::testing::Test {
 public:
  static constexpr uint16_t kID = 0x4242;

 protected:
  void SetUp() override {
    // UTC+2 in POSIX notation (the sign is inverted).
    const char* tz = std::getenv("TZ");
    oldTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "XXX-2", 1);
    ::tzset();

    LocationHooks h;
    h.openICMP = icmp_.Opener();
    h.randomNumber = [](uint64_t max) -> Result<uint64_t> {
      EXPECT_EQ(max, 65535u);
      return kID;
    };
    h.geoLookup = [this](const netutils::IP& a) -> Result<geoip::Location> {
      std::lock_guard l(mu_);
      lookups_++;
      if (a.String() == "5.6.7.8") {
        return foundation::errors::Unexpected(foundation::errors::New("database broken"));
      }
      auto it = geo_.find(a.String());
      return it == geo_.end() ? geoip::Location() : it->second;
    };
    h.probeWait = std::chrono::milliseconds(3);
    h.probeWaitPerTTL = std::chrono::milliseconds(1);
    old_ = setLocationHooksForTesting(h);
    ASSERT_FALSE(resolveLocationTestAddress());
    setAddrs({});
    resetLocationCacheForTesting();
  }
  void TearDown() override {
    // A traceroute that its callers left runs on to its end with the hooks
    // of this test.
    EXPECT_TRUE(foundation::utils::testing::eventually([] { return !tracerouteRunningForTesting(); }));
    setLocationHooksForTesting(old_);
    // The IPv6 flag starts true; leave it so.
    setAddrs({"2a00:1450::1/64"});
    checkForIPv6Stack();
    setInterfaceAddrsForTesting({});
    resetLocationCacheForTesting();
    if (oldTZ_) {
      setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    ::tzset();
  }

  // The interfaces' addresses ("ip/prefix").
  void setAddrs(std::vector<std::string> cidrs) {
    setInterfaceAddrsForTesting([cidrs]() -> Result<std::vector<InterfaceAddr>> {
      std::vector<InterfaceAddr> out;
      for (const auto& c : cidrs) {
        auto n = netutils::IPNet::ParseCIDR(c);
        InterfaceAddr a;
        a.ip = *netutils::IP::Parse(c.substr(0, c.find('/')));
        a.net = n;
        out.push_back(a);
      }
      return out;
    });
  }
  void setGeo(const std::string& a, geoip::Location l) {
    std::lock_guard lock(mu_);
    geo_[a] = std::move(l);
  }
  int lookups() {
    std::lock_guard lock(mu_);
    return lookups_;
  }

  FakeICMP icmp_;
  std::mutex mu_;
  std::map<std::string, geoip::Location> geo_;  // guarded by mu_
  int lookups_ = 0;                             // guarded by mu_
  LocationHooks old_;
  std::optional<std::string> oldTZ_;
};

}  // namespace firewall::netenv::testing
