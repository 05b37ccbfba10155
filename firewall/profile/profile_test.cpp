/*
 * Checks profiles from creation to cleanup against a running module host and a real database:
 * saving, lookup, change handling, metadata, option defaults, the global configuration profile and
 * the built-in special profiles. A test usually builds or writes a profile, reads it back through
 * getProfile or GetProfile, and compares the loaded object, the stored JSON and the active object.
 * The host lives as long as the process, so stored records, active profiles and options carry over
 * between tests; a new test needs identifiers of its own and must undo its option changes. Changes
 * reach active profiles through an asynchronous watcher, so tests wait with syncWatcher or
 * eventually before they judge whether a profile is outdated.
 */
#include "firewall/profile/profile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "firewall/intel/filterlists/filterlists.hpp"
#include "firewall/intel/filterlists/records.hpp"
#include "firewall/profile/config.hpp"
#include "firewall/profile/layered.hpp"
#include "firewall/profile/module.hpp"
#include "firewall/profile/testhost_test.hpp"
#include "firewall/status/status.hpp"
#include "foundation/config/file.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/tasks.hpp"
#include "foundation/runtime/module.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/dirs.hpp"

namespace firewall::profile {
namespace {

using namespace std::chrono_literals;
namespace config = foundation::config;
namespace database = foundation::database;
namespace filterlists = intel::filterlists;
namespace modules = foundation::modules;
namespace record = foundation::database::record;
namespace runtime = foundation::runtime;
namespace structs = foundation::structs;
using List = std::vector<std::string>;

// Polls about every 2 ms for up to 10 s of real time, measured on the steady clock so that the
// tests' fake clock has no influence. The condition may run many times, so it has to be
// repeatable.
template <class F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last call after the deadline counts a condition that came true during the final sleep.
  return cond();
}

// The component's clock, set by the tests.
std::atomic<int64_t> fakeNow{1700000000};
// Gives seconds since the Unix epoch and moves only when a test changes fakeNow. The value is not
// put back between tests: ActivityAndCleaner leaves it at 1800000120, so later tests should
// compare with fakeNow and not with the initial number.
int64_t fakeClock() { return fakeNow.load(); }

// A record of another type.
struct Other final : record::Typed<Other> {
  std::string Name;
  // The name given here turns up in error texts: ValidationHook expects "*test.Other" in the
  // message that refuses this record.
  static structs::StructType<Other> Describe() {
    return structs::Struct<Other>("test.Other", structs::Field("Name", &Other::Name));
  }
};

// The profile modules' host; "base" also puts the filter-list index into the
// cache.
struct Host : testing::ModuleHost {
  // The host is built on first use and never deleted, so no destructor runs against its modules at
  // process exit. All tests share it, and SetUp looks at its startErr before each one.
  static Host& Get() {
    static Host* h = new Host();  // lives for the process
    return *h;
  }
  Host() : ModuleHost("profile_test", putListIndex, nullptr) {}

  // The index: the source "TRAC" and the category "malware" with "MAL".
  static foundation::Error putListIndex() {
    auto idx = std::make_shared<filterlists::ListIndexFile>();
    idx->Version = "1.0.0";
    idx->SchemaVersion = "1";
    filterlists::Category cat;
    cat.ID = "malware";
    cat.Name = "Malware";
    idx->Categories.push_back(cat);
    // These three identifiers are the default of the filter lists option, as
    // OptionDefaultsAndAnnotations checks. The global profile test later expects them resolved as
    // BAD, MAL, TRAC, so a change here has to be carried into both tests.
    for (const char* id : {"TRAC", "MAL", "BAD"}) {
      filterlists::Source s;
      s.ID = id;
      s.Name = id;
      // The conversion to std::string makes this a comparison of text; comparing two const char
      // pointers would compare addresses. "TRAC" and "BAD" get an empty category.
      s.Category = std::string(id) == "MAL" ? "malware" : "";
      idx->Sources.push_back(s);
    }
    (void)idx->SetKey(filterlists::listIndexKey);
    database::Options opts;
    opts.Local = true;
    opts.Internal = true;
    auto db = database::NewInterface(opts);
    return db->Put(idx);
  }
};

class ProfileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so a host that did not start
  // gives one clear message for each test instead of a chain of database errors.
  void SetUp() override {
    ASSERT_FALSE(Host::Get().startErr) << Host::Get().startErr.Message();
    detail::setNowForTesting(fakeClock);
  }
  // Takes the fake clock out again but leaves the value of fakeNow as the test set it.
  void TearDown() override { detail::setNowForTesting(nullptr); }

  static foundation::Result<database::RecordPtr> stored(std::string_view key) {
    return profileDB().Get(key);
  }
  // Reads the body as stored, without decoding it into a Profile. A failed read returns its error
  // text in place of JSON, so a failing search prints the reason. The wrapper pointer stays valid
  // because r keeps the record alive.
  static std::string storedJSON(std::string_view key) {
    auto r = stored(key);
    if (!r) return r.error().Message();
    auto* w = dynamic_cast<record::Wrapper*>(r->get());
    return w ? w->Data.str() : "<not wrapped>";
  }
  // A raw record as a client of the database API writes it.
  static database::RecordPtr raw(std::string_view key, std::string json) {
    // The wrapper holds undecoded JSON and no metadata, so whatever receives it sees bytes and not
    // a Profile object. That is what makes such a write look like one from outside.
    return record::NewWrapper(key, nullptr, foundation::formats::dsd::JSON, std::move(json));
  }
  static ProfilePtr saved(std::string_view id, std::string_view path,
                          const config::FlatMap* cfg = nullptr) {
    auto p = New(SourceLocal, id, path, cfg);
    // EXPECT is needed here, because the ASSERT macros return without a value and work only in
    // void functions. The profile is returned even when saving failed.
    EXPECT_FALSE(p->Save());
    return p;
  }
  // Waits until the watcher handled everything written so far: it outdates
  // an active marker profile through an outside write.
  static void syncWatcher() {
    // Each call takes a new identifier, "sync-1", "sync-2" and so on. A marker used before is
    // already outdated and would end the wait at once.
    static int n = 0;
    std::string id = "sync-" + std::to_string(++n);
    auto p = GetProfile(SourceLocal, id, "", false);
    ASSERT_TRUE(p.has_value());
    // The marker's write is queued behind the earlier ones, so once the marker is outdated those
    // have been handled as well. This holds only while changes are handled in the order they were
    // written. A failed ASSERT in this helper leaves the helper, not the calling test.
    ASSERT_FALSE(profileDB().Put(
        raw(makeProfileKey(SourceLocal, id),
            R"({"ID":")" + id + R"(","Source":"local","Name":"outside"})")));
    ASSERT_TRUE(eventually([&] { return (*p)->IsOutdated(); }));
  }
};

