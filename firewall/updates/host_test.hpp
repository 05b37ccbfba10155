// A host of real modules ("database", "config", "notifications", "api" and
// "updates", with a stand-in "base" that registers the database "core") in
// a temporary data root, its update URL on the loopback update server.
// Started once per test process, on first use.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "firewall/updates/internal.hpp"
#include "foundation/updater/testserver/server.hpp"

namespace firewall::updates::testing {

// Polls pred every 10 ms until it holds or timeout passes.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

class Host {
 public:
  static Host& Get();

  foundation::updater::testserver::Server server;
  std::string dir;  // the data root
  uint16_t apiPort = 0;
  foundation::modules::Framework* fw = nullptr;
  foundation::modules::Module* module = nullptr;
  foundation::Error startErr;

  // The record's JSON body ("" when missing).
  std::string RecordJSON(const std::string& key);
  // The active notification of that event, or nullptr.
  foundation::notifications::NotificationPtr Active(const std::string& eventID);
  // Puts a file into the update storage.
  void Store(const std::string& rel, const std::string& content) const;

 private:
  Host();
};

// What the update server's "stable.json" names at first.
inline constexpr const char* kStableIndex =
    R"({"linux_amd64/start/gatewright-start":"1.2.3","all/intel/geoip/geoipv4.mmdb.gz":"1.0.0"})";

// The program's version as the tests' build reports it.
inline constexpr const char* kTestVersion = "1.0.0";

}  // namespace firewall::updates::testing
