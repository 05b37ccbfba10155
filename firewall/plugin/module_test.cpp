/*
 * Tests the plugin module against a real fixture plugin in a temporary data root. Each ModuleTest
 * case gets its own directory, framework and ModuleImpl, and calls prepare, start and stop itself
 * instead of letting the framework do it. The enable switch is the exception: it lives in the
 * process-wide configuration, so set-up turns it on and tear-down turns it off. Results are read
 * from the module's failure status, the kept deciders and reporters, and a log in the data root
 * that shows how often the plugin was configured.
 */
#include "firewall/plugin/module.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/modules/modules.hpp"

namespace firewall::plugin {
namespace {

namespace errors = foundation::errors;
namespace fs = std::filesystem;
namespace hostcfg = foundation::config;
namespace modules = foundation::modules;
namespace pb = ::norvel::gatewright::plugin::proto;
using foundation::Error;
using foundation::structs::Value;

void Write(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::trunc);
  f << data;
}

// A file that does not exist gives 0, which the cases that configure no plugin rely on.
size_t Lines(const std::string& path) {
  std::ifstream f(path);
  size_t n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

class ModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtest may run the suite's set-up again in one process, as with --gtest_repeat; the flag
    // keeps it to a single registration.
    static std::once_flag once;
    std::call_once(once, [] { ASSERT_FALSE(hostcfg::Register(EnablePluginsOption())); });
  }
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path() / "plugin-module.XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so dir can only be taken from
    // tmpl afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    root = foundation::utils::NewDirStructure(dir, 0755);
    fw = modules::Framework::New();
    ASSERT_NE(fw->Register("core", nullptr, nullptr, nullptr), nullptr);
    impl = detail::registerModule(*fw, root.get());
    ASSERT_NE(impl, nullptr);
    Enable(true);
  }
  void TearDown() override {
    // Ends plugins a failed assertion may have left running, before their directory is removed.
    // Loader is null in a test that never called prepare.
    if (impl->Loader) impl->Loader->Kill();
    Enable(false);
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, so cleanup cannot fail a test.
    fs::remove_all(dir, ec);
  }
  void Enable(bool on) {
    ASSERT_FALSE(hostcfg::SetDefaultConfigOption(CfgKeyEnablePlugins, Value(on)));
  }
  // Needs prepare to have run, since that creates the plugins directory and copy_file does not.
  // The file name "fixture" is the name the plugin lists use.
  void InstallFixture() { fs::copy_file(FIXTURE_PLUGIN, dir + "/plugins/fixture"); }
  modules::Module::Failure Failure() { return impl->GetModule()->FailureStatus(); }

  std::string dir;
  std::unique_ptr<foundation::utils::DirStructure> root;
  modules::Framework* fw = nullptr;
  ModuleImpl* impl = nullptr;
};

// Covers none, one and several errors: none must give an empty error, one uses the singular
// heading, and three show that the separator repeats.
TEST(MultiErrorTest, Text) {
  EXPECT_FALSE(CombineErrors({}));
  EXPECT_EQ(CombineErrors({errors::New("a")}).Message(), "1 error occurred:\n\t* a\n\n");
  Error two = CombineErrors({errors::New("a"), errors::New("b")});
  EXPECT_EQ(two.Message(), "2 errors occurred:\n\t* a\n\t* b\n\n");
  EXPECT_EQ(CombineErrors({errors::New("a"), errors::New("b"), errors::New("c")}).Message(),
            "3 errors occurred:\n\t* a\n\t* b\n\t* c\n\n");
}