TEST_F(ProfileTest, RoundTripAndKeys) {
  config::FlatMap cfg{{std::string(CfgOptionEndpointsKey), structs::Value(List{"+ LAN"})},
                      {std::string(CfgOptionBlockScopeLANKey), structs::Value(6)}};
  auto p = New(SourceLocal, "rt", "/usr/bin/rt", &cfg);
  EXPECT_EQ(p->Key(), "core:profiles/local/rt");
  EXPECT_EQ(p->ScopedID(), "local/rt");
  p->Name = "RT";
  EXPECT_EQ(p->String(), "<RT local/rt>");
  EXPECT_EQ(p->Created, fakeNow.load());
  p->LinkedProfiles = {"a"};
  p->SecurityLevel = 2;
  ASSERT_FALSE(p->Save());

  auto got = getProfile("local/rt");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto& q = **got;
  // A different address shows that the fields below came back through storage and are not simply
  // those of the object that was saved.
  EXPECT_NE(&q, p.get());
  EXPECT_TRUE(q.savedInternally);
  EXPECT_EQ(q.Name, "RT");
  EXPECT_EQ(q.LinkedPath, "/usr/bin/rt");
  EXPECT_EQ(q.LinkedProfiles, List{"a"});
  EXPECT_EQ(q.SecurityLevel, 2);
  EXPECT_EQ(q.Created, fakeNow.load());
  EXPECT_EQ(q.GetEndpoints().String(), "[+ LAN]");
  EXPECT_EQ(q.configPerspective()->GetAsInt(CfgOptionBlockScopeLANKey), std::make_pair(int64_t{6}, true));
  // The nested form and the field order of the stored record.
  std::string json = storedJSON("core:profiles/local/rt");
  // The options went in as a flat map of full keys. In the record they are nested under "filter"
  // by the last part of their names, with "blockLAN" ahead of "endpoints".
  EXPECT_NE(json.find(R"("Config":{"filter":{"blockLAN":6,"endpoints":["+ LAN"]}})"),
            std::string::npos)
      << json;
  EXPECT_LT(json.find("\"ID\""), json.find("\"Source\""));
  EXPECT_LT(json.find("\"LastEdited\""), json.find("\"Internal\""));

  // Saving needs an identifier and a source.
  auto noID = std::make_shared<Profile>();
  // The identifier is checked before the source. With both missing the message speaks of the ID,
  // and only after it is set to "x" does the missing source show.
  EXPECT_EQ(noID->Save().Message(), "profile: tried to save profile without ID");
  noID->ID = "x";
  EXPECT_EQ(noID->Save().Message(), "profile: profile x does not specify a source");
}

TEST_F(ProfileTest, ValidationHook) {
  // A raw record is stored decoded, cleaned and validated.
  ASSERT_FALSE(profileDB().Put(raw(
      "core:profiles/local/raw",
      R"({"ID":"raw","Source":"local","Config":{"filter":{"defaultAction":"block","unknown":1}}})")));
  std::string json = storedJSON("core:profiles/local/raw");
  // The hook rewrites the record before it is stored: the key "unknown" belongs to no option and
  // is gone, while "defaultAction" stays. The loaded profile then has the text "block" parsed into
  // DefaultActionBlock.
  EXPECT_NE(json.find(R"("Config":{"filter":{"defaultAction":"block"}})"), std::string::npos)
      << json;
  auto got = getProfile("local/raw");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->defaultAction, DefaultActionBlock);

  // Invalid settings refuse the write.
  Error err = profileDB().Put(raw("core:profiles/local/bad",
                                  R"({"ID":"bad","Source":"local","Config":{"filter":{)"
                                  R"("defaultAction":"maybe","blockLAN":6}}})"));
  // One bad value is enough to refuse the whole write. "blockLAN":6 is valid by itself, but
  // because "maybe" is not a default action, nothing is stored and the read below finds no record.
  EXPECT_TRUE(err.Message().starts_with("failed to create config perspective: ")) << err.Message();
  EXPECT_TRUE(foundation::errors::Is(stored("core:profiles/local/bad").error(),
                                     database::ErrNotFound()));

  // A record of another type is refused.
  auto other = std::make_shared<Other>();
  (void)other->SetKey("core:profiles/local/other");
  // The key lies within the profiles' range, so the hook sees the record and refuses it by its
  // type. EnsureProfile gives the same message when called directly.
  EXPECT_EQ(profileDB().Put(other).Message(), "record not of type *Profile, but *test.Other");
  auto ensured = EnsureProfile(other);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().Message(), "record not of type *Profile, but *test.Other");
}

TEST_F(ProfileTest, PartlyInvalidStoredProfileLoads) {
  // Stored behind the hook's back (as an older version may have left it).
  auto p = std::make_shared<Profile>();
  p->ID = "partly";
  p->Source = "local";
  p->makeKey();
  // Writes into the nested Config directly, with no check of the value. That is how "maybe" gets
  // into a profile that the hook would refuse.
  config::PutValueIntoHierarchicalConfig(p->Config, CfgOptionDefaultActionKey,
                                         structs::Value("maybe"));
  config::PutValueIntoHierarchicalConfig(p->Config, CfgOptionBlockScopeLANKey,
                                         structs::Value(6));
  config::PutValueIntoHierarchicalConfig(p->Config, CfgOptionEndpointsKey,
                                         structs::Value(List{"+ LAN"}));
  p->UpdateMeta();
  auto data = p->MarshalRecord();
  ASSERT_TRUE(data.has_value());
  auto ctrl = database::getController("core");
  ASSERT_TRUE(ctrl.has_value());
  auto w = record::NewRawWrapper("core", "profiles/local/partly", *data);
  ASSERT_TRUE(w.has_value());
  // Straight into the storage: the controller's put would run the hook.
  auto hook = database::RegisterHook(
      std::make_shared<database::query::Query>(database::query::New("core:nothing/")),
      std::make_shared<database::HookBase>());
  (void)hook;
  {
    // Write through a batch, which skips the hooks.
    auto put = profileDB().PutMany("core");
    ASSERT_FALSE(put(*w));
    // The batch ends with a null record, and both calls must succeed before the profile is read
    // back.
    ASSERT_FALSE(put(nullptr));
  }
  auto got = getProfile("local/partly");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto& q = **got;
  // Loading does not fail on an invalid setting; it leaves dataParsed false. The valid 6 can still
  // be read through the perspective, but the parsed fields keep their unset state. That includes
  // endpoints, although "+ LAN" is a good rule, so callers cannot take an empty list here to mean
  // that no rule was configured.
  EXPECT_FALSE(q.dataParsed);
  EXPECT_EQ(q.configPerspective()->GetAsInt(CfgOptionBlockScopeLANKey),
            std::make_pair(int64_t{6}, true));
  EXPECT_EQ(q.defaultAction, DefaultActionNotSet);
  EXPECT_TRUE(q.endpoints.empty());
  EXPECT_FALSE(q.filterListsSet);
}

