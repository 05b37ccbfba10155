#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "firewall/updates/internal.hpp"
#include "foundation/updater/testserver/server.hpp"

namespace firewall::updates {
namespace {

namespace fs = std::filesystem;
namespace updater = foundation::updater;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/updates-files.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    root = foundation::utils::NewDirStructure(dir + "/updates", 0755);
    reg = std::make_unique<updater::ResourceRegistry>();
    reg->UpdateURLs = server.URLs();
    reg->RetryWaitUnit = std::chrono::milliseconds(1);
    ASSERT_FALSE(reg->Initialize(root.get()));
    detail::setRegistryForTesting(reg.get());
  }
  void TearDown() override {
    detail::setRegistryForTesting(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Store(const std::string& rel, const std::string& content) {
    fs::path p = dir + "/updates/" + rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  foundation::updater::testserver::Server server;
  std::string dir;
  std::unique_ptr<foundation::utils::DirStructure> root;
  std::unique_ptr<updater::ResourceRegistry> reg;
};

TEST_F(FilesTest, IdentifiersBelowAllAndThePlatform) {
  EXPECT_EQ(detail::platformPrefix(), "linux_amd64");
  Store("all/intel/geoip/geoipv4_v1-0-0.mmdb.gz", "v4");
  Store("linux_amd64/core/tool_v2-0-0", "tool");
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
  EXPECT_EQ(tool->Path(), dir + "/updates/linux_amd64/core/tool_v2-0-0");
  // Handed out files are active.
  EXPECT_TRUE(reg->getResource("linux_amd64/core/tool")->Export().ActiveVersion.has_value());
}

TEST_F(FilesTest, RegistryErrorsComeBackUnchanged) {
  auto missing = GetFile("intel/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(foundation::errors::Is(missing.error(), updater::ErrNotFound()));

  ASSERT_FALSE(reg->AddResource("all/remote.bin", "1.0.0", false, true, false));
  reg->SelectVersions();
  auto offline = GetFile("remote.bin");
  ASSERT_FALSE(offline);
  EXPECT_TRUE(foundation::errors::Is(offline.error(), updater::ErrNotAvailableLocally()));

  // Online, a file that is not stored is fetched from the (loopback) server.
  reg->Online = true;
  server.Put("all/remote_v1-0-0.bin", "remote");
  auto fetched = GetFile("remote.bin");
  ASSERT_TRUE(fetched) << fetched.error().Message();
  std::ifstream in(fetched->Path());
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "remote");

  detail::setRegistryForTesting(nullptr);
  auto early = GetPlatformFile("core/tool");
  ASSERT_FALSE(early);
  EXPECT_TRUE(foundation::errors::Is(early.error(), ErrNotStarted()));
}

}  // namespace
}  // namespace firewall::updates