TEST_F(ModuleTest, OptionAndPrepare) {
  auto opt = hostcfg::GetOption(CfgKeyEnablePlugins);
  ASSERT_TRUE(opt);
  EXPECT_EQ((*opt)->Name, "Enable Plugin System");
  EXPECT_EQ((*opt)->Help, "TODO");
  EXPECT_TRUE((*opt)->RequiresRestart);
  EXPECT_EQ((*opt)->ExpertiseLevel, hostcfg::ExpertiseLevelDeveloper);
  EXPECT_EQ((*opt)->ReleaseLevel, hostcfg::ReleaseLevelExperimental);
  EXPECT_EQ((*opt)->Annotations->at("ordered"), Value::Int(255));
  EXPECT_EQ((*opt)->Annotations->at("norvel/kernwood:ui:category"), Value("General"));

  ASSERT_FALSE(impl->prepare());
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/plugins").c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions to compare with the 0744 asked for
  // in prepare.
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  ASSERT_EQ(impl->Loader->SearchDirectories.size(), 1u);
  EXPECT_EQ(impl->Loader->SearchDirectories[0], dir + "/plugins");

  // A file in the way of the plugin directory is replaced; one that cannot be is reported.
  Write(dir + "/blocked", "");
  // The root lies below a regular file, so it can only be created if that file is replaced by a
  // directory.
  auto blocked_root = foundation::utils::NewDirStructure(dir + "/blocked/root", 0755);
  auto* other = detail::registerModule(*modules::Framework::New(), blocked_root.get());
  ::chmod(dir.c_str(), 0555);
  // Mode 0555 on dir forbids replacing "blocked". The mode is restored before anything is
  // asserted, as an assertion that returns early would otherwise leave tear-down unable to delete
  // the directory.
  Error err = other->prepare();
  ::chmod(dir.c_str(), 0755);
  // The superuser is not bound by the missing write permission, so the failure is only expected
  // for other users.
  if (::geteuid() != 0) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("failed to prepare plugin directory: ")) << err.Message();
  }
}

TEST_F(ModuleTest, StartWithThePluginList) {
  ASSERT_FALSE(impl->prepare());
  InstallFixture();
  // The errors follow the order of the types in the list. "bogus" is turned down by loadPlugins
  // itself, while "resolver" is a known type there and fails only in the loader, hence the longer
  // text.
  const std::string bogus2 =
      "2 errors occurred:\n\t* unsupported plugin type bogus\n\t* failed to get plugin type "
      "resolver from fixture: failed to get requested plugin type: unknown plugin type: "
      "resolver\n\n";
  struct Case {
    std::string name;
    bool enabled;
    std::optional<std::string> file;  // nullopt: no file
    // Compared as a prefix, so a case can leave out the parser's own wording, as "not JSON" does.
    std::string start_err;            // start's error text
    // The value "earlier" means that start must leave a failure raised beforehand untouched.
    std::string failure;              // failure message afterwards; empty: resolved
    // configured is the expected number of lines in configured.log. It counts plugins set up and
    // not types: "decider" and "reporter" from one fixture give 1, and a list with only "base"
    // gives 0 because nothing is dispensed.
    size_t deciders, reporters, configured;
  };
  std::vector<Case> cases = {
      {"switch off", false, R"([{"name":"fixture","types":["decider"]}])", "", "earlier", 0, 0, 0},
      {"missing file", true, std::nullopt, "", "earlier", 0, 0, 0},
      {"empty list", true, "[]", "", "", 0, 0, 0},
      {"null", true, "null", "", "", 0, 0, 0},
      {"not a list", true, R"({"name":"fixture"})",
       "failed to parse plugin configuration: json: cannot unmarshal object into Go value of "
       "type []plugin.PluginConfig",
       "earlier", 0, 0, 0},
      {"not JSON", true, "[", "failed to parse plugin configuration: ", "earlier", 0, 0, 0},
      {"base only", true, R"([{"name":"fixture","types":["base"]}])", "", "", 0, 0, 0},
      {"decider and reporter", true,
       R"([{"name":"fixture","types":["decider","reporter"],"config":{"x":1}}])", "", "", 1, 1, 1},
      {"unknown type", true, R"([{"name":"fixture","types":["bogus","reporter"]}])", "",
       "1 error occurred:\n\t* unsupported plugin type bogus\n\n", 0, 1, 1},
      {"two failures", true, R"([{"name":"fixture","types":["decider","bogus","resolver"]}])", "",
       bogus2, 1, 0, 1},
      {"missing plugin", true, R"([{"name":"absent","types":["decider"]}])", "",
       "1 error occurred:\n\t* failed to get plugin type decider from absent: plugin not found "
       "in search paths\n\n",
       0, 0, 0},
  };
  // All cases share one ModuleImpl and run in turn, so each pass clears the files and the failure
  // state of the pass before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so the first pass needs no special treatment.
    fs::remove(dir + "/configured.log");
    fs::remove(dir + "/plugins.json");
    if (c.file) Write(dir + "/plugins.json", *c.file);
    Enable(c.enabled);
    // A failure with the same identifier keeps its first message, so one is
    // only set where the start must leave it alone or resolve it.
    impl->GetModule()->Resolve("");
    if (c.failure.empty() || c.failure == "earlier") {
      impl->GetModule()->Error(std::string(kDispenseErrorID), "t", "earlier");
    }

    Error err = impl->start();
    // The empty text needs its own branch, because starts_with("") would accept any error.
    if (c.start_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.start_err)) << err.Message();
    }
    // Also checked after a start that failed: a list that cannot be parsed neither resolves nor
    // replaces the earlier failure.
    auto failure = Failure();
    if (c.failure.empty()) {
      EXPECT_EQ(failure.level, modules::FailureNone) << failure.message;
    } else {
      EXPECT_EQ(failure.level, modules::FailureError);
      EXPECT_EQ(failure.id, "plugin-dispense-error");
      EXPECT_EQ(failure.message, c.failure);
    }
    auto deciders = impl->Deciders();
    auto reporters = impl->Reporters();
    EXPECT_EQ(deciders.size(), c.deciders);
    EXPECT_EQ(reporters.size(), c.reporters);
    // A decider whose plugin was killed by a later failure stays listed.
    for (const auto& d : deciders) EXPECT_EQ(d.Name, "fixture");
    if (c.name == "decider and reporter") {
      // Has to run before stop, while the plugin is alive; the verdict shows that the kept client
      // really answers.
      EXPECT_EQ(deciders[0]
                    .DecideOnConnection(foundation::concurrency::Context(), pb::Connection())
                    .verdict,
                pb::VERDICT_ACCEPT);
    }
    for (const auto& r : reporters) EXPECT_EQ(r.Name, "fixture");
    EXPECT_EQ(Lines(dir + "/configured.log"), c.configured);
    // Ends the plugin in each pass, so the next case that uses the fixture starts and configures
    // it anew.
    ASSERT_FALSE(impl->stop());
  }
}

