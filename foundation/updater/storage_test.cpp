/*
 * Tests the updater's registry against real files in a fixture directory: loading index files,
 * scanning the storage, building the symlink tree, computing relative paths and exporting to JSON.
 * Typically a test puts files into the storage, runs registry operations and compares the exported
 * resources or the error text. Two tests change the working directory, which belongs to the whole
 * process, and have to restore it. An Error converts to true on failure, so ASSERT_FALSE around a
 * call expects success.
 */
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/updater/fixture_test.hpp"
#include "foundation/updater/fs.hpp"

namespace foundation::updater {
namespace {

using testing::RegistryFixture;
using IndexTest = RegistryFixture;
using StorageTest = RegistryFixture;

// Writes a zip archive holding the given entries (name -> content; a name
// ending in "/" is a directory).
void writeZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  // zip_open does not create missing parent directories.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << "zip_open " << err;
  for (const auto& [name, content] : entries) {
    if (name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // The final 0 leaves the buffer with the caller, and libzip reads it in zip_close, so entries
    // has to outlive that call.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

Error load(ResourceRegistry& reg) { return reg.LoadIndexes(concurrency::Context::Background()); }

TEST_F(IndexTest, AnIndexNamesCurrentReleasesThatAreNotStored) {
  put("stable.json", R"({"all/a.bin": "1.0.0", "linux_amd64/core/tool": "v2.1"})");
  put("beta.json", R"({"all/a.bin": "1.1.0-beta"})");
  reg_->AddIndex({"stable.json", false});
  reg_->AddIndex({"beta.json", true});
  ASSERT_FALSE(load(*reg_));

  auto a = *resource("all/a.bin")->Export().Versions;
  ASSERT_EQ(a.size(), 2u);
  // Each index moves the current release; the later one wins.
  EXPECT_EQ(a[0].VersionNumber, "1.0.0");
  EXPECT_FALSE(a[0].CurrentRelease);
  EXPECT_FALSE(a[0].PreRelease);
  EXPECT_EQ(a[1].VersionNumber, "1.1.0-beta");
  EXPECT_TRUE(a[1].CurrentRelease);
  EXPECT_TRUE(a[1].PreRelease);
  EXPECT_FALSE(a[1].Available);
  // The index says v2.1; the registry holds the full three-part form.
  EXPECT_EQ(versions("linux_amd64/core/tool"), std::vector<std::string>{"2.1.0"});

  // Loading again adds nothing.
  ASSERT_FALSE(load(*reg_));
  EXPECT_EQ(versions("all/a.bin").size(), 2u);
}

TEST_F(IndexTest, EveryIndexIsTriedAndTheFirstFailureReturned) {
  put("empty.json", "{}");
  put("array.json", R"(["all/a.bin"])");
  // all/b.bin is valid by itself and comes before the number, so it shows whether a document is
  // applied member by member or refused as a whole.
  put("number.json", R"({"all/b.bin": "1.0.0", "all/c.bin": 1})");
  put("good.json", R"({"all/d.bin": "1.0.0"})");
  for (const char* p : {"empty.json", "array.json", "number.json", "good.json"}) {
    reg_->AddIndex({p, false});
  }
  // empty.json is loaded first, yet the error expected is that of array.json: an empty object is a
  // valid index.
  Error e = load(*reg_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("failed to parse index " + stored("array.json") + ": "))
      << e.Message();
  EXPECT_NE(e.Message().find("cannot unmarshal array"), std::string::npos) << e.Message();
  // The malformed documents added nothing, the good one after them its entry.
  EXPECT_EQ(resource("all/b.bin"), nullptr);
  EXPECT_EQ(versions("all/d.bin"), std::vector<std::string>{"1.0.0"});

  // A document of another kind, or broken, is refused.
  for (const char* doc : {R"({"a": {"b": "1"}})", "\"text\"", "{", "{} {}", R"({"a": true})",
                          "null", R"({"a": null})", R"({"a": "1", "b": null})", "[]"}) {
    // Among them, {} {} is refused for the second value after a complete one, and a null beside a
    // good member spoils the whole document.
    EXPECT_FALSE(ParseIndex(doc)) << doc;
  }
  // A repeated identifier counts once, with its last version.
  auto repeated = ParseIndex(R"({"all/a.bin": "1.0.0", "all/b.bin": "2.0.0", "all/a.bin": "1.1"})");
  ASSERT_TRUE(repeated) << repeated.error().Message();
  EXPECT_EQ(*repeated, (std::map<std::string, std::string>{{"all/a.bin", "1.1"},
                                                            {"all/b.bin", "2.0.0"}}));
}

TEST_F(IndexTest, NullIndexesAreRefusedWithNothingAdded) {
  put("null.json", "null");
  put("nullmember.json", R"({"all/a.bin": "1.0.0", "all/b.bin": null})");
  put("good.json", R"({"all/c.bin": "1.0.0"})");
  for (const char* p : {"null.json", "nullmember.json", "good.json"}) {
    reg_->AddIndex({p, false});
  }
  Error e = load(*reg_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().ends_with(": json: cannot unmarshal null into Go value of type map[string]string")) << e.Message();
  EXPECT_EQ(resource("all/a.bin"), nullptr);
  EXPECT_EQ(resource("all/b.bin"), nullptr);
  EXPECT_EQ(versions("all/c.bin"), std::vector<std::string>{"1.0.0"});

  // Without the reset, null.json would still fail first and hide the message for a null member,
  // which names the string type.
  reg_->ResetIndexes();
  reg_->AddIndex({"nullmember.json", false});
  e = load(*reg_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().ends_with(": json: cannot unmarshal null into Go value of type string")) << e.Message();
  EXPECT_EQ(resource("all/a.bin"), nullptr);
}

TEST_F(IndexTest, AMissingIndexIsTheLoadsFailure) {
  reg_->AddIndex({"missing.json", false});
  put("later.json", R"({"all/x.bin": "1.0.0"})");
  reg_->AddIndex({"later.json", false});
  Error e = load(*reg_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_EQ(e.Message(), "open " + stored("missing.json") + ": no such file or directory");
  EXPECT_EQ(versions("all/x.bin"), std::vector<std::string>{"1.0.0"});

  // Online, the missing index is fetched instead, and that outcome counts.
  reg_->Online = true;
  reg_->RetryWaitUnit = std::chrono::milliseconds(1);
  // No server is needed: with no update URL configured the download fails by itself, and its
  // message replaces the one about the missing file.
  EXPECT_EQ(load(*reg_).Message(),
            "failed to download index missing.json: no update URLs configured");
}

// The index lies in all/intel but names linux_amd64/app as well; being read from the storage, it
// is loaded with both entries.
TEST_F(IndexTest, AStoredIndexIsLoadedBeyondItsAuthority) {
  put("all/intel/intel.json",
      R"({"all/intel/lists/index.dsd": "1.0.0", "linux_amd64/app": "2.0.0"})");
  reg_->AddIndex({"all/intel/intel.json", false});
  ASSERT_FALSE(load(*reg_));
  EXPECT_NE(resource("all/intel/lists/index.dsd"), nullptr);
  EXPECT_NE(resource("linux_amd64/app"), nullptr);

  // The rule itself, for fetched indexes.
  EXPECT_TRUE(IndexAuthorizes("all/intel/intel.json", "all/intel/lists/index.dsd"));
  EXPECT_FALSE(IndexAuthorizes("all/intel/intel.json", "linux_amd64/app"));
  // all/intelx begins with the text all/intel but is another directory, so the comparison has to
  // respect path elements.
  EXPECT_FALSE(IndexAuthorizes("all/intel/intel.json", "all/intelx/y"));
  EXPECT_TRUE(IndexAuthorizes("stable.json", "linux_amd64/app"));
}

TEST_F(IndexTest, IdentifiersThatLeaveTheStorageAreSkipped) {
  // Apart from the two good names, the keys are, in order, a leading and an inner parent step, an
  // absolute path, a backslash, an empty element, a dot element, a NUL character and an empty
  // name. The raw string hands the backslash and NUL escapes to the JSON parser untouched.
  put("stable.json", R"({
    "all/good.bin": "1.0.0",
    "../outside.bin": "1.0.0",
    "all/../../outside.bin": "1.0.0",
    "/etc/passwd": "1.0.0",
    "all\\win.bin": "1.0.0",
    "all//double.bin": "1.0.0",
    "all/./dot.bin": "1.0.0",
    "all/nul\u0000.bin": "1.0.0",
    "": "1.0.0",
    "all/also-good.bin": "2"})");
  reg_->AddIndex({"stable.json", false});
  // Refused identifiers do not fail the load, and the good entries around them are still added.
  ASSERT_FALSE(load(*reg_));
  auto exported = reg_->Export();
  std::vector<std::string> ids;
  for (const auto& [id, r] : exported) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"all/also-good.bin", "all/good.bin"}));
}

TEST_F(IndexTest, AnOversizedIndexIsRefusedBeforeItIsRead) {
  put("big.json", "{}");
  // One byte over the limit. The file still starts with {} but is padded with zero bytes; the size
  // message shows that it was refused before parsing.
  std::filesystem::resize_file(stored("big.json"), kMaxIndexFileSize + 1);
  reg_->AddIndex({"big.json", false});
  Error e = load(*reg_);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("is larger than"), std::string::npos) << e.Message();
}