TEST_F(ProfileTest, GetProfileCases) {
  EXPECT_EQ(GetProfile(SourceLocal, "", "", false).error().Message(),
            "cannot fetch profile without ID or path");

  // An unknown path: a new local profile with a random identifier, not stored.
  auto p = GetProfile(SourceLocal, "", "/opt/unknown/app", false);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ((*p)->Source, "local");
  EXPECT_EQ((*p)->ID.size(), 36u);
  EXPECT_EQ((*p)->LinkedPath, "/opt/unknown/app");
  // A new profile is active but not in the database until something saves it. The second lookup by
  // path can therefore only have found it among the active profiles.
  EXPECT_TRUE(foundation::errors::Is(stored((*p)->Key()).error(), database::ErrNotFound()));
  EXPECT_EQ(getActiveProfile((*p)->ScopedID()), *p);
  // By path again: the active object.
  EXPECT_EQ(*GetProfile(SourceLocal, "", "/opt/unknown/app", false), *p);

  // By identifier: the same object until a reset.
  auto a = GetProfile(SourceLocal, "same", "/usr/bin/same", false);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*GetProfile(SourceLocal, "same", "", false), *a);
  // Local profiles come with their layered profile, which a reset hands on.
  auto lp = (*a)->GetLayeredProfile();
  ASSERT_NE(lp, nullptr);
  EXPECT_NE((*p)->GetLayeredProfile(), nullptr);
  EXPECT_NE((*p)->GetLayeredProfile(), lp);
  std::shared_ptr<LayeredProfile> handed;
  // With the reset flag set, a new object replaces the active one and the old one is marked
  // outdated. The layered profile is not rebuilt: b, the out parameter and the outdated a all lead
  // to the same lp, so code holding any of them stays with one layered profile.
  auto b = GetProfile(SourceLocal, "same", "/usr/bin/same", true, handed);
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*b, *a);
  EXPECT_TRUE((*a)->IsOutdated());
  EXPECT_FALSE((*b)->IsOutdated());
  EXPECT_EQ((*b)->GetLayeredProfile(), lp);
  EXPECT_EQ(handed, lp);
  EXPECT_EQ(getActiveProfile("local/same"), *b);
  // The replaced object, as a caller may still hold it, keeps reaching it.
  EXPECT_EQ((*a)->GetLayeredProfile(), lp);
  // Handed back with an active profile too; none for a special one.
  EXPECT_EQ(*GetProfile(SourceLocal, "same", "", false, handed), *b);
  EXPECT_EQ(handed, lp);
  auto special = New(SourceSpecial, "sp-layers", "", nullptr);
  ASSERT_FALSE(special->Save());
  // The out parameter still holds lp from the call before. Finding it null afterwards shows that
  // the lookup clears it and does not just leave it alone.
  ASSERT_TRUE(GetProfile(SourceSpecial, "sp-layers", "", false, handed).has_value());
  EXPECT_EQ(handed, nullptr);
}

TEST_F(ProfileTest, FindByPathUsesConditionNotQueryText) {
  // The path holds a quote, blanks and the words "where" and "or". Pasted into query text it would
  // change the query, so it can only be found if it is compared as a plain value.
  const std::string odd = R"(/opt/we"ird path/app where ID == "x" or)";
  auto s = saved("odd", odd);
  auto other = saved("plain", "/opt/plain/app");
  auto found = findProfile(odd);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ((*found)->ID, "odd");
  // "/opt/we" is the stored path cut off at its quote. Finding no match is not an error, as a
  // profile is returned anyway, so the checks go by its ID.
  auto none = findProfile("/opt/we");
  ASSERT_TRUE(none.has_value());
  EXPECT_NE((*none)->ID, "odd");
  EXPECT_NE((*none)->ID, "plain");
  // Only local profiles are searched.
  auto special = New(SourceSpecial, "sp", "/opt/special/app", nullptr);
  ASSERT_FALSE(special->Save());
  EXPECT_NE((*findProfile("/opt/special/app"))->ID, "sp");
}

TEST_F(ProfileTest, AddEndpointPrefixWalk) {
  config::FlatMap cfg{{std::string(CfgOptionEndpointsKey),
                       structs::Value(List{"+ LAN", "- CA", "+ Internet"})}};
  auto p = saved("ep", "/usr/bin/ep", &cfg);
  p->AddEndpoint("+ Internet");
  // The list already has "+ Internet" as its third entry, behind "- CA". The new rule is still put
  // in front and the old copy stays, so three entries become four. Only an entry that already
  // heads the list makes the call do nothing.
  EXPECT_EQ(p->configPerspective()->GetAsStringArray(CfgOptionEndpointsKey).first,
            (List{"+ Internet", "+ LAN", "- CA", "+ Internet"}));
  EXPECT_EQ(p->GetEndpoints().size(), 4u);
  // Save is not called here, so finding the new rule in the stored record shows that AddEndpoint
  // saves by itself.
  auto got = getProfile("local/ep");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->GetEndpoints().String(), "[+ Internet, + LAN, - CA, + Internet]");

  // An entry already heading the list changes and saves nothing.
  auto before = stored("core:profiles/local/ep");
  ASSERT_TRUE(before.has_value());
  int64_t modified = (*before)->GetMeta()->Modified;
  fakeNow += 100;
  auto* rec = dynamic_cast<record::Wrapper*>(before->get());
  std::string body = rec->Data.str();
  // Record metadata has its own clock, apart from fakeNow. It is moved far ahead just for this
  // call, so that a write would show in Modified even if the stored body came out the same.
  record::SetNowForTesting([] { return int64_t{1900000000}; });
  p->AddEndpoint("+ Internet");
  record::SetNowForTesting(nullptr);
  auto after = stored("core:profiles/local/ep");
  EXPECT_EQ((*after)->GetMeta()->Modified, modified);
  EXPECT_EQ(dynamic_cast<record::Wrapper*>(after->get())->Data.str(), body);

  // Incoming rules, onto an empty list.
  p->AddServiceEndpoint("+ * tcp/22");
  // The text compared is that of the parsed rule, not the input: "tcp/22" is printed as "TCP/SSH".
  EXPECT_EQ(p->GetServiceEndpoints().String(), "[+ * TCP/SSH]");
}

