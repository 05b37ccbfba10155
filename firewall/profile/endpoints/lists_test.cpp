// Filter-list rules against the real filter lists: list files written here
// are processed into the cache database of a temporary data root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "firewall/intel/entity.hpp"
#include "firewall/intel/filterlists/filterlists.hpp"
#include "firewall/intel/filterlists/testutil_test.hpp"
#include "firewall/profile/endpoints/endpoints.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/updater/filename.hpp"
#include "foundation/updater/registry.hpp"
#include "foundation/utils/dirs.hpp"

namespace firewall::profile::endpoints {
namespace {

namespace fs = std::filesystem;
namespace database = foundation::database;
namespace errors = foundation::errors;
namespace filterlists = intel::filterlists;
namespace updater = foundation::updater;
using filterlists::testing::entry;
using network::netutils::IP;
using Strings = std::vector<std::string>;

// Runs one real list through the whole path before each test: write the file, process it into the
// cache, start the lists, then point the process-wide entity lookups at them. The order in SetUp
// matters, since each step reads what the one before it stored, and TearDown undoes it from the
// hooks down to the directory.
class ListRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database::storage::bbolt::InitComponent();
    std::string tmpl = (fs::temp_directory_path() / "endpoints_lists_test_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl, and
    // base_ may be copied from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    database::ResetForTesting();
    dbRoot_ = foundation::utils::NewDirStructure(base_ + "/data", 0755);
    ASSERT_FALSE(database::Initialize(dbRoot_.get()));
    auto db = std::make_shared<database::Database>();
    db->Name = "cache";
    db->Description = "Cached data";
    db->StorageType = "bbolt";
    ASSERT_TRUE(database::Register(db).has_value());
    root_ = foundation::utils::NewDirStructure(base_ + "/updates", 0755);
    reg_ = std::make_unique<updater::ResourceRegistry>();
    ASSERT_FALSE(reg_->Initialize(root_.get()));

    // One base list, processed into the cache and its filters, then started
    // over that cache as the module does.
    const std::string id(filterlists::baseListResourceID);
    // The file has to lie at the versioned path below the root given to reg_, because the registry
    // resolves the resource from its name and version and knows nothing of this stream.
    std::string path = base_ + "/updates/" + updater::GetVersionedPath("all/" + id, "1.0.0");
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the registry and processListFile read it.
    std::ofstream(path, std::ios::binary) << filterlists::testing::listFile(
        {
            entry("domain", "ads.example.com", {"ads", "tracking"}),
            entry("domain", "example.net", {"malware"}),
            entry("domain", "cdn.example.org", {"tracking"}),
            entry("ipv4", "1.1.1.1", {"malware"}),
            entry("asn", "13335", {"bad-asn"}),
            entry("country", "AT", {"geo"}),
        },
        'M', true);
    ASSERT_FALSE(reg_->AddResource("all/" + id, "1.0.0", true, false, false));
    reg_->SelectVersions();
    // The callback captures this and reads reg_ on each call, so the registry has to outlive
    // lists_; TearDown resets them in that order.
    lists_ = std::make_unique<filterlists::filterLists>(
        nullptr, [this](std::string_view i) { return reg_->GetFile("all/" + std::string(i)); });
    auto file = reg_->GetFile("all/" + id);
    ASSERT_TRUE(file.has_value());
    ASSERT_FALSE(lists_->processListFile(ctx, lists_->defaultFilter(), *file));
    ASSERT_FALSE(lists_->defaultFilter().saveToCache(lists_->cache()));
    ASSERT_FALSE(filterlists::setCacheDatabaseVersion(lists_->cache(), "v1.0.0"));
    ASSERT_FALSE(lists_->start());
    ASSERT_TRUE(lists_->isLoaded());

    auto* l = lists_.get();
    // These hooks hold a raw pointer to the lists and outlast the fixture unless cleared, so
    // TearDown must remove them before lists_ is destroyed.
    intel::detail::SetListLookups({
        .domain = [l](std::string_view d) { return l->LookupDomain(d); },
        .asn = [l](std::string_view a) { return l->LookupASNString(a); },
        .ip = [l](const IP& ip) { return l->LookupIP(ip); },
        .country = [l](std::string_view c) { return l->LookupCountry(c); },
    });
    intel::detail::SetLocationLookup([](const IP& ip) -> foundation::Result<intel::geoip::Location> {
      intel::geoip::Location loc;
      if (ip == *IP::Parse("1.1.1.1")) {
        loc.Country.ISOCode = "AT";
        loc.AutonomousSystemNumber = 13335;
      }
      return loc;
    });
  }
  void TearDown() override {
    // The hooks go first, as they point into lists_; the lists go before the registry their
    // callback uses; the database is reset before its directory is deleted.
    intel::detail::SetListLookups({});
    intel::detail::SetLocationLookup(nullptr);
    lists_.reset();
    reg_.reset();
    database::ResetForTesting();
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(base_, ec);
  }