TEST_F(StorageTest, ScanEntersVersionedFilesAsStoredVersions) {
  // Expected as assets.zip with version 0.2.4: the version part leaves the name and its dashes
  // become dots.
  writeZip(stored("all/ui/modules/assets_v0-2-4.zip"), {{"index.html", "<html>"}});
  // The unpacked archive beside it is not entered.
  put("all/ui/modules/assets_v0-2-4/index.html");
  // Would show up as nested.bin 9.9.9 if the scan entered the unpacked directory.
  put("all/ui/modules/assets_v0-2-4/nested_v9-9-9.bin");
  // The whole extension stays in the identifier, so the compressed and the plain file are two
  // resources with one version each.
  put("all/intel/geoip/geoipv4_v1-2-3.mmdb.gz");
  put("all/intel/geoip/geoipv4_v1-2-3.mmdb");
  put("linux_amd64/core/tool_v1-2-3");
  put("linux_amd64/core/tool_v1-3-0-beta");
  put("stable.json", "{}");
  put("all/readme.txt");
  put("tmp/partial_v1-0-0.bin");
  put("tmpfile_v1-0-0.bin");  // its text begins with the tmp directory's path

  ASSERT_FALSE(reg_->ScanStorage(""));
  auto exported = reg_->Export();
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [id, r] : exported) {
    for (const auto& v : *r.Versions) {
      EXPECT_TRUE(v.Available) << id;
      EXPECT_FALSE(v.CurrentRelease) << id;
      got[id].push_back(v.VersionNumber);
    }
  }
  EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{
                     {"all/ui/modules/assets.zip", {"0.2.4"}},
                     {"all/intel/geoip/geoipv4.mmdb.gz", {"1.2.3"}},
                     {"all/intel/geoip/geoipv4.mmdb", {"1.2.3"}},
                     {"linux_amd64/core/tool", {"1.2.3", "1.3.0-beta"}},
                 }));
  // ScanStorage passes false for both flags after the first, so the pre-release mark comes from
  // the version text itself.
  EXPECT_TRUE((*exported.at("linux_amd64/core/tool").Versions)[1].PreRelease);
}