TEST_F(ProfileTest, WatcherOutsideAndInternalWrites) {
  auto p = GetProfile(SourceLocal, "watched", "/usr/bin/watched", false);
  ASSERT_TRUE(p.has_value());
  // The profile's own save goes past the watcher as well. The check below means something only
  // after syncWatcher, since before that the change might simply not have been handled yet.
  ASSERT_FALSE((*p)->Save());
  syncWatcher();
  EXPECT_FALSE((*p)->IsOutdated());

  // A write from outside outdates it; the next lookup loads the new version.
  ASSERT_FALSE(profileDB().Put(raw("core:profiles/local/watched",
                                   R"({"ID":"watched","Source":"local","Name":"Edited"})")));
  ASSERT_TRUE(eventually([&] { return (*p)->IsOutdated(); }));
  auto q = GetProfile(SourceLocal, "watched", "", false);
  ASSERT_TRUE(q.has_value());
  EXPECT_NE(*q, *p);
  EXPECT_EQ((*q)->Name, "Edited");
}

TEST_F(ProfileTest, InternalSaveRecognisedAfterDecoding) {
  auto p = GetProfile(SourceLocal, "decoded", "/usr/bin/decoded", false);
  ASSERT_TRUE(p.has_value());
  ASSERT_FALSE((*p)->Save());
  syncWatcher();
  // The change as a freshly decoded copy of what was stored.
  auto copy = stored("core:profiles/local/decoded");
  ASSERT_TRUE(copy.has_value());
  ASSERT_TRUE((*copy)->IsWrapped());
  // The handler is called directly, so the outcome does not depend on the watcher's timing. The
  // wrapped copy is no longer the saved object, so the save has to be recognised by its content.
  handleProfileChange(*copy);
  EXPECT_FALSE((*p)->IsOutdated());
  // The same key with another body is someone else's write.
  auto* w = dynamic_cast<record::Wrapper*>(copy->get());
  // The metadata of the first copy is used again, which leaves the body as the only difference
  // between the two records.
  auto changed = record::NewWrapper("core:profiles/local/decoded", (*copy)->GetMeta(),
                                    foundation::formats::dsd::JSON,
                                    R"({"ID":"decoded","Source":"local","Name":"x"})");
  ASSERT_NE(w->Data.str(), changed->Data.str());
  handleProfileChange(changed);
  EXPECT_TRUE((*p)->IsOutdated());
}

TEST_F(ProfileTest, DeletedRecordGivesFreshProfileWithMetadata) {
  config::FlatMap cfg{{std::string(CfgOptionBlockScopeLANKey), structs::Value(6)}};
  auto p0 = saved("reset", "/usr/bin/reset", &cfg);
  auto p = GetProfile(SourceLocal, "reset", "/usr/bin/reset", false);
  ASSERT_TRUE(p.has_value());
  {
    // The profile is shared with the watcher, so its fields are changed under its exclusive lock.
    // They are not saved: the metadata exists only in the active object, and the fresh profile
    // must take it from there and not from the record.
    std::unique_lock l(**p);
    (*p)->Name = "Resettable";
    (*p)->Description = "desc";
    (*p)->Homepage = "https://example.org";
    (*p)->Icon = "icon";
    (*p)->IconType = "path";
  }
  // The writes above are handled before the deletion comes.
  syncWatcher();
  ASSERT_FALSE(profileDB().Delete("core:profiles/local/reset"));
  // The fresh profile has the metadata from the moment it is active.
  ProfilePtr fresh;
  // The lambda assigns fresh on every poll, so after success it holds the very object that passed
  // the check. Asking for the active profile again could return another one.
  ASSERT_TRUE(eventually([&] {
    fresh = getActiveProfile("local/reset");
    return fresh && fresh != *p;
  }));
  // Needs its own wait, as the replacement can be visible before the old object is marked
  // outdated.
  ASSERT_TRUE(eventually([&] { return (*p)->IsOutdated(); }));
  {
    std::shared_lock l(*fresh);  // NOLINT: read lock
    EXPECT_EQ(fresh->Name, "Resettable");
    EXPECT_EQ(fresh->ID, "reset");
    EXPECT_EQ(fresh->Description, "desc");
    EXPECT_EQ(fresh->Homepage, "https://example.org");
    EXPECT_EQ(fresh->Icon, "icon");
    EXPECT_EQ(fresh->IconType, "path");
  }
  // The stored profile had this setting at 6. A deletion drops the settings and keeps just the
  // metadata.
  EXPECT_FALSE(fresh->configPerspective()->Has(CfgOptionBlockScopeLANKey));
  // Saved again, with its metadata.
  ASSERT_TRUE(eventually([] { return stored("core:profiles/local/reset").has_value(); }));
  EXPECT_NE(storedJSON("core:profiles/local/reset").find("\"Resettable\""), std::string::npos);
}

TEST_F(ProfileTest, ResetProfileIsActiveOnlyWithItsMetadata) {
  auto p = GetProfile(SourceLocal, "reset2", "/usr/bin/reset2", false);
  ASSERT_TRUE(p.has_value());
  {
    std::unique_lock l(**p);
    (*p)->Name = "Kept";
    (*p)->Icon = "icon";
  }
  // Name and Icon were set on the active object without a save. The replacement is made during
  // this call, so the metadata must be there when it returns, with no waiting.
  auto fresh = GetProfile(SourceLocal, "reset2", "/usr/bin/reset2", true);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_NE(*fresh, *p);
  EXPECT_EQ(getActiveProfile("local/reset2"), *fresh);
  std::shared_lock l(**fresh);  // NOLINT: read lock
  EXPECT_EQ((*fresh)->Name, "Kept");
  EXPECT_EQ((*fresh)->Icon, "icon");
}