TEST_F(ModuleTest, AnUnreadableListFailsTheStart) {
  ASSERT_FALSE(impl->prepare());
  // A directory can be opened but not read, which gives an error other than "does not exist".
  // Unlike a file without read permission, it fails for the superuser too.
  fs::create_directory(dir + "/plugins.json");
  Error err = impl->start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to load configuration file: read " + dir + "/plugins.json: is a directory");
}

TEST_F(ModuleTest, ARestartKeepsNothingOfKilledPlugins) {
  ASSERT_FALSE(impl->prepare());
  InstallFixture();
  Write(dir + "/plugins.json", R"([{"name":"fixture","types":["decider","reporter"]}])");
  ASSERT_FALSE(impl->start());
  ASSERT_EQ(impl->Deciders().size(), 1u);
  // Taken while the plugin runs, to look for the process once stop has returned.
  pid_t pid = impl->Loader->Loaded()["fixture"];
  ASSERT_FALSE(impl->stop());
  // Signal 0 sends nothing and only checks that the process exists. A process that ended but was
  // not waited for would still be found, so a failure here shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
  EXPECT_TRUE(impl->Deciders().empty());
  EXPECT_TRUE(impl->Reporters().empty());

  // Started again: only the plugins of this start are kept.
  ASSERT_FALSE(impl->start());
  auto deciders = impl->Deciders();
  // With the first start's entry still held there would be 2.
  ASSERT_EQ(deciders.size(), 1u);
  EXPECT_EQ(impl->Reporters().size(), 1u);
  EXPECT_EQ(
      deciders[0].DecideOnConnection(foundation::concurrency::Context(), pb::Connection()).verdict,
      pb::VERDICT_ACCEPT);
  // The log is not removed between the two starts, and each configures the fixture once: 1 + 1 =
  // 2. A plugin reused from the first start would leave it at 1.
  EXPECT_EQ(Lines(dir + "/configured.log"), 2u);
}

}  // namespace
}  // namespace firewall::plugin