TEST_F(StorageTest, ScanOfASubtreeAndOfRootsOutsideTheStorage) {
  put("all/intel/geoip/geoipv4_v1-2-3.mmdb.gz");
  put("linux_amd64/core/tool_v1-2-3");
  std::filesystem::create_directories(base_ + "/updates-old/all");
  std::ofstream(base_ + "/updates-old/all/x_v1-0-0.bin") << "x";

  // A sibling with a common text prefix, a directory in it, the parent, the file system root, and
  // a path that starts inside the storage and leaves it through a parent step.
  for (std::string outside : {base_ + "/updates-old", base_ + "/updates-old/all", base_,
                              std::string("/"), base_ + "/updates/../updates-old"}) {
    Error e = reg_->ScanStorage(outside);
    ASSERT_TRUE(e) << outside;
    EXPECT_EQ(e.Message(), "supplied scan root path not within storage");
  }
  EXPECT_TRUE(reg_->Export().empty());

  ASSERT_FALSE(reg_->ScanStorage(base_ + "/updates/all/intel/"));
  auto exported = reg_->Export();
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported.begin()->first, "all/intel/geoip/geoipv4.mmdb.gz");

  // A relative root is taken from the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(base_.c_str()), 0);
  Error e = reg_->ScanStorage("updates/linux_amd64");
  // Restored before the error is checked, because a failed ASSERT returns from the test and would
  // leave later tests in the wrong directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(e);
  // Scans add up: the tool joins the resource found by the subtree scan.
  EXPECT_EQ(reg_->Export().size(), 2u);
}