  Context ctx = Context::Background();
  std::string base_;
  std::unique_ptr<foundation::utils::DirStructure> dbRoot_, root_;
  std::unique_ptr<updater::ResourceRegistry> reg_;
  std::unique_ptr<filterlists::filterLists> lists_;
};

// Takes each case through parsing, list lookup and matching, then compares the verdict and, where
// a rule decided, the text of the reason.
TEST_F(ListRulesTest, RulesMatchTheLoadedLists) {
  struct Case {
    const char* name;
    Strings rules;
    std::string domain, ip;
    // The two switches below decide whether these names and the parents of the domain count; the
    // same entity is denied or not matched depending on them.
    Strings cnames;
    bool subDomains, cnameCheck;
    EPResult want;
    std::string blockReason;  // the list block reason's text
  };
  // Worked example: ads.example.com is listed under ads and tracking. With the rules "+
  // L:nothing", "- L:ads", "+ L:tracking" the first does not match and the second denies, so the
  // permit in the third is not reached. The reason then names ads as activated and tracking as
  // deactivated, since only the deciding rule's lists count as activated.
  const std::vector<Case> cases = {
      {"domain", {"- L:ads"}, "ads.example.com.", "", {}, false, false, EPResult::Denied,
       "ads.example.com. in activated lists ads and in deactivated lists tracking"},
      {"other list", {"- L:malware"}, "ads.example.com.", "", {}, false, false, EPResult::NoMatch,
       ""},
      {"parent listed, sub-domains off", {"- L:malware"}, "x.example.net.", "", {}, false, false,
       EPResult::NoMatch, ""},
      {"sub-domains", {"- L:malware"}, "x.example.net.", "", {}, true, false, EPResult::Denied,
       "example.net. in activated lists malware"},
      {"cname unchecked", {"- L:tracking"}, "a.example.", "", {"cdn.example.org."}, false, false,
       EPResult::NoMatch, ""},
      {"cname checked", {"- L:tracking"}, "a.example.", "", {"cdn.example.org."}, false, true,
       EPResult::Denied, "cdn.example.org. in activated lists tracking"},
      {"ip, asn and country", {"+ L:geo,bad-asn,malware"}, "", "1.1.1.1", {}, false, false,
       EPResult::Permitted,
       "1.1.1.1 in activated lists malware and 13335 in activated lists bad-asn and AT in "
       "activated lists geo"},
      {"mapped address", {"- L:malware"}, "", "::ffff:1.1.1.1", {}, false, false,
       EPResult::Denied, "1.1.1.1 in activated lists malware"},
      {"first rule decides", {"+ L:nothing", "- L:ads", "+ L:tracking"}, "ads.example.com.", "",
       {}, false, false, EPResult::Denied,
       "ads.example.com. in activated lists ads and in deactivated lists tracking"},
      {"unlisted", {"- L:ads,malware,geo"}, "clean.example.", "9.9.9.9", {}, true, true,
       EPResult::NoMatch, ""},
  };
  for (const auto& c : cases) {
    auto [eps, err] = ParseEndpoints(c.rules);
    ASSERT_FALSE(err) << c.name;
    intel::Entity e;
    e.Domain = c.domain;
    e.CNAME = c.cnames;
    // An empty ip means a domain-only entity; parsing it and dereferencing the result would be
    // invalid.
    if (!c.ip.empty()) e.SetIP(*IP::Parse(c.ip));
    // Both switches are set before FetchData, so that the lookups run with the settings of this
    // case.
    e.ResolveSubDomainLists(ctx, c.subDomains);
    e.EnableCNAMECheck(ctx, c.cnameCheck);
    e.FetchData(ctx);
    EXPECT_EQ(e.ListsError, "") << c.name;
    auto [res, why] = eps.Match(ctx, e);
    EXPECT_EQ(String(res), String(c.want)) << c.name;
    // Without a match there is no reason to inspect, and the casts below need one.
    if (c.want == EPResult::NoMatch) continue;
    ASSERT_NE(why, nullptr) << c.name;
    // Both casts name the exact stored type: any_cast throws on another type, and at throws when
    // the "filterlist" entry is missing, so a changed reason layout fails the test here.
    auto r = std::any_cast<reason>(why->Context());
    auto lbr = std::any_cast<intel::ListBlockReason>(r.Extra.at("filterlist"));
    EXPECT_EQ(lbr.String(), c.blockReason) << c.name;
  }
}

}  // namespace
}  // namespace firewall::profile::endpoints