TEST_F(ProfileTest, ActivityAndCleaner) {
  fakeNow = 1800000000;
  auto idle = GetProfile(SourceLocal, "idle61", "", false);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ((*idle)->LastActive(), 1800000000);
  auto recent = GetProfile(SourceLocal, "idle59", "", false);
  ASSERT_TRUE(recent.has_value());
  fakeNow = 1800000000 + 2 * 60;
  (*recent)->MarkStillActive();
  EXPECT_EQ((*recent)->LastActive(), 1800000000 + 120);

  // Its layered profile, held as a process would hold it.
  auto lp = (*idle)->GetLayeredProfile();
  ASSERT_NE(lp, nullptr);
  // At this moment "idle61" was last active 61 minutes ago. "idle59" was marked active 2 minutes
  // later, so its age is 3660 - 120 = 3540 seconds, or 59 minutes. The limit for cleaning
  // therefore lies between 59 and 61 minutes.
  cleanActiveProfilesAt(1800000000 + 61 * 60);
  EXPECT_TRUE((*idle)->IsOutdated());
  // Cleaned, it still reaches the layered profile that is in use.
  EXPECT_EQ((*idle)->GetLayeredProfile(), lp);
  EXPECT_EQ(getActiveProfile("local/idle61"), nullptr);
  EXPECT_FALSE((*recent)->IsOutdated());
  EXPECT_EQ(getActiveProfile("local/idle59"), *recent);
  auto again = GetProfile(SourceLocal, "idle61", "", false);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *idle);

  // The pair does not keep itself alive once nobody uses it.
  std::weak_ptr<Profile> weakProfile = *idle;
  std::weak_ptr<LayeredProfile> weakLayered = lp;
  idle = nullptr;
  lp.reset();
  EXPECT_TRUE(weakProfile.expired());
  EXPECT_TRUE(weakLayered.expired());
}

TEST_F(ProfileTest, RecordWhoseKeyNamesAnotherProfileIsRefused) {
  auto victim = GetProfile(SourceLocal, "victim", "/usr/bin/victim", false);
  ASSERT_TRUE(victim.has_value());
  {
    std::unique_lock l(**victim);  // NOLINT
    (*victim)->Name = "Victim";
  }
  ASSERT_FALSE((*victim)->Save());
  syncWatcher();
  const std::string victimJSON = storedJSON("core:profiles/local/victim");

  // A profile object given a key that is not its own.
  auto moved = std::make_shared<Profile>();
  moved->ID = "victim";
  moved->Source = "local";
  // Marks the object as a save by the component itself. The check of the key has to refuse it all
  // the same.
  moved->savedInternally = true;
  ASSERT_FALSE(moved->SetKey("core:profiles/local/moved"));
  struct Case {
    const char* name;
    database::RecordPtr record;
  };
  // The key and the body disagree in a different way in each case: the key says "other" but the ID
  // is "victim", the key says "special" but the source is "local", the ID is missing, or a Profile
  // object carries a key that is not its own.
  const Case cases[] = {
      {"another ID", raw("core:profiles/local/other",
                         R"({"ID":"victim","Source":"local","Name":"Impostor",)"
                         R"("LinkedPath":"/usr/bin/victim"})")},
      {"another source", raw("core:profiles/special/victim",
                             R"({"ID":"victim","Source":"local","Name":"Impostor"})")},
      {"no ID", raw("core:profiles/local/noid", R"({"Source":"local","Name":"Impostor"})")},
      {"object", moved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.record->Key();
    Error err = profileDB().Put(c.record);
    EXPECT_TRUE(err.Message().starts_with("profile: key " + key + " does not match"))
        << err.Message();
    EXPECT_TRUE(foundation::errors::Is(stored(key).error(), database::ErrNotFound()));
  }
  syncWatcher();
  // The active profile keeps its record, by identifier and by path.
  EXPECT_FALSE((*victim)->IsOutdated());
  EXPECT_EQ(*GetProfile(SourceLocal, "victim", "", false), *victim);
  EXPECT_EQ(*GetProfile(SourceLocal, "", "/usr/bin/victim", false), *victim);
  EXPECT_EQ(storedJSON("core:profiles/local/victim"), victimJSON);
  // This search goes by the stored path. The first refused record also carried "/usr/bin/victim",
  // so had it been stored, two records would compete for this path.
  auto found = findProfile("/usr/bin/victim");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->ID, "victim");
  EXPECT_EQ((*found)->Name, "Victim");

  // A record stored so before (behind the hook) still loads as it is.
  auto old = std::make_shared<Profile>();
  old->ID = "inner";
  old->Source = "local";
  ASSERT_FALSE(old->SetKey("core:profiles/local/legacy"));
  old->UpdateMeta();
  auto data = old->MarshalRecord();
  ASSERT_TRUE(data.has_value());
  auto w = record::NewRawWrapper("core", "profiles/local/legacy", *data);
  ASSERT_TRUE(w.has_value());
  {
    auto put = profileDB().PutMany("core");  // a batch skips the hooks
    ASSERT_FALSE(put(*w));
    ASSERT_FALSE(put(nullptr));
  }
  // The check applies to writes and not to loading. The record is found under its key "legacy" and
  // keeps the ID "inner"; neither is adjusted to the other.
  auto legacy = getProfile("local/legacy");
  ASSERT_TRUE(legacy.has_value()) << legacy.error().Message();
  EXPECT_EQ((*legacy)->ID, "inner");
}