TEST_F(StorageTest, ScanGoesOnAfterAFailureAndReturnsTheLast) {
  put("a/._v1-0-0");  // the identifier "a/." is refused
  put("b/good_v1-0-0.bin");
  put("c/.._v2-0-0");  // "c/.."
  // The directories are visited as a, b, c, so the last failure is the one for c/.. and b/good.bin
  // lies between the two.
  Error e = reg_->ScanStorage("");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind(
                "updater: could not get add resource c/.. v2.0.0: invalid resource identifier", 0),
            0u)
      << e.Message();
  EXPECT_NE(resource("b/good.bin"), nullptr);
  EXPECT_EQ(reg_->Export().size(), 1u);
}

TEST_F(StorageTest, SymlinksPointRelativelyToTheSelectedFilesAndAreRebuilt) {
  put("all/intel/geoip/geoipv4_v1-2-3.mmdb.gz", "geo");
  put("linux_amd64/core/tool_v1-2-3", "old");
  put("linux_amd64/core/tool_v1-3-0", "new");
  ASSERT_FALSE(reg_->ScanStorage(""));
  reg_->SelectVersions();

  auto links = utils::NewDirStructure(base_ + "/links", 0755);
  std::filesystem::create_directories(base_ + "/links/stale");
  ASSERT_FALSE(reg_->CreateSymlinks(links.get()));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/links/stale"));

  // Checks the link's text and then reads through it, since a link can hold the expected text and
  // still lead nowhere.
  auto check = [&](const std::string& id, const std::string& target, const std::string& content) {
    std::string link = base_ + "/links/" + id;
    ASSERT_TRUE(std::filesystem::is_symlink(link)) << link;
    std::string t = std::filesystem::read_symlink(link).string();
    EXPECT_NE(t.front(), '/') << t;
    EXPECT_EQ(t, target);
    std::ifstream in(link);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, content);
  };
  // Four steps up leave geoip, intel, all and links; the tool's link lies one level higher and
  // needs three.
  check("all/intel/geoip/geoipv4.mmdb.gz",
        "../../../../updates/all/intel/geoip/geoipv4_v1-2-3.mmdb.gz", "geo");
  check("linux_amd64/core/tool", "../../../updates/linux_amd64/core/tool_v1-3-0", "new");

  // Rebuilt from scratch after another selection.
  ASSERT_FALSE(resource("linux_amd64/core/tool")->Blacklist("1.3.0"));
  ASSERT_FALSE(reg_->CreateSymlinks(links.get()));
  check("linux_amd64/core/tool", "../../../updates/linux_amd64/core/tool_v1-2-3", "old");

  // A resource without a selected version stops the rebuild.
  ASSERT_FALSE(reg_->AddResource("all/zzz.bin", "1.0.0", false, false, false));
  // The old tree is wiped before the resources are walked, so a failure here does not bring the
  // earlier links back.
  Error e = reg_->CreateSymlinks(links.get());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "no selected version available for all/zzz.bin");
}

