// A registry over a temporary storage root, for the updater's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/updater/export.hpp"
#include "foundation/updater/filename.hpp"
#include "foundation/updater/registry.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::updater::testing {

// Initialize hands the registry a bare pointer to root_, so root_ must outlive reg_; the member
// order below sees to that even without TearDown.
class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/updater_test_XXXXXX";
    // mkdtemp writes the generated name over the X's in tmpl, so base_ can be taken only
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = utils::NewDirStructure(base_ + "/updates", 0755);
    reg_ = std::make_unique<ResourceRegistry>();
    ASSERT_FALSE(reg_->Initialize(root_.get()));
  }
  void TearDown() override {
    // The registry goes before the directories it works in; the error_code keeps a failed removal
    // from throwing.
    reg_.reset();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // The absolute path of rel below the storage root.
  std::string stored(const std::string& rel) const { return base_ + "/updates/" + rel; }
  // Writes a file below the storage root, making its directories.
  void put(const std::string& rel, const std::string& content = "x") const {
    std::string p = stored(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // when put returns.
    std::ofstream(p, std::ios::binary) << content;
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return ::lstat(stored(rel).c_str(), &st) == 0;
  }
  std::shared_ptr<Resource> resource(const std::string& id) { return reg_->getResource(id); }
  // The resource's versions in list order.
  std::vector<std::string> versions(const std::string& id) {
    std::vector<std::string> out;
    auto r = resource(id);
    if (!r) return out;
    ExportedResource e = r->Export();
    for (const auto& v : *e.Versions) out.push_back(v.VersionNumber);
    return out;
  }
  std::string selected(const std::string& id) {
    // id must name a resource the registry holds, as the pointer is used unchecked; versions gives
    // an empty list instead.
    auto sel = resource(id)->Export().SelectedVersion;
    return sel ? sel->VersionNumber : "<none>";
  }

  std::string base_;
  std::unique_ptr<utils::DirStructure> root_;
  std::unique_ptr<ResourceRegistry> reg_;
};

}  // namespace foundation::updater::testing
