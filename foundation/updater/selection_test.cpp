/*
 * Checks how a registry picks a version of a resource, how refusing a version changes the pick,
 * and which versions and stored files a purge removes. Versions go in through AddResource or
 * AddResources, SelectVersions sorts the list newest first and sets the selection, and Purge then
 * counts its boundary along that list from the active, selected and newest stable versions. One
 * test adds a version after the selection in order to purge an unsorted list. The purge tests also
 * write files to the fixture's storage, because the list and the disk change in separate steps.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/updater/fixture_test.hpp"

namespace foundation::updater {
namespace {

using testing::RegistryFixture;
using SelectionTest = RegistryFixture;

// The first four fields follow the order of AddResource's arguments after the identifier, so a
// bare {"1.0.0"} is a stable version that is neither stored nor the current release. AddResource
// has no argument for blacklisted; the helpers set that flag on the list afterwards.
struct V {
  const char* text;
  bool available = false;
  bool current = false;
  bool pre = false;
  bool blacklisted = false;
};

// Adds the versions to a fresh resource "all/r.bin" and refuses the marked
// ones without a new selection.
void addAll(ResourceRegistry& reg, const std::vector<V>& vs) {
  for (const V& v : vs) {
    // An Error is true on failure. ASSERT_FALSE returns from this helper only, so the calling test
    // runs on after a failure here.
    ASSERT_FALSE(reg.AddResource("all/r.bin", v.text, v.available, v.current, v.pre)) << v.text;
  }
  auto r = reg.getResource("all/r.bin");
  r->Lock();
  // The flag is set directly because Resource::Blacklist fails when fewer than two usable versions
  // are left, and selects anew when it succeeds. The case with only refused versions could not be
  // built through it.
  for (const V& v : vs) {
    if (!v.blacklisted) continue;
    for (auto& rv : r->Versions) {
      if (rv->EqualsVersion(v.text)) rv->Blacklisted = true;
    }
  }
  r->Unlock();
}

// In the refused case 2.0.0 is the current release but blacklisted, so the search for a current
// release ends there; pre-releases are off, and the stable pass yields 1.5.0. In the fall-back
// cases no version passes any step, and the front of the sorted list is taken even when it is
// refused or not stored.
TEST_F(SelectionTest, SelectsByDevModeCurrentReleasePreReleasesStableAndFallBack) {
  struct Case {
    const char* name;
    bool online, usePre, devMode;
    std::vector<V> versions;
    // The canonical text of the expected version, so the input "0" is expected as "0.0.0".
    const char* want;
  } cases[] = {
      {"offline: a current release that is not stored gives way to a stored one",
       false,
       false,
       false,
       {{"2.0.0", false, true}, {"1.0.0", true}},
       "1.0.0"},
      {"online: the current release",
       true,
       false,
       false,
       {{"2.0.0", false, true}, {"1.0.0", true}},
       "2.0.0"},
      {"a refused current release",
       false,
       false,
       false,
       {{"2.0.0", true, true, false, true}, {"1.5.0", true}},
       "1.5.0"},
      {"pre-releases on: the current release still wins",
       false,
       true,
       false,
       {{"2.1.0-beta", true}, {"2.0.0", true, true}},
       "2.0.0"},
      {"pre-releases on, no current release: the newest",
       false,
       true,
       false,
       {{"2.1.0-beta", true}, {"2.0.0", true}},
       "2.1.0-beta"},
      {"pre-releases off: the newest stable",
       false,
       false,
       false,
       {{"2.1.0-beta", true}, {"2.0.0", true}},
       "2.0.0"},
      {"a version from a pre-release index counts as pre-release",
       false,
       false,
       false,
       {{"3.0.0", true, false, true}, {"2.0.0", true}},
       "2.0.0"},
      {"development mode: the stored development version beats the current release",
       false,
       false,
       true,
       {{"0", true}, {"1.0.0", true, true}},
       "0.0.0"},
      {"development mode without a stored development version",
       false,
       false,
       true,
       {{"0"}, {"1.0.0", true, true}},
       "1.0.0"},
      {"development version without development mode",
       false,
       false,
       false,
       {{"0", true}, {"1.0.0", true}},
       "1.0.0"},
      {"only refused versions: the newest, by the fall-back",
       false,
       false,
       false,
       {{"1.0.0", true, false, false, true}, {"2.0.0", true, false, false, true}},
       "2.0.0"},
      {"offline with nothing stored: the newest, by the fall-back",
       false,
       false,
       false,
       {{"1.0.0"}, {"2.0.0", false, true}},
       "2.0.0"},
      {"only pre-releases, pre-releases off: the fall-back",
       false,
       false,
       false,
       {{"1.0.0-rc", true}, {"1.0.0-beta", true}},
       "1.0.0-rc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one identifier, so versions left from an earlier case would take part in
    // this selection.
    reg_->ResetResources();
    reg_->Online = c.online;
    reg_->SetUsePreReleases(c.usePre);
    reg_->SetDevMode(c.devMode);
    addAll(*reg_, c.versions);
    reg_->SelectVersions();
    EXPECT_EQ(selected("all/r.bin"), c.want);
  }
}

TEST_F(SelectionTest, SortsNewestFirstBySemanticOrder) {
  // Added out of order, since new versions are appended and only a selection sorts them. "1.2" is
  // listed under its canonical text 1.2.0.
  for (const char* v : {"1.2.3-beta.2", "1.2.3", "1.2.3-beta.b", "1.2", "1.2.3-beta.10",
                        "1.2.4-alpha", "1.2.3-beta"}) {
    ASSERT_FALSE(reg_->AddResource("all/r.bin", v, true, false, false));
  }
  reg_->SelectVersions();
  auto got = versions("all/r.bin");
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2),
            (std::vector<std::string>{"1.2.4-alpha", "1.2.3"}));
  EXPECT_EQ(got.back(), "1.2.0");
  // A smaller index means newer. An absent version is found at the end, so an absent newer one
  // fails the check; the length check of 7 below shows that none was lost.
  auto before = [&](const std::string& newer, const std::string& older) {
    return std::find(got.begin(), got.end(), newer) < std::find(got.begin(), got.end(), older);
  };
  EXPECT_TRUE(before("1.2.3", "1.2.3-beta"));
  // Numeric parts of a label compare as numbers, so 10 is newer than 2, although as text "10"
  // would sort before "2".
  EXPECT_TRUE(before("1.2.3-beta.10", "1.2.3-beta.2"));
  // A part with letters ranks above a purely numeric one.
  EXPECT_TRUE(before("1.2.3-beta.b", "1.2.3-beta.10"));

  auto r = resource("all/r.bin");
  r->Lock();
  EXPECT_EQ(r->Len(), 7u);
  // Less is true when the first index holds the newer version, so sorting by it gives a descending
  // list.
  EXPECT_TRUE(r->Less(0, 1));
  EXPECT_FALSE(r->Less(1, 0));
  // The swap leaves the list unsorted until the next selection; 1.2.3 was second and now comes
  // first.
  r->Swap(0, 1);
  EXPECT_EQ(r->Versions[0]->VersionNumber, "1.2.3");
  r->Unlock();
}

TEST_F(SelectionTest, LabelsWithoutAConsistentOrderStillSelect) {
  // 1.0.0-a < 1.0.0-a.1 < 1.0.0-a.b < 1.0.0-a: the order has a cycle.
  reg_->SetUsePreReleases(true);
  for (const char* v : {"1.0.0-a", "1.0.0-a.1", "1.0.0-a.b", "0.9.0"}) {
    ASSERT_FALSE(reg_->AddResource("all/r.bin", v, true, false, false));
  }
  // With this cycle the first sort gives a.1, a, a.b, 0.9.0: each neighbour is in order, though
  // a.b also ranks above a.1. Further sorts then move nothing. The test asks only that selecting
  // repeatedly ends, loses no version and picks one.
  for (int i = 0; i < 3; ++i) reg_->SelectVersions();
  EXPECT_EQ(versions("all/r.bin").size(), 4u);
  EXPECT_NE(selected("all/r.bin"), "<none>");
  // 0.9.0 is older than every 1.0.0 label, so its place does not depend on the cycle.
  EXPECT_EQ(versions("all/r.bin").back(), "0.9.0");
}

TEST_F(SelectionTest, SelectionOfAResourceWithoutVersionsSelectsNothing) {
  // "x" does not parse, so AddResource reports an error and no version is appended. The selection
  // then meets an empty list and must leave the selected version null.
  EXPECT_TRUE(reg_->AddResource("all/r.bin", "x", true, true, false));
  reg_->SelectVersions();
  EXPECT_EQ(selected("all/r.bin"), "<none>");
  EXPECT_TRUE(reg_->GetSelectedVersions().empty());
}

TEST_F(SelectionTest, GetSelectedVersionsAndAnyVersionAvailable) {
  EXPECT_TRUE(reg_->GetSelectedVersions().empty());
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "1.0.0", true, true, false));
  // Not stored, yet selected below either way: online as the current release, offline by the
  // fall-back to the newest version.
  ASSERT_FALSE(reg_->AddResource("all/b.bin", "2.0.0", false, true, false));
  reg_->SelectVersions();
  EXPECT_EQ(reg_->GetSelectedVersions(),
            (std::map<std::string, std::string>{{"all/a.bin", "1.0.0"}, {"all/b.bin", "2.0.0"}}));
  EXPECT_TRUE(resource("all/a.bin")->AnyVersionAvailable());
  EXPECT_FALSE(resource("all/b.bin")->AnyVersionAvailable());
}

TEST_F(SelectionTest, EqualsVersionParsesLeniently) {
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "1.2", true, true, false));
  auto r = resource("all/a.bin");
  r->Lock();
  auto v = r->Versions[0];
  r->Unlock();
  EXPECT_EQ(v->String(), "1.2.0");
  EXPECT_TRUE(v->EqualsVersion("v1.2"));
  // Build metadata takes no part in the comparison.
  EXPECT_TRUE(v->EqualsVersion("1.2.0+build7"));
  EXPECT_FALSE(v->EqualsVersion("1.2.0-rc"));
  // Text that does not parse equals no version; the parse error is not passed on.
  EXPECT_FALSE(v->EqualsVersion("not a version"));
}

// The development version 0.0.0 does not count as usable, so 1.0.0 beside it is the last one and
// cannot be refused.
TEST_F(SelectionTest, BlacklistNeedsTwoUsableVersionsAndSelectsAnew) {
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "1.0.0", true, false, false));
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "0", true, false, false));
  auto r = resource("all/a.bin");
  Error e = r->Blacklist("1.0.0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "cannot blacklist last version");

  ASSERT_FALSE(reg_->AddResource("all/a.bin", "1.1.0", true, false, false));
  reg_->SelectVersions();
  EXPECT_EQ(selected("all/a.bin"), "1.1.0");
  // With 1.1.0 added, two usable versions pass the count, which is checked first, so the look-up
  // is reached. An unknown version and unparsable text give the same message.
  e = r->Blacklist("9.9.9");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "could not find version");
  e = r->Blacklist("junk");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "could not find version");

  auto f = r->GetFile();
  ASSERT_TRUE(f);
  // The handle refuses its own version, and Blacklist selects anew at once, so 1.0.0 is selected
  // without a call to SelectVersions.
  EXPECT_FALSE(f->Blacklist());  // 1.1.0
  EXPECT_EQ(selected("all/a.bin"), "1.0.0");
  e = r->Blacklist("1.0.0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "cannot blacklist last version");

  // The failed calls must have left no mark: only 1.1.0 is flagged.
  auto exp = r->Export();
  for (const auto& v : *exp.Versions) {
    EXPECT_EQ(v.Blacklisted, v.VersionNumber == "1.1.0") << v.VersionNumber;
  }
}

// Purge cases over files in the storage. Versions are given newest first.
struct PurgeCase {
  const char* name;
  const char* identifier;
  std::vector<V> versions;
  const char* active;  // nullptr: none
  // Values below 2 are raised to 2 by the purge.
  int extra;
  std::vector<std::string> keep;  // versions left, in order
};

// Runs a purge case from fresh resources and compares both the remaining list and the remaining
// files with the expected versions. Resetting the resources leaves stored files alone, so a test
// can put unpacked forms in place before calling run.
class PurgeTest : public RegistryFixture {
 protected:
  void run(const PurgeCase& c) {
    SCOPED_TRACE(c.name);
    reg_->ResetResources();
    std::vector<std::string> files;
    for (const V& v : c.versions) {
      // The canonical text is needed here, as a ResourceVersion builds its storage path from it; a
      // file named after a short text would not be the one purged.
      std::string path = GetVersionedPath(c.identifier, semverText(v.text));
      put(path);
      files.push_back(path);
      // Every version is added as stored, whatever its available field says, because its file was
      // just written.
      ASSERT_FALSE(reg_->AddResource(c.identifier, v.text, true, v.current, v.pre));
    }
    auto r = resource(c.identifier);
    r->Lock();
    // The list is still in the order of adding, so the indexes match those of the case. Selecting
    // first could reorder it.
    for (size_t i = 0; i < c.versions.size(); ++i) {
      if (c.versions[i].blacklisted) r->Versions[i]->Blacklisted = true;
    }
    r->selectVersion();
    // Set after the selection and without markActiveWithLocking, so no change callback runs. With
    // a null active the resource counts as not in use.
    for (auto& v : r->Versions) {
      if (c.active != nullptr && v->EqualsVersion(c.active)) r->ActiveVersion = v;
    }
    r->Unlock();

    reg_->Purge(c.extra);
    EXPECT_EQ(versions(c.identifier), c.keep);
    // The list alone proves little about the disk, since a version is dropped even when removing
    // its file fails.
    for (size_t i = 0; i < c.versions.size(); ++i) {
      bool kept =
          std::find(c.keep.begin(), c.keep.end(), semverText(c.versions[i].text)) != c.keep.end();
      EXPECT_EQ(exists(files[i]), kept) << files[i];
    }
  }
  // The text must parse, as the result is dereferenced without a check.
  static std::string semverText(const char* v) { return utils::semver::Parse(v)->String(); }
};

TEST_F(PurgeTest, KeepsEverythingUpToTheBoundaryPlusExtra) {
  const std::vector<V> five = {{"5.0.0", true, true}, {"4.0.0"}, {"3.0.0"}, {"2.0.0"}, {"1.0.0"}};
  // The boundary is the index after the last version that must stay, plus the extra. With 5.0.0
  // selected and active and extra 3 it is 1 + 3 = 4, so only 1.0.0 goes. With 2.0.0 active it is 4
  // + 3 = 7, beyond the five entries, so nothing goes. When 4.0.0 is the newest stable version at
  // index 2, it is 3 + 2 = 5 of six. Without a stable version no boundary is found.
  PurgeCase cases[] = {
      {"newest selected and active, extra 3",
       "all/r.bin",
       five,
       "5.0.0",
       3,
       {"5.0.0", "4.0.0", "3.0.0", "2.0.0"}},
      {"2 active: the boundary lies past the end",
       "all/r.bin",
       five,
       "2.0.0",
       3,
       {"5.0.0", "4.0.0", "3.0.0", "2.0.0", "1.0.0"}},
      {"extra 1 behaves as extra 2", "all/r.bin", five, "5.0.0", 1, {"5.0.0", "4.0.0", "3.0.0"}},
      {"extra 2", "all/r.bin", five, "5.0.0", 2, {"5.0.0", "4.0.0", "3.0.0"}},
      {"not in use", "all/r.bin", five, nullptr, 2, {"5.0.0", "4.0.0", "3.0.0"}},
      {"every version a pre-release",
       "all/r.bin",
       {{"5.0.0-b", true, true}, {"4.0.0-b"}, {"3.0.0-b"}, {"2.0.0-b"}, {"1.0.0-b"}},
       "5.0.0-b",
       2,
       {"5.0.0-b", "4.0.0-b", "3.0.0-b", "2.0.0-b", "1.0.0-b"}},
      {"the newest stable version is kept past pre-releases",
       "all/r.bin",
       {{"6.0.0-b", true, true}, {"5.0.0-b"}, {"4.0.0"}, {"3.0.0"}, {"2.0.0"}, {"1.0.0"}},
       "6.0.0-b",
       2,
       {"6.0.0-b", "5.0.0-b", "4.0.0", "3.0.0", "2.0.0"}},
      {"a refused version pauses purging",
       "all/r.bin",
       {{"5.0.0", true, true},
        {"4.0.0"},
        {"3.0.0"},
        {"2.0.0"},
        {"1.0.0", false, false, false, true}},
       "5.0.0",
       2,
       {"5.0.0", "4.0.0", "3.0.0", "2.0.0", "1.0.0"}},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(PurgeTest, RemovesTheUnpackedFormsOfPackedKindsOnly) {
  // A ".gz" file unpacks beside itself.
  put("all/db_v1-0-0.mmdb");
  put("all/db_v2-0-0.mmdb");
  // Four versions with extra 2 give boundary 3, so only 1.0.0 goes. Cutting ".gz" from its path
  // names the unpacked file put above; that of the kept 2.0.0 must survive.
  run({"gz",
       "all/db.mmdb.gz",
       {{"4.0.0", true, true}, {"3.0.0"}, {"2.0.0"}, {"1.0.0"}},
       "4.0.0",
       2,
       {"4.0.0", "3.0.0", "2.0.0"}});
  EXPECT_FALSE(exists("all/db_v1-0-0.mmdb"));
  EXPECT_TRUE(exists("all/db_v2-0-0.mmdb"));

  // A ".zip" archive's directory goes with everything in it.
  std::filesystem::create_directories(stored("all/ui/a_v1-0-0"));
  std::filesystem::create_directories(stored("all/ui/b_v1-0-0/inner"));
  put("all/ui/b_v1-0-0/inner/file");
  run({"zip empty",
       "all/ui/a.zip",
       {{"4.0.0", true, true}, {"3.0.0"}, {"2.0.0"}, {"1.0.0"}},
       "4.0.0",
       2,
       {"4.0.0", "3.0.0", "2.0.0"}});
  EXPECT_FALSE(exists("all/ui/a_v1-0-0"));
  run({"zip full",
       "all/ui/b.zip",
       {{"4.0.0", true, true}, {"3.0.0"}, {"2.0.0"}, {"1.0.0"}},
       "4.0.0",
       2,
       {"4.0.0", "3.0.0", "2.0.0"}});
  EXPECT_FALSE(exists("all/ui/b_v1-0-0"));

  // Another extension is part of the name: the file without it stays.
  put("all/list");
  put("all/list_v1-0-0");
  // The purged file is all/list_v1-0-0.txt, and cutting its extension would name the file put
  // above.
  run({"other extension",
       "all/list.txt",
       {{"4.0.0", true, true}, {"3.0.0"}, {"2.0.0"}, {"1.0.0"}},
       "4.0.0",
       2,
       {"4.0.0", "3.0.0", "2.0.0"}});
  EXPECT_TRUE(exists("all/list_v1-0-0"));
}

// Update cycles of a zip resource: each brings a new current release that
// is unpacked, selected and taken into use, then the purge runs with the
// host's extra of 3. Only the kept versions' archives and folders remain.
TEST_F(PurgeTest, UpdateCyclesLeaveOnlyTheKeptVersionsFolders) {
  const std::string id = "all/ui/modules/assets.zip";
  for (int cycle = 1; cycle <= 9; ++cycle) {
    SCOPED_TRACE(cycle);
    std::string v = fmt::format("1.{}.0", cycle);
    std::string dir = fmt::format("all/ui/modules/assets_v1-{}-0", cycle);
    put(dir + ".zip");
    put(dir + "/index.html");
    put(dir + "/js/app.js");
    std::filesystem::create_directories(stored(dir + "/empty"));
    ASSERT_FALSE(reg_->AddResources({{id, v}}, false, true, false));
    // Marks the version just announced by the index as stored. Passing false for the current
    // release does not clear the mark set by the line before.
    ASSERT_FALSE(reg_->AddResource(id, v, true, false, false));
    reg_->SelectVersions();
    auto f = resource(id)->GetFile();
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->Version(), v);
    // Must precede the purge: the previous cycle's version would otherwise still be the active one
    // and push the boundary one further.
    f->markActiveWithLocking();
    // The newest version is both active and selected, so the boundary is 1 + 3 = 4. The first
    // removal comes in cycle 5, which drops 1.1.0.
    reg_->Purge(3);
  }
  // A set, because directory iteration has no fixed order.
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(stored("all/ui/modules"))) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"assets_v1-6-0", "assets_v1-6-0.zip", "assets_v1-7-0",
                                         "assets_v1-7-0.zip", "assets_v1-8-0", "assets_v1-8-0.zip",
                                         "assets_v1-9-0", "assets_v1-9-0.zip"}));
  EXPECT_EQ(versions(id), (std::vector<std::string>{"1.9.0", "1.8.0", "1.7.0", "1.6.0"}));
}

// The removal of an unpacked folder follows no link and stays inside the
// storage: a link in the folder goes, what it points at stays; a folder
// reached through a linked directory is not touched.
TEST_F(PurgeTest, UnpackedFoldersAreRemovedWithoutFollowingLinks) {
  const std::string outside = base_ + "/outside";
  std::filesystem::create_directories(outside + "/keep");
  std::ofstream(outside + "/keep/file") << "precious";

  std::filesystem::create_directories(stored("all/ui/a_v1-0-0/sub"));
  std::filesystem::create_directory_symlink(outside, stored("all/ui/a_v1-0-0/sub/out"));
  std::filesystem::create_symlink(outside + "/keep/file", stored("all/ui/a_v1-0-0/f"));
  run({"links inside",
       "all/ui/a.zip",
       {{"4.0.0", true, true}, {"3.0.0"}, {"2.0.0"}, {"1.0.0"}},
       "4.0.0",
       2,
       {"4.0.0", "3.0.0", "2.0.0"}});
  EXPECT_FALSE(exists("all/ui/a_v1-0-0"));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep/file"));

  // The unpacked path itself a link to a directory: only the link goes.
  std::filesystem::create_directory_symlink(outside, stored("all/ui/b_v1-0-0"));
  // The purge uses lstat, which reports the link itself and not a directory, so the link is
  // removed as a single entry and the tree removal is not used.
  run({"the folder a link",
       "all/ui/b.zip",
       {{"4.0.0", true, true}, {"3.0.0"}, {"2.0.0"}, {"1.0.0"}},
       "4.0.0",
       2,
       {"4.0.0", "3.0.0", "2.0.0"}});
  EXPECT_FALSE(exists("all/ui/b_v1-0-0"));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep/file"));

  // A linked directory on the way: the archive file goes as any stored
  // file does, the folder behind the link stays.
  std::filesystem::create_directories(outside + "/c_v1-0-0/x");
  std::filesystem::create_directory_symlink(outside, stored("all/linked"));
  // The archives are written through the link into the outside directory. Here lstat does resolve
  // the link on the way and sees a real folder, so it is the removal within the storage that has
  // to leave it alone.
  run({"a link on the way",
       "all/linked/c.zip",
       {{"4.0.0", true, true}, {"3.0.0"}, {"2.0.0"}, {"1.0.0"}},
       "4.0.0",
       2,
       {"4.0.0", "3.0.0", "2.0.0"}});
  EXPECT_TRUE(std::filesystem::exists(outside + "/c_v1-0-0/x"));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep/file"));
}

TEST_F(PurgeTest, ADottedLabelNeverNamesAnotherVersionsFile) {
  // 1.2.3-beta.2 arrives after the last selection, so the list is not
  // sorted and it is purged while the older 1.2.3-beta is kept. Its file
  // name ends in ".2"; the file without that ending is 1.2.3-beta's.
  for (const char* v : {"2.0.0", "1.9.0", "1.2.3-beta"}) {
    put(GetVersionedPath("d/tool", utils::semver::Parse(v)->String()));
    ASSERT_FALSE(reg_->AddResource("d/tool", v, true, std::string(v) == "2.0.0", false));
  }
  reg_->SelectVersions();
  put("d/tool_v1-2-3-beta.2");
  ASSERT_FALSE(reg_->AddResource("d/tool", "1.2.3-beta.2", true, false, false));

  // No active version is set and 2.0.0 is selected and stable, so the boundary is 1 + 2 = 3 and
  // the appended 1.2.3-beta.2 at index 3 goes. Selecting again first would have sorted the list.
  reg_->Purge(2);
  EXPECT_EQ(versions("d/tool"), (std::vector<std::string>{"2.0.0", "1.9.0", "1.2.3-beta"}));
  EXPECT_FALSE(exists("d/tool_v1-2-3-beta.2"));
  EXPECT_TRUE(exists("d/tool_v1-2-3-beta"));
}

TEST_F(PurgeTest, TheSelectedVersionsFileStaysWhenAnIndexWritesShortVersions) {
  // An index writing "1.2" at every check adds nothing new, so no duplicate
  // of the selected version can fall past the boundary.
  put("all/a_v1-2-0.bin");
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "1.2.0", true, false, false));
  for (int check = 0; check < 6; ++check) {
    // Adding with available false does not clear the stored flag set above; flags other than the
    // current release are only ever raised.
    ASSERT_FALSE(reg_->AddResources({{"all/a.bin", "1.2"}}, false, true, false));
    reg_->SelectVersions();
    reg_->Purge(2);
  }
  // With a single entry the walk ends before a boundary is found, so the purge removes nothing.
  EXPECT_EQ(versions("all/a.bin"), std::vector<std::string>{"1.2.0"});
  EXPECT_TRUE(exists("all/a_v1-2-0.bin"));
}

TEST_F(PurgeTest, AFailedRemovalStillDropsTheVersion) {
  // The oldest file is missing: a warning, and the version leaves the list.
  std::vector<V> vs = {{"4.0.0", true, true}, {"3.0.0"}, {"2.0.0"}, {"1.0.0"}};
  for (const V& v : vs)
    ASSERT_FALSE(reg_->AddResource("all/m.bin", v.text, true, v.current, false));
  reg_->SelectVersions();
  // None of the files was written, but only the one past the boundary is tried. The list is cut to
  // the boundary whatever the removal returns.
  reg_->Purge(2);
  EXPECT_EQ(versions("all/m.bin"), (std::vector<std::string>{"4.0.0", "3.0.0", "2.0.0"}));
}

}  // namespace
}  // namespace foundation::updater
