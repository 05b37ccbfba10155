// Helpers shared by the tests of this component.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/config/file.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/utils/tempdir_test.hpp"

namespace foundation::config::testing {

// One counter serves all bases, so two calls with the same base still differ: "gen" may give
// test/gen0 and then test/gen1. Options stay registered between tests, which is why a fixed key
// would clash.
inline std::string uniqueKey(std::string_view base) {
  static std::atomic<int> n{0};
  return fmt::format("test/{}{}", base, n.fetch_add(1));
}

inline std::string makeTempDir() { return utils::testing::makeTempDir("configtest"); }

// A file that cannot be opened reads as an empty string, the same as an empty file; exists tells
// the two apart.
inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The option is returned unregistered, so a test can still set possible values, an expression or a
// release level before calling Register.
inline std::shared_ptr<Option> newOption(std::string key, OptionType t, Value def) {
  return std::make_shared<Option>(Option{
      .Name = "Test",
      .Key = std::move(key),
      .Description = "A test option.",
      .OptType = t,
      .DefaultValue = std::move(def),
  });
}

// Strips the "validation of ... failed" wrapper and returns the inner message. No error gives an
// empty string, and another kind of error is marked so that it cannot pass for a cause.
inline std::string cause(const Error& err) {
  if (auto* ve = errors::As<ValidationError>(err)) return ve->Err.Message();
  return err ? "not a validation error: " + err.Message() : "";
}

// Points the file at a fresh directory and clears every user value.
class FileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    InitComponent();
    dir_ = makeTempDir();
    path_ = dir_ + "/config.json";
    // The file is needed only for the load. It is removed afterwards, so a test can tell from its
    // existence whether a save took place.
    writeAll(path_, "{}");
    setConfigFilePath(path_);
    ASSERT_FALSE(loadConfig(false));
    ::unlink(path_.c_str());
  }
  void TearDown() override {
    // The path is changed before the directory goes, so that a later save is not aimed at a
    // removed directory.
    setConfigFilePath("");
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  std::string dir_, path_;
};

}  // namespace foundation::config::testing