// A data root given as a relative path ("--data=data"): the scan finds
// the stored versions, a scan of a subtree given absolutely is inside, and
// the link tree points at the selected files.
TEST_F(StorageTest, ARelativeDataRootFindsTheStoredResources) {
  put("all/intel/geoip/geoipv4_v1-2-3.mmdb.gz", "geo");
  put("linux_amd64/core/tool_v1-3-0", "new");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(base_.c_str()), 0);
  // Restores the working directory on each way out, including the early return of a failed ASSERT.
  // cwd is declared before it and so outlives it.
  struct Back {
    const char* dir;
    ~Back() { (void)!::chdir(dir); }
  } back{cwd};

  auto root = utils::NewDirStructure("updates", 0755);
  ResourceRegistry reg;
  ASSERT_FALSE(reg.Initialize(root.get()));
  Error e = reg.ScanStorage("");
  ASSERT_FALSE(e) << e.Message();
  auto exported = reg.Export();
  ASSERT_EQ(exported.size(), 2u);
  EXPECT_TRUE((*exported.at("all/intel/geoip/geoipv4.mmdb.gz").Versions)[0].Available);
  EXPECT_TRUE((*exported.at("linux_amd64/core/tool").Versions)[0].Available);

  // An absolute root can be compared with a relative storage because ScanStorage makes both
  // absolute first.
  e = reg.ScanStorage(base_ + "/updates/linux_amd64");
  EXPECT_FALSE(e) << e.Message();
  e = reg.ScanStorage(base_ + "/updates-old");
  EXPECT_EQ(e.Message(), "supplied scan root path not within storage");

  reg.SelectVersions();
  auto links = utils::NewDirStructure("links", 0755);
  e = reg.CreateSymlinks(links.get());
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(std::filesystem::read_symlink("links/linux_amd64/core/tool").string(),
            "../../../updates/linux_amd64/core/tool_v1-3-0");
  std::ifstream in("links/linux_amd64/core/tool");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "new");
}

TEST(RelPath, ComparesElementByElementFromTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    std::string base, target, want;
  };
  // From /a/b/c to /a/x the common part is /a; b and c each cost one step up, then x follows. When
  // one path is relative and the other absolute, the working directory completes the relative one
  // before they are compared.
  const Case cases[] = {
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/x", "../../x"},
      {"data/updates", "data/updates/all/x_v1-0-0.bin", "all/x_v1-0-0.bin"},
      {"data/links/all", "data/updates/all/x", "../../updates/all/x"},
      {"./data//updates/", "data/updates/a", "a"},
      {here + "/data", "data/a", "a"},
      {"data", here + "/data/a", "a"},
      {"/a", "/a", "."},
  };
  for (const Case& c : cases) {
    auto got = RelPath(c.base, c.target);
    ASSERT_TRUE(got.has_value()) << c.base << " " << c.target << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
  }
}

TEST_F(StorageTest, ExportIsACopyWithTheVersionRecordsJSONForm) {
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "1.0.0", true, false, false));
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "2.0.0-beta", false, true, false));
  // The version is refused, yet the resource stays behind without versions and so covers the empty
  // list and the null fields in the JSON.
  EXPECT_TRUE(reg_->AddResource("all/b.bin", "bad", false, true, false));
  reg_->SelectVersions();
  // The file handed out is the stored 1.0.0, as 2.0.0-beta is not available; marking it active is
  // what fills ActiveVersion in the export.
  auto f = resource("all/a.bin")->GetFile();
  ASSERT_TRUE(f);
  f->markActiveWithLocking();

  auto exported = reg_->Export();
  auto json = structs::MarshalJSON(exported);
  ASSERT_TRUE(json) << json.error().Message();
  // After SelectVersions the newer version stands first, although it was added second.
  EXPECT_EQ(
      *json,
      R"({"all/a.bin":{"Identifier":"all/a.bin","Versions":[)"
      R"({"VersionNumber":"2.0.0-beta","Available":false,"CurrentRelease":true,"PreRelease":true,"Blacklisted":false},)"
      R"({"VersionNumber":"1.0.0","Available":true,"CurrentRelease":false,"PreRelease":false,"Blacklisted":false}],)"
      R"("ActiveVersion":{"VersionNumber":"1.0.0","Available":true,"CurrentRelease":false,"PreRelease":false,"Blacklisted":false},)"
      R"("SelectedVersion":{"VersionNumber":"1.0.0","Available":true,"CurrentRelease":false,"PreRelease":false,"Blacklisted":false}},)"
      R"("all/b.bin":{"Identifier":"all/b.bin","Versions":[],"ActiveVersion":null,"SelectedVersion":null}})");

  // The copy does not follow later changes.
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "3.0.0", true, false, false));
  EXPECT_EQ(exported.at("all/a.bin").Versions->size(), 2u);
}

}  // namespace
}  // namespace foundation::updater
