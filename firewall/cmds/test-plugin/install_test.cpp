/*
 * Runs Install in-process against a throwaway folder under /tmp and checks what it leaves on disk:
 * the list's bytes, the copied plugin, permission bits and stray files. Before each test the
 * fixture makes an empty data folder and a short text file that stands in for the executable. Opts
 * points Install at both, so the test binary itself is not what gets installed. Expected modes for
 * new files are worked out from the process's own file-creation mask.
 */
#include "firewall/cmds/test-plugin/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace firewall::cmds::test_plugin {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing result shows up as a failed
// comparison, not as an exception.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The mask can be read only by setting it, so it is put back at once; a file created by another
// thread in between would get mask 0.
mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/gwinstXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ / "data";
    fs::create_directory(data_);
    // Install names the plugin after the last path element, here "test-plugin". The folder lies
    // outside data_, so it does not count among the entries Install leaves there.
    exe_ = root_ / "build" / "test-plugin";
    fs::create_directory(root_ / "build");
    Write(exe_, "new plugin binary");
  }
  void TearDown() override {
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  InstallOptions Opts() const { return InstallOptions{.data = data_, .executable = exe_}; }

  fs::path root_, data_, exe_;
};

TEST_F(InstallTest, WritesThePluginListAsGolden) {
  // The cases share one data folder and only the list is removed between them. From the second
  // case on, Install's mkdir meets EEXIST and its rename replaces an earlier copy.
  for (std::string name : {"no-file", "others", "listed-twice", "config", "escaping"}) {
    SCOPED_TRACE(name);
    fs::remove(data_ / "plugins.json");
    fs::path before = fs::path(TESTDATA_DIR) / "install" / (name + ".before.json");
    // A case without a before file starts with no list at all, which Install takes as an empty
    // one.
    if (fs::exists(before)) Write(data_ / "plugins.json", Read(before));
    auto got = Install(Opts());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "test-plugin");
    EXPECT_EQ(Read(data_ / "plugins.json"),
              Read(fs::path(TESTDATA_DIR) / "install" / (name + ".after.json")));
    // Only the list and the plugin directory: no temporary file is left.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(data_)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 2);
  }
  EXPECT_EQ(Mode(data_ / "plugins.json"), 0644 & ~Umask());
}

TEST_F(InstallTest, ReplacesThePreviousCopy) {
  fs::create_directory(data_ / "plugins");
  // Longer than the new text on purpose: overwriting in place without truncating would leave its
  // tail behind.
  Write(data_ / "plugins" / "test-plugin", "old plugin binary, longer than the new one");
  // Replacing a read-only file works because rename needs write permission on the folder, not on
  // the file.
  fs::permissions(data_ / "plugins" / "test-plugin", fs::perms::owner_read);
  Write(data_ / "plugins.json", "[]");
  ::chmod((data_ / "plugins.json").c_str(), 0600);

  ASSERT_TRUE(Install(Opts()));
  EXPECT_EQ(Read(data_ / "plugins" / "test-plugin"), "new plugin binary");
  EXPECT_EQ(Mode(data_ / "plugins" / "test-plugin"), 0555 & ~Umask());
  EXPECT_EQ(Mode(data_ / "plugins"), 0755 & ~Umask());
  EXPECT_EQ(Mode(data_ / "plugins.json"), 0600u);  // an existing list keeps its mode
  EXPECT_EQ(InstalledMessage("test-plugin"),
            "test-plugin successfully installed. Please enable the Plugin System in the UI and "
            "restart the Gatewright");
}

