/*
 * Runs CreateAtomic against a scratch directory made anew for each test, once with success and
 * once for each stage that can fail. Destination and temporary files mostly share that directory,
 * so counting its entries shows whether a temporary file was left behind. The failure tests also
 * pin the exact error text and what the destination holds afterwards.
 */
#include "foundation/utils/atomic_file.hpp"
#include "foundation/utils/renameio/renameio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace utils = foundation::utils;
using foundation::Error;
using foundation::Result;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/atomic_test_XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    opts_.TempDir = dir_;  // so that stray temporary files would show here
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts direct entries only; a result of 1 means that just the destination is left.
  size_t entries() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  static mode_t permOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::string dir_;
  utils::AtomicFileOptions opts_;
};

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST_F(AtomicFileTest, WritesWithDefaultAndGivenMode) {
  std::string p = dir_ + "/a";
  // With default options Mode is 0, so no Chmod runs and the temporary file's own 0600 shows on
  // the result.
  ASSERT_FALSE(utils::CreateAtomic(p, bytes("hello")));
  EXPECT_EQ(read(p), "hello");
  EXPECT_EQ(permOf(p), 0600u);

  utils::AtomicFileOptions o = opts_;
  o.Mode = 0644;
  // The destination exists with 0600 by now; the replacement brings its own mode along with its
  // content.
  ASSERT_FALSE(utils::CreateAtomic(p, bytes("again"), o));
  EXPECT_EQ(read(p), "again");
  EXPECT_EQ(permOf(p), 0644u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, FailingReaderKeepsOldFileAndLeavesNoTempFile) {
  std::string p = dir_ + "/config.json";
  std::ofstream(p) << "old content";
  int calls = 0;
  Error boom = foundation::errors::New("connection reset");
  Error e = utils::CreateAtomic(
      p,
      [&](std::span<uint8_t> buf) -> Result<size_t> {
        // Two calls deliver one byte each and the third fails, so the temporary file already has
        // content when the copy is given up.
        if (++calls > 2) return foundation::errors::Unexpected(boom);
        buf[0] = 'x';
        return 1;
      },
      opts_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "failed to copy source file: connection reset");
  // The wrapped error must still be recognisable as the reader's own, not just carry its text.
  EXPECT_TRUE(foundation::errors::Is(e, boom));
  EXPECT_EQ(read(p), "old content");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, RenameFailureKeepsCauseOutOfText) {
  std::string p = dir_ + "/taken\"dir";
  // A regular file cannot be renamed over a directory, which forces the failure. The quote
  // character in the name checks that the message escapes it.
  fs::create_directory(p);
  std::ofstream(p + "/x") << "x";
  Error e = utils::CreateAtomic(p, bytes("data"), opts_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "failed to rename temp file to \"" + dir_ + "/taken\\\"dir\"");
  ASSERT_TRUE(e.Unwrap());
  // rfind with position 0 is a test for a prefix: the cause starts with "rename " although the
  // outer text leaves it out.
  EXPECT_EQ(e.Unwrap().Message().rfind("rename ", 0), 0u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, DirectorySyncFailureHasItsOwnText) {
  utils::renameio::detail::SetSyncDirForTesting([](const std::string& dir) {
    return foundation::errors::Errorf("sync {}: input/output error", dir);
  });
  std::string p = dir_ + "/f";
  Error e = utils::CreateAtomic(p, bytes("data"), opts_);
  // Put back before the first assertion, because a failing ASSERT leaves the function and later
  // tests would keep the failing hook.
  utils::renameio::detail::SetSyncDirForTesting(nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "failed to sync directory after renaming temp file to \"" + p +
                             "\": sync " + dir_ + ": input/output error");
  EXPECT_EQ(read(p), "data") << "the file is in place";
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, TempFileCreationFailure) {
  utils::AtomicFileOptions o;
  // The directory does not exist, so opening the temporary file fails. Only the start of the text
  // is compared, up to the part of the name taken from the destination.
  o.TempDir = dir_ + "/nope";
  Error e = utils::CreateAtomic(dir_ + "/f", bytes("x"), o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("failed to create temp file: open " + dir_ + "/nope/.f", 0), 0u)
      << e.Message();
}

}  // namespace
