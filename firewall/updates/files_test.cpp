/*
 * These tests run GetFile, GetPlatformFile and the two version records against a private registry
 * instead of the module's. The fixture builds that registry over a temporary directory, points it
 * at a loopback server and swaps it into the package state. A test stores files, scans them,
 * selects versions and then asks for files, in that order, since lookups depend on the selection.
 * The package state is shared by the whole process, so what a test changes there is put back at
 * its end.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "firewall/updates/internal.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/updater/testserver/server.hpp"

namespace firewall::updates {
namespace {

namespace fs = std::filesystem;
namespace updater = foundation::updater;

// Members are destroyed in reverse order, so the registry goes before the directory structure it
// was initialized with, and both go before the server.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/updates-files.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the mutable buffer, and dir can be
    // taken only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    root = foundation::utils::NewDirStructure(dir + "/updates", 0755);
    reg = std::make_unique<updater::ResourceRegistry>();
    reg->UpdateURLs = server.URLs();
    // Keeps the waits between download attempts short, so a failing fetch does not slow the tests.
    reg->RetryWaitUnit = std::chrono::milliseconds(1);
    ASSERT_FALSE(reg->Initialize(root.get()));
    saved = detail::registry();
    detail::setRegistryForTesting(reg.get());
  }
  void TearDown() override {
    // Must come before the fixture frees reg, or the package state would keep a dangling pointer.
    detail::setRegistryForTesting(saved);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Writes behind the registry's back: the file becomes a known version only at the next
  // ScanStorage. The temporary stream is closed at the end of its statement, so the content is on
  // disk on return.
  void Store(const std::string& rel, const std::string& content) {
    fs::path p = dir + "/updates/" + rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  foundation::updater::testserver::Server server;
  std::string dir;
  std::unique_ptr<foundation::utils::DirStructure> root;
  std::unique_ptr<updater::ResourceRegistry> reg;
  updater::ResourceRegistry* saved = nullptr;  // the module's, when a test started it
};

TEST_F(FilesTest, IdentifiersBelowAllAndThePlatform) {
  EXPECT_EQ(detail::platformPrefix(), "linux_amd64");
  Store("all/intel/geoip/geoipv4_v1-0-0.mmdb.gz", "v4");
  Store("linux_amd64/core/tool_v2-0-0", "tool");
  // The scan splits a name such as "geoipv4_v1-0-0.mmdb.gz" into the identifier "geoipv4.mmdb.gz"
  // and version 1.0.0; SelectVersions then picks the version that lookups use.
  ASSERT_FALSE(reg->ScanStorage(""));
  reg->SelectVersions();

  auto geo = GetFile("intel/geoip/geoipv4.mmdb.gz");
  ASSERT_TRUE(geo) << geo.error().Message();
  EXPECT_EQ(geo->Identifier(), "all/intel/geoip/geoipv4.mmdb.gz");
  EXPECT_EQ(geo->Version(), "1.0.0");
  // Joined as slash paths: the result is cleaned.
  auto again = GetFile("/intel/./geoip//geoipv4.mmdb.gz");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Identifier(), "all/intel/geoip/geoipv4.mmdb.gz");

  auto tool = GetPlatformFile("core/tool");
  ASSERT_TRUE(tool) << tool.error().Message();
  EXPECT_EQ(tool->Identifier(), "linux_amd64/core/tool");
  // The path keeps the version part that the identifier leaves out.
  EXPECT_EQ(tool->Path(), dir + "/updates/linux_amd64/core/tool_v2-0-0");
  // Handed out files are active.
  EXPECT_TRUE(reg->getResource("linux_amd64/core/tool")->Export().ActiveVersion.has_value());
}

TEST_F(FilesTest, RegistryErrorsComeBackUnchanged) {
  auto missing = GetFile("intel/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(foundation::errors::Is(missing.error(), updater::ErrNotFound()));

  // The three flags are available, current release and pre-release. The version is thus known but
  // not stored, which offline gives a different error from an unknown identifier.
  ASSERT_FALSE(reg->AddResource("all/remote.bin", "1.0.0", false, true, false));
  reg->SelectVersions();
  auto offline = GetFile("remote.bin");
  ASSERT_FALSE(offline);
  EXPECT_TRUE(foundation::errors::Is(offline.error(), updater::ErrNotAvailableLocally()));

  // Online, a file that is not stored is fetched from the (loopback) server.
  reg->Online = true;
  // Served under the versioned file name, which the registry derives from "all/remote.bin" and
  // 1.0.0.
  server.Put("all/remote_v1-0-0.bin", "remote");
  auto fetched = GetFile("remote.bin");
  ASSERT_TRUE(fetched) << fetched.error().Message();
  std::ifstream in(fetched->Path());
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "remote");

  // With no registry, getFile fails before any lookup, so it does not matter that "core/tool" was
  // never added.
  detail::setRegistryForTesting(nullptr);
  auto early = GetPlatformFile("core/tool");
  ASSERT_FALSE(early);
  EXPECT_TRUE(foundation::errors::Is(early.error(), ErrNotStarted()));
}

TEST_F(FilesTest, VersionRecords) {
  // This local hides the fixture's member of the same name; TearDown still restores the registry
  // from the member.
  auto saved = foundation::info::detail::GetBuildValues();
  foundation::info::detail::BuildValues values{
      "Gatewright", "1.0.0",   "tags/v1.0.0-0-g0", "GPLv3", "none",
      "tester",     "builder", "2024-01-01",       "local", false};
  // Fixed build values make the JSON below comparable as whole strings.
  foundation::info::detail::SetBuildValuesForTesting(values);
  {
    // The lock sits in its own block because GetVersions takes the same mutex to read the channel.
    std::lock_guard l(detail::S().mu);
    detail::S().initialReleaseChannel = "staging";
  }
  Store("all/a_v1-0-0.bin", "a");  // stored: selected, then active
  ASSERT_FALSE(reg->ScanStorage(""));
  ASSERT_FALSE(reg->AddResource("all/b.bin", "2.0.0", false, true, false));         // selected only
  // The bad version is refused with an error, but the resource stays registered without versions,
  // which gives the "neither" case.
  ASSERT_TRUE(reg->AddResource("all/c.bin", "not a version", false, true, false));  // neither
  reg->SelectVersions();
  // Makes 1.0.0 of a.bin active; until here it was only selected.
  ASSERT_TRUE(GetFile("a.bin"));

  const std::string build =
      R"({"Name":"Gatewright","Version":"1.0.0","License":"GPLv3","Commit":"tags/v1.0.0-0-g0",)"
      R"("BuildOptions":"none","BuildUser":"tester","BuildHost":"builder",)"
      R"("BuildDate":"2024-01-01","BuildSource":"local"})";
  const std::string a =
      R"({"VersionNumber":"1.0.0","Available":true,"CurrentRelease":false,"PreRelease":false,"Blacklisted":false})";
  const std::string b =
      R"({"VersionNumber":"2.0.0","Available":false,"CurrentRelease":true,"PreRelease":false,"Blacklisted":false})";
  auto full = foundation::structs::MarshalJSON(*GetVersions());
  ASSERT_TRUE(full);
  // Covers the three states side by side: a.bin active and selected, b.bin selected only, c.bin
  // with null for both.
  EXPECT_EQ(*full, R"({"Core":)" + build + R"(,"Resources":{)" +
                       R"("all/a.bin":{"Identifier":"all/a.bin","Versions":[)" + a +
                       R"(],"ActiveVersion":)" + a + R"(,"SelectedVersion":)" + a + "}," +
                       R"("all/b.bin":{"Identifier":"all/b.bin","Versions":[)" + b +
                       R"(],"ActiveVersion":null,"SelectedVersion":)" + b + "}," +
                       R"("all/c.bin":{"Identifier":"all/c.bin","Versions":[],)" +
                       R"("ActiveVersion":null,"SelectedVersion":null}},)" +
                       R"("Channel":"staging","Beta":false,"Staging":true})");
  auto simple = foundation::structs::MarshalJSON(*GetSimpleVersions());
  ASSERT_TRUE(simple);
  // b.bin falls back to its selected version, and c.bin is left out because it has no version to
  // report.
  EXPECT_EQ(*simple, R"({"Build":)" + build +
                         R"(,"Resources":{"all/a.bin":{"Version":"1.0.0"},)"
                         R"("all/b.bin":{"Version":"2.0.0"}},"Channel":"staging"})");

  // Before start there is no registry: empty maps.
  detail::setRegistryForTesting(nullptr);
  {
    std::lock_guard l(detail::S().mu);
    detail::S().initialReleaseChannel = "beta";
  }
  auto none = foundation::structs::MarshalJSON(*GetVersions());
  ASSERT_TRUE(none);
  // Only the end is compared, since the build part was checked above. Beta and Staging swap their
  // values with the channel.
  EXPECT_TRUE(none->ends_with(R"("Resources":{},"Channel":"beta","Beta":true,"Staging":false})"))
      << *none;
  {
    std::lock_guard l(detail::S().mu);
    // The channel and the build values are process-wide and not covered by TearDown, so the test
    // resets them itself.
    detail::S().initialReleaseChannel = "";
  }
  foundation::info::detail::SetBuildValuesForTesting(saved);
}

}  // namespace
}  // namespace firewall::updates