TEST_F(InstallTest, Failures) {
  {
    InstallOptions opts = Opts();
    // mkdir creates one level only, so a missing parent gives ENOENT.
    opts.data = (root_ / "missing").string();
    auto got = Install(opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "failed to create plugin directory: mkdir " +
                                         (root_ / "missing" / "plugins").string() +
                                         ": no such file or directory");
  }
  {
    InstallOptions opts = Opts();
    // The plugin folder is made before the executable is opened, so it stays behind from this
    // failure and the next install finds it.
    opts.executable = (root_ / "build" / "gone").string();
    auto got = Install(opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "failed to open plugin executable: open " +
                                         opts.executable + ": no such file or directory");
  }
  {
    // Valid JSON of the wrong kind, unlike the malformed text further down.
    const std::string list = "{\"name\": \"not a list\"}";
    Write(data_ / "plugins.json", list);
    auto got = Install(Opts());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "failed to parse plugins.json: json: cannot unmarshal object into Go value of type "
              "[]plugin.PluginConfig");
    // The copy happened, the list is untouched.
    EXPECT_EQ(Read(data_ / "plugins" / "test-plugin"), "new plugin binary");
    EXPECT_EQ(Read(data_ / "plugins.json"), list);
  }
  {
    Write(data_ / "plugins.json", "[{]");
    auto got = Install(Opts());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("failed to parse plugins.json: json: "))
        << got.error().Message();
  }
  if (::geteuid() != 0) {
    fs::remove(data_ / "plugins.json");
    // A folder can be opened for reading but not read, so the error comes from read and the list
    // does not count as missing.
    fs::create_directory(data_ / "plugins.json");
    auto got = Install(Opts());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("failed to read plugins.json: read "))
        << got.error().Message();
  }
}

TEST_F(InstallTest, ALinkedListIsRewrittenWhereItPoints) {
  fs::create_directory(root_ / "elsewhere");
  Write(root_ / "elsewhere" / "list.json", "[]");
  // A relative target counts from the link's own folder: data/../elsewhere/list.json cleans to
  // elsewhere/list.json under root_.
  fs::create_symlink("../elsewhere/list.json", data_ / "plugins.json");
  ASSERT_TRUE(Install(Opts()));
  // Renaming the new list over the unresolved path would have put a regular file in the link's
  // place.
  EXPECT_TRUE(fs::is_symlink(data_ / "plugins.json"));
  EXPECT_NE(Read(root_ / "elsewhere" / "list.json").find("\"test-plugin\""), std::string::npos);
  // Nothing but the list itself lies beside it: no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "elsewhere"), fs::directory_iterator{}),
            1);
}

TEST_F(InstallTest, AnEmptyDataPathIsRefused) {
  InstallOptions opts = Opts();
  opts.data = "";
  auto got = Install(opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed to create plugin directory: the data path is empty");
}

TEST_F(InstallTest, OnlyTheCompleteCopyCarriesThePluginsName) {
  fs::create_directory(data_ / "plugins");
  Write(data_ / "plugins" / "test-plugin", "old plugin binary");
  ASSERT_TRUE(Install(Opts()));
  EXPECT_EQ(Read(data_ / "plugins" / "test-plugin"), "new plugin binary");
  // The temporary copy was renamed: the folder holds the plugin alone.
  std::vector<std::string> names;
  // The iterator also gives names that start with a dot, so a leftover ".test-plugin.tmp-" file
  // would be seen.
  for (const auto& e : fs::directory_iterator(data_ / "plugins")) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"test-plugin"});
}

TEST(JoinPathTest, Cleans) {
  EXPECT_EQ(JoinPath("/opt/norvel/gatewright", "plugins"), "/opt/norvel/gatewright/plugins");
  EXPECT_EQ(JoinPath("/opt//x/", "plugins.json"), "/opt/x/plugins.json");
  EXPECT_EQ(JoinPath("data/./x/..", "plugins"), "data/plugins");
  // No slash is put after an empty first element; the result stays relative and does not become
  // "/plugins".
  EXPECT_EQ(JoinPath("", "plugins"), "plugins");
  // Joining ".." to a file's path gives its folder. Install finds the folder for the list's
  // temporary file this way, and resolveLink the one a relative link starts from.
  EXPECT_EQ(JoinPath("/a/b.json", ".."), "/a");
}

}  // namespace
}  // namespace firewall::cmds::test_plugin