TEST_F(ProfileTest, UpdateMetadata) {
  auto p = New(SourceLocal, "meta", "/usr/sbin/NetworkManager", nullptr);
  // The result tells whether something changed. The name is split at its inner capital, and the
  // same call again finds nothing left to do.
  EXPECT_TRUE(p->UpdateMetadata("/usr/sbin/NetworkManager"));
  EXPECT_EQ(p->Name, "Network Manager");
  EXPECT_FALSE(p->UpdateMetadata("/usr/sbin/NetworkManager"));
  // A derived name equal to the file name gets a blank, so that it sticks.
  auto q = New(SourceLocal, "meta2", "/usr/bin/Firefox", nullptr);
  EXPECT_TRUE(q->UpdateMetadata("/usr/bin/Firefox"));
  EXPECT_EQ(q->Name, "Firefox ");
  EXPECT_FALSE(q->UpdateMetadata("/usr/bin/Firefox"));
  // Only local profiles.
  auto s = New(SourceSpecial, "meta3", "/x", nullptr);
  EXPECT_FALSE(s->UpdateMetadata("/x"));
  EXPECT_EQ(q->updateMetadataFromSystem(), Error{});
}

TEST_F(ProfileTest, OptionDefaultsAndAnnotations) {
  EXPECT_EQ(cfgOptionDefaultAction(), "permit");
  EXPECT_EQ(cfgOptionDisableAutoPermit(), 7);
  EXPECT_EQ(*cfgOptionEndpoints(), List{});
  EXPECT_EQ(*cfgOptionServiceEndpoints(), List{"+ Localhost"});
  EXPECT_EQ(*cfgOptionFilterLists(), (List{"TRAC", "MAL", "BAD"}));
  // A table of plain getter functions with their expected defaults. Its 11 entries and
  // cfgOptionDisableAutoPermit above make up the 12 integer options counted below.
  for (auto [get, want] : std::vector<std::pair<int64_t (*)(), int64_t>>{
           {cfgOptionFilterCNAME, 7},         {cfgOptionFilterSubDomains, 7},
           {cfgOptionBlockScopeLocal, 0},     {cfgOptionBlockScopeLAN, 0},
           {cfgOptionBlockScopeInternet, 0},  {cfgOptionBlockP2P, 0},
           {cfgOptionBlockInbound, 0},        {cfgOptionRemoveOutOfScopeDNS, 7},
           {cfgOptionRemoveBlockedDNS, 7},    {cfgOptionDomainHeuristics, 7},
           {cfgOptionPreventBypassing, 7}}) {
    EXPECT_EQ(get(), want);
  }
  EXPECT_TRUE(cfgOptionUseWYR());
  EXPECT_EQ(*cfgOptionWYRUsagePolicy(), List{});
  EXPECT_EQ(*cfgOptionExitHubPolicy(), List{});
  EXPECT_EQ(cfgOptionRoutingAlgorithm(), "double-hop");
  // The sizes have to follow each option that is added or removed: 2 + 5 + 12 + 1 gives 20
  // options. The 12 security level settings are as many as the integer options.
  EXPECT_EQ(cfgStringOptions().size(), 2u);
  EXPECT_EQ(cfgStringArrayOptions().size(), 5u);
  EXPECT_EQ(cfgIntOptions().size(), 12u);
  EXPECT_EQ(cfgBoolOptions().size(), 1u);
  EXPECT_EQ(securityLevelSettings().size(), 12u);

  // Filter-list identifiers: letters, digits and hyphens.
  EXPECT_TRUE(config::SetConfigOption(CfgOptionFilterListsKey, structs::Value(List{"A B"})));
  EXPECT_TRUE(config::SetConfigOption(CfgOptionFilterListsKey, structs::Value(List{"A_B"})));
  EXPECT_EQ(*cfgOptionFilterLists(), (List{"TRAC", "MAL", "BAD"}));

  // Formats the annotation as text and gives "none" if the option lacks it. Rules for endpoints
  // say "Block" for a minus, while the two policies say "Exclude".
  auto names = [](std::string_view key) {
    auto opt = config::GetOption(key);
    auto v = (*opt)->GetAnnotation("norvel/gatewright:ui:endpoint-list:verdict-names");
    return v ? structs::FormatV(*v) : std::string("none");
  };
  EXPECT_EQ(names(CfgOptionEndpointsKey), "map[+:Allow -:Block]");
  EXPECT_EQ(names(CfgOptionServiceEndpointsKey), "map[+:Allow -:Block]");
  EXPECT_EQ(names(CfgOptionWYRUsagePolicyKey), "map[+:Allow -:Exclude]");
  EXPECT_EQ(names(CfgOptionExitHubPolicyKey), "map[+:Allow -:Exclude]");

  auto help = (*config::GetOption(CfgOptionExitHubPolicyKey))->Help;
  EXPECT_EQ(help.find('"'), std::string::npos);
  EXPECT_NE(help.find("`AS123456`"), std::string::npos);
  EXPECT_NE((*config::GetOption(CfgOptionEndpointsKey))->Help.find("`L:MAL`"), std::string::npos);
  auto def = (*config::GetOption(CfgOptionBlockScopeLANKey))->DefaultValue;
  // The default keeps its narrow integer type, although the getter returns it as int64_t.
  EXPECT_EQ(def.kind(), structs::Kind::kUint8);
}

// Tells whether readers of the global values could go on while the global
// configuration profile was being saved.
struct LockProbe final : database::HookBase {
  std::atomic<int> puts{0};
  std::atomic<int> readable{0};
  // Asks the database to call PrePut for records that match the hook's query.
  bool UsesPrePut() override { return true; }
  foundation::Result<database::RecordPtr> PrePut(database::RecordPtr r) override {
    puts++;
    // Only tries the lock. Waiting for it here could hang for good if the writer held it around
    // the save, whereas a failed try just leaves readable behind puts.
    if (cfgLock().try_lock_shared()) {
      readable++;
      cfgLock().unlock_shared();
    }
    return r;
  }
};

