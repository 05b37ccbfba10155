/*
 * Runs the module against a real config.json in a temporary directory and checks start, change,
 * failure and export, then the record form of single options. A Host gives a test its own
 * framework and database setup, while the registry, the logger, the flags and the data root belong
 * to the whole process. Tests that depend on the file therefore write or delete it before Start,
 * and those that set flags put them back.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/config/internal.hpp"
#include "foundation/config/testutil_test.hpp"
#include "foundation/database/database.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::config {
namespace {

using namespace std::chrono_literals;

// One data root for the process (it is set once).
const std::string& rootDir() {
  // The lambda runs once, on the first call. SetDataRoot keeps a raw pointer and accepts only the
  // first root, so ownership is released for good and the tests with a Host share this directory.
  static std::string* dir = [] {
    auto* d = new std::string(testing::makeTempDir());
    SetDataRoot(utils::NewDirStructure(*d, 0755).release());
    return d;
  }();
  return *dir;
}

struct Host {
  modules::Framework* fw = modules::Framework::New();
  std::atomic<int> dbStarts{0};

  Host() {
    InitComponent();
    rootDir();
    database::ResetForTesting();
    root = utils::NewDirStructure(rootDir(), 0755);
    // The database is set up afresh before Start, so the module's start takes the branch that
    // registers the database "config".
    EXPECT_FALSE(database::Initialize(root.get()));
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    // Meets the dependency on "database" that registerModule declares, and counts its starts.
    fw->Register(
        "database", nullptr,
        [this] {
          dbStarts.fetch_add(1);
          return Error();
        },
        nullptr);
    EXPECT_NE(detail::registerModule(*fw), nullptr);
  }
  // The reset runs in the destructor's body, while root, which Initialize was given, is still
  // alive.
  ~Host() {
    (void)fw->Shutdown();
    setConfigFilePath("");
    database::ResetForTesting();
  }
  std::unique_ptr<utils::DirStructure> root;
};

std::string configPath() { return rootDir() + "/config.json"; }

// The hook may run after the setting call has returned, so this polls 500 times at 10 ms, about 5
// seconds, before giving up.
bool waitForLogLevel(log::Severity s) {
  for (int i = 0; i < 500; ++i) {
    if (log::GetLogLevel() == s) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Module, NestedFileSetsLogLevel) {
  log::SetLogLevel(log::WarningLevel);
  Host h;
  testing::writeAll(configPath(), R"({"core": {"log": {"level": "debug"}}})");
  ASSERT_FALSE(h.fw->Start());
  EXPECT_EQ(Concurrent.GetAsString(CfgLogLevel, "")(), "debug");
  EXPECT_TRUE(waitForLogLevel(log::DebugLevel));
  EXPECT_TRUE(GetLoadedConfigValidationErrors().empty());
  log::SetLogLevel(log::InfoLevel);
}

TEST(Module, NoFileGivesDefaults) {
  log::SetLogLevel(log::WarningLevel);
  ::unlink(configPath().c_str());
  Host h;
  ASSERT_FALSE(h.fw->Start());
  EXPECT_EQ(GetAsString(CfgLogLevel, "")(), "warning");
  // The fallback argument is true, so false can only come from the option's own default.
  EXPECT_FALSE(GetAsBool(CfgDevModeKey, true)());
  EXPECT_TRUE(GetLoadedConfigValidationErrors().empty());
  EXPECT_FALSE(testing::exists(configPath()));
  // A change writes the file and the hook follows the option.
  ASSERT_FALSE(SetConfigOption(CfgLogLevel, Value("error")));
  EXPECT_TRUE(waitForLogLevel(log::ErrorLevel));
  EXPECT_EQ(testing::readAll(configPath()),
            "{\n  \"core\": {\n    \"log\": {\n      \"level\": \"error\"\n    }\n  }\n}");
  // A nil value removes the user value, so the level falls back from error to the default,
  // warning.
  ASSERT_FALSE(SetConfigOption(CfgLogLevel, Value()));
  EXPECT_TRUE(waitForLogLevel(log::WarningLevel));
  log::SetLogLevel(log::InfoLevel);
}

TEST(Module, InvalidValueIsListedAndStartSucceeds) {
  Host h;
  // Only "loud" is outside the allowed values; devMode beside it must still be applied.
  testing::writeAll(configPath(), R"({"core": {"log": {"level": "loud"}, "devMode": true}})");
  ASSERT_FALSE(h.fw->Start());
  auto errs = GetLoadedConfigValidationErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message(), "validation of core/log/level failed: value is not allowed");
  EXPECT_TRUE(GetAsBool(CfgDevModeKey, false)());
}

TEST(Module, DamagedFileFailsStart) {
  Host h;
  // Cut off after the colon, so this is not valid JSON. The file is deleted below because later
  // tests share the directory.
  testing::writeAll(configPath(), "{\"core\": ");
  EXPECT_TRUE(h.fw->Start());
  ::unlink(configPath().c_str());
}

TEST(Module, ExportConfigOptionsPrintsAndStartsNothing) {
  Host h;
  ASSERT_FALSE(flags::CommandLine().Set("export-config-options", "true"));
  ASSERT_FALSE(flags::CommandLine().Set("devmode", "true"));
  ::testing::internal::CaptureStdout();
  Error err = h.fw->Start();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Reset before the checks, so a failed ASSERT there does not leave the flags set for later
  // tests.
  ASSERT_FALSE(flags::CommandLine().Set("export-config-options", "false"));
  ASSERT_FALSE(flags::CommandLine().Set("devmode", "false"));
  EXPECT_TRUE(errors::Is(err, modules::ErrCleanExit())) << err.Message();
  EXPECT_EQ(h.dbStarts.load(), 0);

  auto parsed = structs::ParseJSONValue(out);
  ASSERT_TRUE(parsed) << out;
  const auto& list = parsed->AsList();
  std::vector<std::string> keys;
  for (const auto& o : list) {
    const auto& m = o.AsMap();
    keys.push_back(m.at("Key").AsString());
    EXPECT_FALSE(m.contains("Value"));
    if (keys.back() == CfgDevModeKey) {
      EXPECT_EQ(m.at("DefaultValue"), Value(true));
    }
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  auto pos = [&](std::string_view k) {
    return std::find(keys.begin(), keys.end(), k) - keys.begin();
  };
  EXPECT_LT(pos(CfgDevModeKey), pos(CfgExpertiseLevelKey));
  EXPECT_LT(pos(CfgExpertiseLevelKey), pos(CfgLogLevel));
  EXPECT_LT(pos(CfgLogLevel), pos(CfgReleaseLevelKey));
  // A missing key has the position keys.size(). As the comparisons form a rising chain, this last
  // one proves that all four keys are present.
  EXPECT_LT(pos(CfgReleaseLevelKey), static_cast<long>(keys.size()));
  // Indented by two spaces.
  EXPECT_TRUE(out.starts_with("[\n  {\n    \"Name\": ")) << out.substr(0, 40);
}

TEST(Export, RecordOfAnOption) {
  InitComponent();
  auto opt = testing::newOption("exp/opt", OptTypeString, Value("reg"));
  opt->Help = "h";
  opt->PossibleValues = std::vector<PossibleValue>{
      {"R", "r", Value("reg")}, {"U", "u", Value("user")}, {"D", "d", Value("dflt")}};
  ASSERT_FALSE(Register(opt));
  auto noAnn = testing::newOption("exp/plain", OptTypeBool, Value(false));
  ASSERT_FALSE(Register(noAnn));
  std::string body;
  {
    std::lock_guard l(noAnn->mu_.mu);
    body = *exportJSONLocked(*noAnn);
  }
  // Neither a run-time default nor a user value exists, so the registered default is shown and
  // "Value" is left out.
  EXPECT_EQ(body, R"({"Name":"Test","Key":"exp/plain","Description":"A test option.","Help":"",)"
                  R"("Sensitive":false,"OptType":4,"ExpertiseLevel":0,"ReleaseLevel":0,)"
                  R"("RequiresRestart":false,"DefaultValue":false,"ValidationRegex":"",)"
                  R"("Annotations":null})");

  std::string saved = testing::makeTempDir();
  setConfigFilePath(saved + "/config.json");
  // Registered, run-time and user value all differ, so the record shows which one lands in which
  // field: "dflt" as the default and "user" as the value.
  ASSERT_FALSE(SetDefaultConfigOption("exp/opt", Value("dflt")));
  ASSERT_FALSE(SetConfigOption("exp/opt", Value("user")));
  opt->SetAnnotation(UnitAnnotation, Value("s"));
  // Set after the unit but expected before it: the annotations are a map sorted by key.
  opt->SetAnnotation(DisplayOrderAnnotation, Value::Int(-1));
  auto rec = Export(*opt);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)->Key(), "config:exp/opt");
  auto* w = dynamic_cast<database::record::Wrapper*>(rec->get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Format, formats::dsd::JSON);
  EXPECT_EQ(
      w->Data,
      R"({"Name":"Test","Key":"exp/opt","Description":"A test option.","Help":"h",)"
      R"("Sensitive":false,"OptType":1,"ExpertiseLevel":0,"ReleaseLevel":0,)"
      R"("RequiresRestart":false,"DefaultValue":"dflt","ValidationRegex":"^(reg|user|dflt)$",)"
      R"("PossibleValues":[{"Name":"R","Description":"r","Value":"reg"},)"
      R"({"Name":"U","Description":"u","Value":"user"},{"Name":"D","Description":"d","Value":"dflt"}],)"
      R"("Annotations":{"norvel/kernwood:ui:order":-1,"norvel/kernwood:ui:unit":"s"},)"
      R"("Value":"user"})");
  auto meta = (*rec)->GetMeta();
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->Created, 0);
  setConfigFilePath("");
}

}  // namespace
}  // namespace foundation::config
