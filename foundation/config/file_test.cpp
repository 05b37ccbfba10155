#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "foundation/config/testutil_test.hpp"
#include "foundation/utils/spawnself_test.hpp"
#include "foundation/structs/json.hpp"

namespace foundation::config {
namespace {

using testing::cause;
using testing::newOption;
using testing::readAll;
using testing::writeAll;

class File : public testing::FileFixture {
 protected:
  // Options under "ft/" registered once per process.
  static void SetUpTestSuite() {
    InitComponent();
    auto str = newOption("ft/a/str", OptTypeString, Value("x"));
    auto list = newOption("ft/a/list", OptTypeStringArray, Value(std::vector<std::string>{}));
    auto num = newOption("ft/num", OptTypeInt, Value::Int(0));
    auto flag = newOption("ft/b/c/flag", OptTypeBool, Value(false));
    auto level = newOption("ft/level", OptTypeString, Value("info"));
    level->PossibleValues =
        std::vector<PossibleValue>{{"Info", "", Value("info")}, {"Debug", "", Value("debug")}};
    for (auto& o : {str, list, num, flag, level}) ASSERT_FALSE(Register(o));
  }
};

TEST_F(File, GoldenAfterSet) {
  ASSERT_FALSE(SetConfigOption("ft/a/str", Value("<a&b>")));
  ASSERT_FALSE(SetConfigOption("ft/a/list", Value(std::vector<std::string>{"x", "y"})));
  ASSERT_FALSE(SetConfigOption("ft/num", Value(42.0)));
  ASSERT_FALSE(SetConfigOption("ft/b/c/flag", Value(true)));
  // Run-time defaults are never written.
  ASSERT_FALSE(SetDefaultConfigOption("ft/level", Value("debug")));
  EXPECT_EQ(readAll(path_),
            "{\n"
            "  \"ft\": {\n"
            "    \"a\": {\n"
            "      \"list\": [\n"
            "        \"x\",\n"
            "        \"y\"\n"
            "      ],\n"
            "      \"str\": \"\\u003ca\\u0026b\\u003e\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"c\": {\n"
            "        \"flag\": true\n"
            "      }\n"
            "    },\n"
            "    \"num\": 42\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(SetDefaultConfigOption("ft/level", Value()));
}

TEST_F(File, FlatFileLoadsAndIsNestedAtNextSave) {
  writeAll(path_, R"({"ft/b/c/flag": true, "ft//./x/../num": 7})");
  ASSERT_FALSE(loadConfig(true));
  EXPECT_TRUE(GetAsBool("ft/b/c/flag", false)());
  EXPECT_EQ(Concurrent.GetAsInt("ft/num", 0)(), 7);
  ASSERT_FALSE(saveConfig());
  EXPECT_EQ(readAll(path_),
            "{\n  \"ft\": {\n    \"b\": {\n      \"c\": {\n        \"flag\": true\n      }\n"
            "    },\n    \"num\": 7\n  }\n}");
}

TEST_F(File, RefusedValuesAreListed) {
  writeAll(path_, R"({"ft": {"level": "loud", "num": 1.5, "a": {"str": "ok"}}})");
  ASSERT_FALSE(loadConfig(false));
  auto errs = GetLoadedConfigValidationErrors();
  ASSERT_EQ(errs.size(), 2u);
  std::set<std::string> msgs;
  for (auto& e : errs) msgs.insert(e.Message());
  EXPECT_TRUE(msgs.contains("validation of ft/level failed: value is not allowed"));
  EXPECT_TRUE(msgs.contains("validation of ft/num failed: failed to convert float64 to int64"));
  EXPECT_EQ(GetAsString("ft/level", "")(), "info");
  EXPECT_EQ(GetAsString("ft/a/str", "")(), "ok");

  Error strict = loadConfig(true);
  EXPECT_EQ(strict.Message(), "encountered 2 validation errors during config loading");
}

TEST_F(File, MissingAndDamagedFiles) {
  Error err = loadConfig(false);
  EXPECT_TRUE(IsConfigFileMissing(err)) << err.Message();
  writeAll(path_, "[1]");
  err = loadConfig(false);
  EXPECT_TRUE(err);
  EXPECT_FALSE(IsConfigFileMissing(err));
  writeAll(path_, "{");
  EXPECT_TRUE(loadConfig(false));
  setConfigFilePath("");
  EXPECT_FALSE(loadConfig(false));
  EXPECT_FALSE(saveConfig());
}

// A save killed before its rename leaves ".config.jsonXXXXXX" behind; the
// next load removes such files and nothing else.
TEST_F(File, LoadRemovesTheTemporaryFilesOfInterruptedSaves) {
  writeAll(path_, R"({"ft": {"num": 4}})");
  const std::vector<std::string> leftovers = {".config.jsonAbC123", ".config.json000000"};
  const std::vector<std::string> others = {
      ".config.jsonAbC12",    // one letter short
      ".config.jsonAbC1234",  // one too many
      ".config.jsonAb-123",   // not a letter or digit
      "config.jsonAbC123",    // no dot
      ".other.jsonAbC123",
  };
  for (const auto& n : leftovers) writeAll(dir_ + "/" + n, "");
  for (const auto& n : others) writeAll(dir_ + "/" + n, "keep");
  // A directory of that name is not a save's file.
  ASSERT_EQ(::mkdir((dir_ + "/.config.jsonDIR456").c_str(), 0700), 0);

  ASSERT_FALSE(loadConfig(false));
  EXPECT_EQ(Concurrent.GetAsInt("ft/num", 0)(), 4);
  struct stat st {};
  for (const auto& n : leftovers) EXPECT_NE(::lstat((dir_ + "/" + n).c_str(), &st), 0) << n;
  for (const auto& n : others) EXPECT_EQ(readAll(dir_ + "/" + n), "keep") << n;
  EXPECT_EQ(::lstat((dir_ + "/.config.jsonDIR456").c_str(), &st), 0);
  // A save still works and leaves nothing beside the file.
  ASSERT_FALSE(SetConfigOption("ft/num", Value::Int(5)));
  EXPECT_NE(readAll(path_).find("\"num\": 5"), std::string::npos);
}

TEST_F(File, UnregisteredValuesAreKeptAndAppliedAtRegistration) {
  std::string key = testing::uniqueKey("plugin");
  writeAll(path_, fmt::format(R"({{"{}": 5, "ft": {{"num": 2}}}})", key));
  ASSERT_FALSE(loadConfig(false));
  ASSERT_FALSE(SetConfigOption("ft/num", Value::Int(3)));
  std::string saved = readAll(path_);
  EXPECT_NE(saved.find("\"num\": 3"), std::string::npos) << saved;
  auto parts = key.substr(key.find('/') + 1);
  EXPECT_NE(saved.find(fmt::format("\"{}\": 5", parts)), std::string::npos) << saved;

  auto get = Concurrent.GetAsInt(key, -1);
  ASSERT_FALSE(Register(newOption(key, OptTypeInt, Value::Int(0))));
  EXPECT_EQ(get(), 5);
  ASSERT_FALSE(saveConfig());
  EXPECT_NE(readAll(path_).find(fmt::format("\"{}\": 5", parts)), std::string::npos);
}

// A kept value whose key nests with a registered option's key (either one
// inside the other) never replaces that option's value in the file.
TEST_F(File, KeptValuesNeverReplaceRegisteredValues) {
  std::string deep = testing::uniqueKey("keptdeep");
  std::string shallow = testing::uniqueKey("keptshallow");
  ASSERT_FALSE(Register(newOption(deep, OptTypeBool, Value(false))));
  ASSERT_FALSE(Register(newOption(shallow + "/inner/flag", OptTypeBool, Value(false))));
  const std::string files[] = {
      // Kept key below the registered one.
      fmt::format(R"({{"{0}": true, "{0}/x": 7, "{1}/inner/flag": true}})", deep, shallow),
      // Kept key above the registered one.
      fmt::format(R"({{"{1}/inner": 7, "{0}": true, "{1}/inner/flag": true}})", deep, shallow),
      fmt::format(R"({{"{1}": 7, "{0}": true, "{1}/inner/flag": true}})", deep, shallow),
  };
  for (const auto& file : files) {
    writeAll(path_, file);
    ASSERT_FALSE(loadConfig(false));
    EXPECT_TRUE(Concurrent.GetAsBool(deep, false)()) << file;
    ASSERT_FALSE(saveConfig());
    // After a restart the values are still there.
    ASSERT_FALSE(loadConfig(false));
    EXPECT_TRUE(Concurrent.GetAsBool(deep, false)()) << file << "\n" << readAll(path_);
    EXPECT_TRUE(Concurrent.GetAsBool(shallow + "/inner/flag", false)())
        << file << "\n" << readAll(path_);
  }
  writeAll(path_, "{}");
  ASSERT_FALSE(loadConfig(false));
}

// A kept value is validated after the registry is unlocked: a validation
// function may read other options.
TEST_F(File, PendingValueValidationMayReadOptions) {
  std::string key = testing::uniqueKey("pendingreads");
  writeAll(path_, fmt::format(R"({{"{}": 9}})", key));
  ASSERT_FALSE(loadConfig(false));
  auto opt = newOption(key, OptTypeInt, Value::Int(0));
  auto sawOther = std::make_shared<std::atomic<bool>>(false);
  opt->ValidationFunc = [sawOther](const Value&) -> Error {
    *sawOther = GetOption("ft/num").has_value();
    return {};
  };
  // On a thread of its own, so that a hang fails the test instead.
  auto task = std::make_shared<std::packaged_task<Error()>>([opt] { return Register(opt); });
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "registration hangs";
  ASSERT_FALSE(done.get());
  EXPECT_TRUE(sawOther->load());
  EXPECT_EQ(Concurrent.GetAsInt(key, -1)(), 9);
}

// A kept value stays in the list until it is set on its option: a save
// between the two steps of a registration (here from the option's own
// validation) still writes it, so that a kill at that moment loses nothing.
TEST_F(File, AKeptValueIsSavedWhileItsOptionRegisters) {
  std::string key = testing::uniqueKey("keptsave");
  std::string leaf = fmt::format("\"{}\": 4", key.substr(key.find('/') + 1));
  writeAll(path_, fmt::format(R"({{"{}": 4}})", key));
  ASSERT_FALSE(loadConfig(false));
  auto opt = newOption(key, OptTypeInt, Value::Int(0));
  auto saved = std::make_shared<std::string>();
  opt->ValidationFunc = [saved, path = path_](const Value& v) -> Error {
    // The registered default is validated before the option registers;
    // the kept value after.
    if (v.AsInt() != 4) return {};
    if (Error err = saveConfig()) return err;
    *saved = readAll(path);
    return {};
  };
  ASSERT_FALSE(Register(opt));
  EXPECT_NE(saved->find(leaf), std::string::npos) << *saved;
  EXPECT_EQ(Concurrent.GetAsInt(key, -1)(), 4);
  ASSERT_FALSE(saveConfig());
  EXPECT_NE(readAll(path_).find(leaf), std::string::npos) << readAll(path_);
}

// A validation function that reads another option, beside saves of that
// option (which hold every option's lock at once), whichever way the value
// comes: set, loaded or checked for a perspective. The read option's key
// sorts first, so a save holds its lock while it waits for the validated
// option's.
TEST_F(File, ValidationReadingAnotherOptionNeverHangsBesideSaves) {
  const std::string read = testing::uniqueKey("aread");
  const std::string checked = testing::uniqueKey("zchecked");
  ASSERT_LT(read, checked);
  ASSERT_FALSE(Register(newOption(read, OptTypeInt, Value::Int(0))));
  auto opt = newOption(checked, OptTypeInt, Value::Int(0));
  opt->ValidationFunc = [read](const Value&) -> Error {
    auto [o, slot] = getValueCache(read, nullptr, OptTypeInt);
    return slot ? Error{} : errors::New("no value to compare with");
  };
  ASSERT_FALSE(Register(opt));
  ASSERT_FALSE(SetConfigOption(checked, Value::Int(1)));

  constexpr int kRounds = 100;
  struct Case {
    const char* name;
    std::function<Error(int)> validate;
  } cases[] = {
      {"set", [checked](int n) { return SetConfigOption(checked, Value::Int(n)); }},
      {"load", [](int) { return loadConfig(false); }},
      {"perspective",
       [checked](int n) {
         ValueMap m;
         PutValueIntoHierarchicalConfig(m, checked, Value::Int(n));
         return NewPerspective(m).second;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On threads of their own, so that a hang fails the test instead.
    auto saves = std::make_shared<std::packaged_task<Error()>>([read] {
      for (int n = 0; n < kRounds; n++) {
        if (Error err = SetConfigOption(read, Value::Int(n))) return err;
      }
      return Error{};
    });
    auto validations = std::make_shared<std::packaged_task<Error()>>([validate = c.validate] {
      for (int n = 0; n < kRounds; n++) {
        if (Error err = validate(n)) return err;
      }
      return Error{};
    });
    auto savesDone = saves->get_future();
    auto validationsDone = validations->get_future();
    std::thread([saves] { (*saves)(); }).detach();
    std::thread([validations] { (*validations)(); }).detach();
    ASSERT_EQ(validationsDone.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "validation hangs";
    ASSERT_EQ(savesDone.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "save hangs";
    EXPECT_FALSE(validationsDone.get());
    EXPECT_FALSE(savesDone.get());
  }
}

using foundation::utils::testing::spawnSelf;

constexpr int kKillKeys = 30;
std::string killKey(int i) { return fmt::format("kill/k{:03}", i); }

// Loads the kept values of CONFIG_KILL_DIR/config.json and registers their
// options one by one while another thread saves without pause; reports
// each registration on descriptor 3. Killed by its parent.
TEST(ConfigKill, ChildRegistersBesideSaves) {
  const char* dir = std::getenv("CONFIG_KILL_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by ConfigKill.KilledRegistrationsLoseNoKeptValue";
  InitComponent();
  setConfigFilePath(std::string(dir) + "/config.json");
  if (loadConfig(false)) std::_Exit(2);
  std::thread([] {
    for (;;) (void)saveConfig();
  }).detach();
  for (int i = 0; i < kKillKeys; i++) {
    auto opt = newOption(killKey(i), OptTypeInt, Value::Int(-1));
    // A validation that takes a moment, as one that reads other options.
    opt->ValidationFunc = [](const Value&) -> Error {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      return {};
    };
    if (Register(opt)) std::_Exit(3);
    std::string line = fmt::format("{}\n", i);
    if (::write(3, line.data(), line.size()) < 0) std::_Exit(4);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Kills the child above at random moments of its registrations: the file
// is whole and holds every kept value each time, as a kept value or as the
// option's own.
TEST(ConfigKill, KilledRegistrationsLoseNoKeptValue) {
  const std::string dir = testing::makeTempDir();
  const std::string path = dir + "/config.json";
  std::string file = "{";
  for (int i = 0; i < kKillKeys; i++) {
    file += fmt::format("{}\"{}\": {}", i == 0 ? "" : ", ", killKey(i), i);
  }
  file += "}";
  std::mt19937 rng(std::random_device{}());
  constexpr int kRuns = 12;
  for (int run = 0; run < kRuns; run++) {
    SCOPED_TRACE(run);
    writeAll(path, file);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid =
        spawnSelf("ConfigKill.ChildRegistersBesideSaves", {"CONFIG_KILL_DIR=" + dir}, out[1]);
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    FILE* in = fdopen(out[0], "r");
    const int killAt = static_cast<int>(rng() % (kKillKeys - 1));
    int registered = -1;
    while (registered < killAt && std::fscanf(in, "%d", &registered) == 1) {
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::fclose(in);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;

    auto flat = JSONToMap(readAll(path));
    ASSERT_TRUE(flat) << flat.error().Message();
    for (int i = 0; i < kKillKeys; i++) {
      auto it = flat->find(killKey(i));
      ASSERT_NE(it, flat->end()) << killKey(i) << " lost after " << registered << "\n"
                                 << readAll(path);
      EXPECT_EQ(it->second.AsFloat(), i);
    }
  }
}

// A change made as soon as an option appears, between its registration and
// the setting of its kept file value, is newer than that value.
enum class SoonAct { kSet, kClear, kLoad };
struct SoonCase {
  const char* name;
  SoonAct act;
  // The kept value's validation (on the registrant's thread) waits until
  // the option was acted on, so that every option meets that moment; else
  // they meet it as it comes.
  bool hold;
  int rounds;
};
constexpr SoonCase kSoonCases[] = {
    {"set, held", SoonAct::kSet, true, 4},
    {"set, as it comes", SoonAct::kSet, false, 10},
    {"clear, held", SoonAct::kClear, true, 4},
    {"clear, as it comes", SoonAct::kClear, false, 10},
    // A load at that moment sets the option from the newer file, as before.
    {"load, held", SoonAct::kLoad, true, 4},
};
constexpr int kSoonOptions = 25;

// One round of a case of the test below (CONFIG_SOON_CASE: its index) with
// the file in CONFIG_SOON_DIR. The registrant registers the options one by
// one, a watcher acts on each as soon as it appears, and a saver writes the
// file throughout (but for loads, which read the file the watcher wrote).
// Afterwards the option and the file hold the change, and no save after the
// change wrote the kept value.
TEST(ConfigSoon, ChildRound) {
  const char* dir = std::getenv("CONFIG_SOON_DIR");
  const char* which = std::getenv("CONFIG_SOON_CASE");
  if (dir == nullptr || which == nullptr) {
    GTEST_SKIP() << "run by ConfigSoon.AChangeAsSoonAsAnOptionRegistersWinsOverItsKeptValue";
  }
  InitComponent();
  const SoonCase& c = kSoonCases[std::atoi(which)];
  const std::string path = std::string(dir) + "/config.json";
  setConfigFilePath(path);
  auto kept = [](int i) { return 1000 + i; };
  auto changed = [](int i) { return 2000 + i; };
  auto loaded = [](int i) { return 3000 + i; };
  std::vector<std::string> keys;
  for (int i = 0; i < kSoonOptions; i++) keys.push_back(fmt::format("soon/o{:02}", i));
  // The options up to last loaded, the rest kept.
  auto fileUpTo = [&](int last) {
    std::string file = "{";
    for (int i = 0; i < kSoonOptions; i++) {
      file +=
          fmt::format("{}\"{}\": {}", i == 0 ? "" : ", ", keys[i], i <= last ? loaded(i) : kept(i));
    }
    return file + "}";
  };
  // The file's value of key, or -1 when it holds none.
  auto fileValue = [&](const std::string& key) -> int64_t {
    auto flat = JSONToMap(readAll(path));
    if (!flat) return -2;
    auto it = flat->find(key);
    return it == flat->end() ? -1 : static_cast<int64_t>(it->second.AsFloat());
  };
  writeAll(path, fileUpTo(-1));
  ASSERT_FALSE(loadConfig(false));

  // Shared with the validation functions, which stay with the registry.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> acted = std::vector<bool>(kSoonOptions, false);  // guarded by mu
    std::vector<std::string> faults;                                   // guarded by mu
  };
  auto sh = std::make_shared<Shared>();
  auto fault = [sh](std::string f) {
    std::lock_guard l(sh->mu);
    sh->faults.push_back(std::move(f));
  };
  std::thread watcher([&] {
    for (int i = 0; i < kSoonOptions; i++) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!GetOption(keys[i])) {
        if (std::chrono::steady_clock::now() > deadline) return fault(keys[i] + " never appeared");
        std::this_thread::yield();
      }
      switch (c.act) {
        case SoonAct::kSet:
          if (Error err = SetConfigOption(keys[i], Value::Int(changed(i)))) {
            fault("set: " + err.Message());
          } else if (c.hold && fileValue(keys[i]) != changed(i)) {
            fault(fmt::format("{}: the set's save wrote {}", keys[i], fileValue(keys[i])));
          }
          break;
        case SoonAct::kClear:
          if (Error err = SetConfigOption(keys[i], Value())) {
            fault("clear: " + err.Message());
          } else if (c.hold && fileValue(keys[i]) != -1) {
            fault(fmt::format("{}: the clear's save wrote {}", keys[i], fileValue(keys[i])));
          }
          break;
        case SoonAct::kLoad:
          writeAll(path, fileUpTo(i));
          if (Error err = loadConfig(false)) fault("load: " + err.Message());
          break;
      }
      std::lock_guard l(sh->mu);
      sh->acted[i] = true;
      sh->cv.notify_all();
    }
  });
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    if (c.act == SoonAct::kLoad) return;
    while (!stop.load()) {
      if (Error err = saveConfig()) fault("save: " + err.Message());
      // A moment between saves: the registry's lock prefers its readers,
      // and saves back to back beside the watcher's would keep a
      // registration waiting long.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (int i = 0; i < kSoonOptions; i++) {
    auto opt = newOption(keys[i], OptTypeInt, Value::Int(0));
    if (c.hold) {
      opt->ValidationFunc = [sh, i, k = kept(i)](const Value& v) -> Error {
        if (v.AsInt() != k) return {};
        std::unique_lock l(sh->mu);
        if (!sh->cv.wait_for(l, std::chrono::seconds(10), [&] { return sh->acted[i]; })) {
          sh->faults.push_back(fmt::format("option {} never acted on", i));
        }
        return {};
      };
    }
    EXPECT_FALSE(Register(opt));
  }
  watcher.join();
  stop = true;
  saver.join();
  for (const auto& f : sh->faults) ADD_FAILURE() << f;

  ASSERT_FALSE(saveConfig());
  int wrong = 0;
  for (int i = 0; i < kSoonOptions; i++) {
    const int64_t want = c.act == SoonAct::kSet    ? changed(i)
                         : c.act == SoonAct::kLoad ? loaded(i)
                                                   : -1;
    const int64_t value = Concurrent.GetAsInt(keys[i], -1)();
    const int64_t inFile = fileValue(keys[i]);
    // A cleared option answers its default.
    if (value != (want == -1 ? 0 : want) || inFile != want) {
      if (++wrong <= 3) {
        ADD_FAILURE() << keys[i] << " holds " << value << ", the file " << inFile << ", want "
                      << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << kSoonOptions << " options are wrong";
}

// Each round runs in a process of its own: options are never unregistered,
// a save holds every option's lock at once, and the thread sanitizer
// follows at most 64 locks held by one thread.
TEST(ConfigSoon, AChangeAsSoonAsAnOptionRegistersWinsOverItsKeptValue) {
  for (size_t ci = 0; ci < std::size(kSoonCases); ci++) {
    const SoonCase& c = kSoonCases[ci];
    SCOPED_TRACE(c.name);
    int failed = 0;
    for (int round = 0; round < c.rounds; round++) {
      const std::string dir = testing::makeTempDir();
      pid_t pid = spawnSelf("ConfigSoon.ChildRound",
                            {"CONFIG_SOON_DIR=" + dir, fmt::format("CONFIG_SOON_CASE={}", ci)});
      ASSERT_GT(pid, 0);
      // The child's waits are bounded; this one too, in case it hangs.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      int status = 0;
      pid_t got = 0;
      while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (got == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "round " << round << " hangs";
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
      std::filesystem::remove_all(dir);
    }
    EXPECT_EQ(failed, 0) << "of " << c.rounds << " rounds failed";
  }
}

TEST_F(File, RefusedPendingValueIsListedAtRegistration) {
  std::string key = testing::uniqueKey("pendingbad");
  writeAll(path_, fmt::format(R"({{"{}": "text"}})", key));
  ASSERT_FALSE(loadConfig(false));
  ASSERT_FALSE(Register(newOption(key, OptTypeInt, Value::Int(1))));
  EXPECT_EQ(Concurrent.GetAsInt(key, -1)(), 1);
  auto errs = GetLoadedConfigValidationErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(cause(errs[0]), "expected type int, got type string");
}

TEST(Hierarchy, PutFlattenExpand) {
  ValueMap m;
  PutValueIntoHierarchicalConfig(m, "a/b", Value(1.0));
  PutValueIntoHierarchicalConfig(m, "a/b/c", Value("x"));  // replaces the plain value
  PutValueIntoHierarchicalConfig(m, "a/d", Value(true));
  PutValueIntoHierarchicalConfig(m, "", Value("top"));
  auto text = structs::MarshalValueJSON(Value(m));
  EXPECT_EQ(*text, R"({"":"top","a":{"b":{"c":"x"},"d":true}})");

  FlatMap flat;
  Flatten(m, flat);
  EXPECT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat["a/b/c"], Value("x"));
  EXPECT_EQ(flat[""], Value("top"));

  auto json = MapToJSON(FlatMap{{"z/y", Value("<")}, {"a", Value::Int(1)}});
  EXPECT_EQ(*json, "{\n  \"a\": 1,\n  \"z\": {\n    \"y\": \"\\u003c\"\n  }\n}");
  auto back = JSONToMap(*json);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["z/y"], Value("<"));
  EXPECT_EQ((*back)["a"], Value(1.0));
  EXPECT_FALSE(JSONToMap("[]"));
  EXPECT_FALSE(JSONToMap("{"));
}

TEST(Hierarchy, Clean) {
  InitComponent();
  auto dev = newOption("core/devMode", OptTypeBool, Value(false));
  if (!GetOption("core/devMode")) {
    ASSERT_FALSE(Register(dev));
  }
  auto parsed = structs::ParseJSONValue(
      R"({"core": {"devMode": true, "nothing": 1, "a/b": 2}, "x": {}, "core/devMode": 1})");
  ASSERT_TRUE(parsed);
  ValueMap m = parsed->AsMap();
  CleanHierarchicalConfig(m);
  EXPECT_EQ(*structs::MarshalValueJSON(Value(m)), R"({"core":{"devMode":true}})");
  ValueMap empty = structs::ParseJSONValue(R"({"x": {"y": 1}})")->AsMap();
  CleanHierarchicalConfig(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(PerspectiveTest, ValidValuesAndFirstError) {
  InitComponent();
  std::string k = testing::uniqueKey("persp");
  ASSERT_FALSE(Register(newOption(k + "/s", OptTypeString, Value("d"))));
  ASSERT_FALSE(Register(newOption(k + "/n", OptTypeInt, Value::Int(0))));
  ASSERT_FALSE(Register(newOption(k + "/b", OptTypeBool, Value(false))));
  ASSERT_FALSE(
      Register(newOption(k + "/l", OptTypeStringArray, Value(std::vector<std::string>{}))));
  ValueMap m;
  PutValueIntoHierarchicalConfig(m, k + "/s", Value("v"));
  PutValueIntoHierarchicalConfig(m, k + "/n", Value("not a number"));
  PutValueIntoHierarchicalConfig(m, k + "/b", Value(2.0));
  PutValueIntoHierarchicalConfig(m, k + "/ghost", Value(1.0));
  auto [p, err] = NewPerspective(m);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("encountered 2 errors, first was: validation of "))
      << err.Message();
  EXPECT_NE(errors::As<ValidationError>(err), nullptr);
  EXPECT_TRUE(p.Has(k + "/s"));
  EXPECT_FALSE(p.Has(k + "/n"));
  EXPECT_EQ(p.GetAsString(k + "/s"), std::make_pair(std::string("v"), true));
  EXPECT_FALSE(p.GetAsInt(k + "/s").second);  // wrong type
  EXPECT_FALSE(p.GetAsBool(k + "/b").second);
  EXPECT_FALSE(p.GetAsStringArray(k + "/l").second);
  EXPECT_FALSE(p.Has(k + "/ghost"));

  ValueMap ok;
  PutValueIntoHierarchicalConfig(ok, k + "/n", Value(3.0));
  PutValueIntoHierarchicalConfig(ok, k + "/l", Value(ValueList{Value("a")}));
  auto [p2, err2] = NewPerspective(ok);
  EXPECT_FALSE(err2);
  EXPECT_EQ(p2.GetAsInt(k + "/n"), std::make_pair(int64_t{3}, true));
  EXPECT_EQ(p2.GetAsStringArray(k + "/l").first, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace foundation::config