TEST_F(ProfileTest, GlobalConfigProfileAtDefaults) {
  auto probe = std::make_shared<LockProbe>();
  // The query is a key prefix, so it covers "special/global-config". The hook is cancelled right
  // after the update, before other tests write the same record.
  auto hook = database::RegisterHook(std::make_shared<database::query::Query>(
                                         database::query::New("core:profiles/special/global")),
                                     probe);
  ASSERT_TRUE(hook.has_value());
  ASSERT_FALSE(updateGlobalConfigProfile(foundation::concurrency::Context::Background(), nullptr));
  ASSERT_FALSE((*hook)->Cancel());
  // At least one write is required; otherwise the comparison below would hold with zero on both
  // sides.
  EXPECT_GE(probe->puts.load(), 1);
  EXPECT_EQ(probe->readable.load(), probe->puts.load());

  auto got = getProfile("special/global-config");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto& g = **got;
  EXPECT_EQ(g.Name, "Global Configuration");
  EXPECT_TRUE(g.Internal);
  const auto& filter = g.Config.at("filter").AsMap();
  EXPECT_EQ(filter.at("defaultAction").AsString(), "permit");
  EXPECT_EQ(structs::FormatV(filter.at("serviceEndpoints")), "[+ Localhost]");
  EXPECT_EQ(structs::FormatV(filter.at("lists")), "[TRAC MAL BAD]");
  EXPECT_EQ(structs::FormatV(filter.at("endpoints")), "[]");
  EXPECT_EQ(structs::FormatV(filter.at("blockLAN")), "0");
  EXPECT_EQ(structs::FormatV(filter.at("includeCNAMEs")), "7");
  // One string, three list and twelve integer options lie under "filter". The remaining four of
  // the 20 options are under "wyr".
  EXPECT_EQ(filter.size(), 1u + 3u + 12u);
  EXPECT_TRUE(filter.contains("endpoints"));
  const auto& wyr = g.Config.at("wyr").AsMap();
  EXPECT_TRUE(wyr.at("use").AsBool());
  EXPECT_EQ(wyr.at("routingAlgorithm").AsString(), "double-hop");
  EXPECT_TRUE(wyr.contains("usagePolicy"));
  EXPECT_TRUE(wyr.contains("exitHubPolicy"));
  std::shared_lock l(cfgLock());
  EXPECT_EQ(globalConfig().cfgDefaultAction, DefaultActionPermit);
  EXPECT_EQ(globalConfig().cfgServiceEndpoints.String(), "[+ Localhost]");
  // The parsed list is sorted, while the stored one above keeps the order TRAC, MAL, BAD.
  EXPECT_EQ(globalConfig().cfgFilterLists, (List{"BAD", "MAL", "TRAC"}));
}

TEST_F(ProfileTest, BadGlobalRuleWarnsRetriesAndClears) {
  // The option's checks would refuse the rule; values from older versions
  // or other writers may still hold one.
  auto opt = *config::GetOption(CfgOptionEndpointsKey);
  // The option is shared by the whole process, so its checks are remembered here and put back at
  // the end. The lock covers just the change of the fields and is released before SetConfigOption
  // runs.
  opt->Lock();
  auto fn = opt->ValidationFunc;
  auto re = opt->ValidationRegex;
  auto compiled = opt->compiledRegex_;
  opt->ValidationFunc = nullptr;
  opt->compiledRegex_ = nullptr;
  opt->Unlock();
  ASSERT_FALSE(config::SetConfigOption(CfgOptionEndpointsKey,
                                       structs::Value(List{"+ LAN", "+ no such thing here"})));
  Error err = updateGlobalConfigProfile(foundation::concurrency::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  auto f = Host::Get().profiles->FailureStatus();
  EXPECT_EQ(f.level, modules::FailureWarning);
  EXPECT_EQ(f.id, "profile:global-profile-error");
  EXPECT_TRUE(f.message.starts_with("Some global settings might not be applied correctly. You "
                                    "can try restarting the Gatewright to resolve this problem. "
                                    "Error: "));
  EXPECT_TRUE(f.message.ends_with(err.Message())) << f.message;
  auto task = detail::retryTaskForTesting();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->Name(), "retry updating global config profile");
  auto wait = task->ExecuteAt() - modules::WallClock::now();
  // The retry is planned by the real wall clock. The time left can be at most 15 s and shrinks
  // while the test runs, so the lower bound leaves 5 s for a slow machine.
  EXPECT_GT(wait, 10s);
  EXPECT_LE(wait, 15s);
  {
    std::shared_lock l(cfgLock());
    // A bad rule does not cost the good ones: "+ LAN" is in force although the update returned an
    // error.
    EXPECT_EQ(globalConfig().cfgEndpoints.String(), "[+ LAN]");
  }

  ASSERT_FALSE(config::SetConfigOption(CfgOptionEndpointsKey, structs::Value(List{"+ LAN"})));
  EXPECT_FALSE(updateGlobalConfigProfile(foundation::concurrency::Context::Background(), nullptr));
  // A later update that succeeds withdraws the warning by itself.
  EXPECT_EQ(Host::Get().profiles->FailureStatus().level, modules::FailureNone);
  ASSERT_FALSE(config::SetConfigOption(CfgOptionEndpointsKey, structs::Value()));
  opt->Lock();
  opt->ValidationFunc = fn;
  opt->compiledRegex_ = compiled;
  opt->ValidationRegex = re;
  opt->Unlock();
}

TEST_F(ProfileTest, NetworkRatingMigration) {
  // The start ran it with every option at its default.
  EXPECT_TRUE(profileDB().Get("core:migrations/profile").has_value());
  EXPECT_FALSE(status::NetworkRatingEnabled());
  ASSERT_FALSE(detail::runNetworkRatingMigrationForTesting(foundation::concurrency::Context::Background()));
  EXPECT_FALSE(status::NetworkRatingEnabled());

  // 6 is a selectable value; 3 is not, but older settings may hold it.
  auto opt = *config::GetOption(CfgOptionBlockScopeLANKey);
  for (int value : {6, 3}) {
    SCOPED_TRACE(value);
    opt->Lock();
    auto possible = opt->PossibleValues;
    auto compiled = opt->compiledRegex_;
    // For 3 the list of possible values and the compiled check are taken away, or SetConfigOption
    // would refuse it. Both are back before the migration runs, so it meets a normal option with
    // an unusual value.
    if (value == 3) {
      opt->PossibleValues.reset();
      opt->compiledRegex_ = nullptr;
    }
    opt->Unlock();
    Error setErr = config::SetConfigOption(CfgOptionBlockScopeLANKey, structs::Value(value));
    ASSERT_FALSE(setErr) << setErr.Message();
    opt->Lock();
    opt->PossibleValues = possible;
    opt->compiledRegex_ = compiled;
    opt->Unlock();
    ASSERT_FALSE(detail::runNetworkRatingMigrationForTesting(
        foundation::concurrency::Context::Background()));
    EXPECT_TRUE(status::NetworkRatingEnabled());
    // Both the option and the rating are taken back after each round. Otherwise the round for 3
    // would find the rating still on from the round for 6 and prove nothing.
    ASSERT_FALSE(config::SetConfigOption(CfgOptionBlockScopeLANKey, structs::Value()));
    ASSERT_FALSE(status::SetNetworkRating(false));
  }
}

// Gives midnight UTC at the start of the day, which the cases on the exact limit rely on.
std::chrono::sys_seconds utc(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d);
}

TEST_F(ProfileTest, SpecialProfilesResetOnTheirDates) {
  struct Case {
    std::string name;
    std::string id;
    std::chrono::sys_seconds created;
    int64_t lastEdited;
    bool reset;
  };
  const std::chrono::sys_seconds day = utc(2021, 11, 20);
  // The limit is strict: a resolver profile from 19 November 2021 is reset, one from midnight on
  // the 20th is kept. For the app, one second before 8 September decides. A LastEdited other than
  // 0 keeps even an old profile, and "_system" is kept whatever its age.
  for (const auto& c : std::vector<Case>{
           {"resolver before", "_system-resolver", utc(2021, 11, 19), 0, true},
           {"resolver at midnight", "_system-resolver", day, 0, false},
           {"resolver edited", "_system-resolver", utc(2021, 11, 19), 5, false},
           {"app before", "_gatewright-app", utc(2021, 9, 8) - 1s, 0, true},
           {"app at midnight", "_gatewright-app", utc(2021, 9, 8), 0, false},
           {"system never", "_system", utc(2020, 1, 1), 0, false},
       }) {
    SCOPED_TRACE(c.name);
    auto old = New(SourceLocal, c.id, "", nullptr);
    // New stamps the profile with fakeNow, so the creation time of the case has to be set
    // afterwards and before the save.
    old->Created = c.created.time_since_epoch().count();
    old->LastEdited = c.lastEdited;
    old->Name = "stored";
    ASSERT_FALSE(old->Save());
    auto got = GetProfile(SourceLocal, c.id, "/bin/x", true);
    ASSERT_TRUE(got.has_value());
    // A reset lookup builds anew; the stored record counts on a plain one.
    auto* active = (*got).get();
    // Ten hours ahead is far beyond the idle limit, so this clears the profile just made active,
    // and the next lookup has to read the stored record. The time is passed as an argument and
    // fakeNow itself does not move.
    cleanActiveProfilesAt(fakeNow + 10 * 3600);
    EXPECT_EQ(getActiveProfile(makeScopedID(SourceLocal, c.id)), nullptr);
    (void)active;
    got = GetProfile(SourceLocal, c.id, "/bin/x", false);
    ASSERT_TRUE(got.has_value());
    // "stored" serves as a marker: a profile read from the record still has that name, and one
    // built anew does not.
    EXPECT_EQ((*got)->Name != "stored", c.reset);
    if (c.reset && c.id == "_system-resolver") {
      EXPECT_EQ((*got)->GetServiceEndpoints().String(),
                "[+ Localhost, + LAN UDP/5353, + LAN UDP/5355, + LAN UDP/1900]");
      // Set and empty at once: the profile chooses no filter lists, which differs from leaving the
      // choice unset.
      EXPECT_TRUE((*got)->filterListsSet);
      EXPECT_TRUE((*got)->filterListIDs.empty());
      EXPECT_EQ((*got)->defaultAction, DefaultActionPermit);
    }
  }
  // Day 31 of February does not exist and the second text is no date at all. Both give false, so a
  // mistyped limit never resets a profile.
  EXPECT_FALSE(canBeUpgraded(*New(SourceLocal, "x", "", nullptr), "31.2.2021"));
  EXPECT_FALSE(canBeUpgraded(*New(SourceLocal, "x", "", nullptr), "not a date"));
}

TEST_F(ProfileTest, SpecialProfilesBuiltAndNamed) {
  // Null means that there is no built-in profile for the identifier. "_unsolicited" belongs here
  // too, despite its underscore.
  EXPECT_EQ(getSpecialProfile("", "/x"), nullptr);
  EXPECT_EQ(getSpecialProfile("_unsolicited", "/x"), nullptr);
  EXPECT_EQ(getSpecialProfile("_other", "/x"), nullptr);
  auto core = getSpecialProfile("_gatewright", "/x");
  ASSERT_NE(core, nullptr);
  EXPECT_TRUE(core->Internal);
  auto app = getSpecialProfile("_gatewright-app", "/x");
  EXPECT_TRUE(app->Internal);
  EXPECT_EQ(app->defaultAction, DefaultActionBlock);
  EXPECT_EQ(app->GetEndpoints().size(), 2u);
  auto notifier = getSpecialProfile("_gatewright-notifier", "/x");
  EXPECT_TRUE(notifier->Internal);
  EXPECT_EQ(notifier->GetEndpoints().String(), "[+ Localhost]");
  EXPECT_FALSE(getSpecialProfile("_system-resolver", "/x")->Internal);

  // "_unsolicited" with nothing stored: an ordinary local profile, named at
  // its first metadata update.
  auto noise = GetProfile(SourceLocal, "_unsolicited", "", false);
  ASSERT_TRUE(noise.has_value());
  EXPECT_FALSE((*noise)->Internal);
  EXPECT_TRUE((*noise)->Config.empty());
  // The profile was looked up without a path, so this call fills in LinkedPath along with the
  // name. The repeated call below then has nothing to change.
  EXPECT_TRUE((*noise)->UpdateMetadata("/proc/noise"));
  EXPECT_EQ((*noise)->Name, "Network Noise");
  EXPECT_EQ((*noise)->LinkedPath, "/proc/noise");
  EXPECT_FALSE((*noise)->UpdateMetadata("/proc/noise"));
  // A name the user edited goes back to the fixed one.
  (*noise)->Name = "Mine";
  EXPECT_TRUE((*noise)->UpdateMetadata("/proc/noise"));
  EXPECT_EQ((*noise)->Name, "Network Noise");

  // An empty identifier never yields a special profile.
  auto byPath = GetProfile(SourceLocal, "", "/opt/never/special", false);
  ASSERT_TRUE(byPath.has_value());
  // The built-in identifiers begin with an underscore, so one generated for a path must not.
  EXPECT_FALSE((*byPath)->ID.starts_with("_"));
}

}  // namespace
}  // namespace firewall::profile
