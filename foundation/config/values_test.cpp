/*
 * Checks how values are validated, set, cleared and read, first on loose option objects and then
 * through the registry. The tests on the Values fixture get a fresh file path and no user values,
 * but options and levels live on in the process, so keys are made unique and changed levels are
 * put back. Many of them hold one getter across several sets, which tests the change signal
 * together with the read rule. The last test runs shared getters on several threads against a
 * writer.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/config/testutil_test.hpp"

namespace foundation::config {
namespace {

using testing::cause;
using testing::newOption;
using testing::uniqueKey;

struct ValidationCase {
  std::string name;
  OptionType type;
  // Unset means no restriction, while an empty list refuses everything; the table has rows for
  // both.
  std::optional<std::vector<PossibleValue>> possible;
  std::string regex;
  Value value;
  std::string wantErr;  // empty: accepted
  Value wantData;       // the stored value when accepted
};

TEST(Validation, Table) {
  InitComponent();
  using SL = std::vector<std::string>;
  auto pvInts = std::vector<PossibleValue>{{"one", "", Value::Int(1)}, {"two", "", Value::Int(2)}};
  auto pvStr = std::vector<PossibleValue>{{"a", "", Value("a")}, {"b", "", Value("b")}};
  // Several rows fix the order of the checks as well as their result. A bool for a string option
  // reports a wrong type, but with possible values it reports "not allowed". 3.5 passes the
  // expression ^3\.5$ and then fails on its fraction. The list a, z fails as "not allowed" only
  // because its expression is ".*"; with the generated one, b, c already fails at the expression.
  std::vector<ValidationCase> cases = {
      {"float whole", OptTypeInt, {}, "", Value(3.0), "", Value::Int(3)},
      {"float fraction", OptTypeInt, {}, "", Value(3.5), "failed to convert float64 to int64", {}},
      {"float32 fraction",
       OptTypeInt,
       {},
       "",
       Value(3.5f),
       "failed to convert float32 to int64",
       {}},
      {"float whole out of range",
       OptTypeInt,
       {},
       "",
       Value(1e19),
       "failed to convert float64 to int64: 10000000000000000000 is out of range",
       {}},
      {"int8", OptTypeInt, {}, "", Value(static_cast<signed char>(-5)), "", Value::Int(-5)},
      {"int32", OptTypeInt, {}, "", Value(7), "", Value::Int(7)},
      {"uint32", OptTypeInt, {}, "", Value(7u), "", Value::Int(7)},
      {"uint word", OptTypeInt, {}, "", Value::Uint(9), "", Value::Int(9)},
      {"uint word out of range",
       OptTypeInt,
       {},
       "",
       Value::Uint(1ULL << 63),
       "failed to convert uint to int64: 9223372036854775808 is out of range",
       {}},
      {"uint64 refused",
       OptTypeInt,
       {},
       "",
       Value(uint64_t{1}),
       "invalid option value type: uint64",
       {}},
      {"nil refused", OptTypeInt, {}, "", Value(), "invalid option value type: <nil>", {}},
      {"map refused",
       OptTypeString,
       {},
       "",
       Value(ValueMap{}),
       "invalid option value type: map[string]interface {}",
       {}},
      {"possible float", OptTypeInt, pvInts, "", Value(2.0), "", Value::Int(2)},
      {"possible int32", OptTypeInt, pvInts, "", Value(1), "", Value::Int(1)},
      {"not possible", OptTypeInt, pvInts, "", Value(3.0), "value is not allowed", {}},
      {"string regex", OptTypeString, {}, "^a+$", Value("aa"), "", Value("aa")},
      {"string regex refused",
       OptTypeString,
       {},
       "^a+$",
       Value("b"),
       "did not match validation regex",
       {}},
      {"number text for regex",
       OptTypeInt,
       {},
       "^3\\.5$",
       Value(3.5),
       "failed to convert float64 to int64",
       {}},
      {"number regex refused",
       OptTypeInt,
       {},
       "^[0-9]$",
       Value::Int(12),
       "did not match validation regex",
       {}},
      {"big float text",
       OptTypeInt,
       {},
       "^1e\\+21$",
       Value(1e21),
       "failed to convert float64 to int64: 1e+21 is out of range",
       {}},
      {"bool", OptTypeBool, {}, "", Value(true), "", Value(true)},
      {"bool wrong type",
       OptTypeBool,
       {},
       "",
       Value("yes"),
       "expected type bool, got type string",
       {}},
      {"string wrong type",
       OptTypeString,
       {},
       "",
       Value(false),
       "expected type string, got type bool",
       {}},
      {"string wrong type with possible values",
       OptTypeString,
       pvStr,
       "",
       Value(false),
       "value is not allowed",
       {}},
      {"int wrong type",
       OptTypeString,
       {},
       "",
       Value(1.0),
       "expected type string, got type float64",
       {}},
      {"list", OptTypeStringArray, {}, "", Value(SL{"x", "y"}), "", Value(SL{"x", "y"})},
      {"list for string",
       OptTypeString,
       {},
       "",
       Value(SL{"x"}),
       "expected type string, got type []string",
       {}},
      {"json list",
       OptTypeStringArray,
       {},
       "",
       Value(ValueList{Value("x"), Value("y")}),
       "",
       Value(SL{"x", "y"})},
      {"json list not string",
       OptTypeStringArray,
       {},
       "",
       Value(ValueList{Value("x"), Value(1.0)}),
       "entry #2 is not a string",
       {}},
      {"list regex",
       OptTypeStringArray,
       {},
       "^a$",
       Value(SL{"a", "b"}),
       "entry #2 did not match validation regex",
       {}},
      {"list generated regex",
       OptTypeStringArray,
       pvStr,
       "",
       Value(SL{"b", "c"}),
       "entry #2 did not match validation regex",
       {}},
      {"list not allowed",
       OptTypeStringArray,
       pvStr,
       ".*",
       Value(SL{"a", "z"}),
       "entry #2 is not allowed",
       {}},
      {"list allowed", OptTypeStringArray, pvStr, "", Value(SL{"b", "a"}), "", Value(SL{"b", "a"})},
      {"empty possible values",
       OptTypeString,
       std::vector<PossibleValue>{},
       "",
       Value(""),
       "value is not allowed",
       {}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Option opt{.Name = "n", .Key = "test/validation", .Description = "d", .OptType = c.type};
    opt.PossibleValues = c.possible;
    opt.ValidationRegex = c.regex;
    // The default only fills the field with something of the right type. validateValue is called
    // directly and does not check it, so it has no effect on the result.
    Value def = c.type == OptTypeString        ? Value(c.wantData.IsNil() ? "a" : "")
                : c.type == OptTypeStringArray ? Value(SL{})
                : c.type == OptTypeInt         ? Value::Int(1)
                                               : Value(false);
    opt.DefaultValue = def;
    auto reg = std::make_shared<Option>(opt);
    // A row with neither an expression nor possible values needs nothing compiled and is validated
    // as it stands.
    if (!reg->ValidationRegex.empty() || reg->PossibleValues) {
      // Register is what builds and compiles the expression, so it runs on a throwaway copy. The
      // nil default makes it fail at the end, which keeps the key out of the registry and lets all
      // rows share it.
      auto tmp = std::make_shared<Option>(opt);
      tmp->DefaultValue = Value();
      (void)Register(tmp);  // refuses the nil default, after compiling the expression
      // Both forms are carried over: the text, which may have been generated from the possible
      // values, and the compiled expression that validation uses.
      reg->ValidationRegex = tmp->ValidationRegex;
      reg->compiledRegex_ = tmp->compiledRegex_;
    }
    auto slot = validateValue(*reg, c.value);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(slot) << slot.error().Message();
      // Compares the stored form and not the input, so 3.0 has to come back as the integer 3 and a
      // list of mixed values as a string list.
      EXPECT_EQ((*slot)->getData(c.type), c.wantData);
    } else {
      ASSERT_FALSE(slot);
      // The bare cause is compared first, then the full message with the key in front, so a
      // failure shows which part differs.
      EXPECT_EQ(cause(slot.error()), c.wantErr);
      EXPECT_EQ(slot.error().Message(), "validation of test/validation failed: " + c.wantErr);
    }
  }
}

TEST(Validation, FunctionErrorIsTheCause) {
  Option opt{.Name = "n", .Key = "test/fn", .Description = "d", .OptType = OptTypeInt};
  Error tooBig = errors::New("too big");
  // An empty Error means accepted. The argument is the converted value, so AsInt works although
  // the test passes in a plain int.
  opt.ValidationFunc = [&](const Value& v) { return v.AsInt() > 10 ? tooBig : Error(); };
  EXPECT_TRUE(validateValue(opt, Value(5)));
  auto slot = validateValue(opt, Value(50));
  ASSERT_FALSE(slot);
  // 50 is above 10, so the function returns tooBig, and that same error must be recognisable
  // through the validation error wrapped around it.
  EXPECT_TRUE(errors::Is(slot.error(), tooBig));
  EXPECT_EQ(slot.error().Message(), "validation of test/fn failed: too big");
}

class Values : public testing::FileFixture {};

TEST_F(Values, RefusedSetChangesNothing) {
  std::string key = uniqueKey("refused");
  auto opt = newOption(key, OptTypeInt, Value::Int(1));
  opt->RequiresRestart = true;
  ASSERT_FALSE(Register(opt));
  // A valid value goes in first, so there is something stored that the refused one could damage.
  // This set also writes the file, which is removed so that a further write would show.
  ASSERT_FALSE(SetConfigOption(key, Value::Int(5)));
  std::string before = testing::readAll(path_);
  ::unlink(path_.c_str());

  auto flag = NewValidityFlag();
  // A new flag is invalid until refreshed; without this call the check below would fail even if
  // nothing had been signalled.
  flag.Refresh();
  // The successful set has already marked the option as waiting for a restart. Clearing the
  // annotations makes the later check show that the refused set puts the mark back.
  opt->Annotations.reset();
  Error err = SetConfigOption(key, Value(5.5));
  EXPECT_EQ(cause(err), "failed to convert float64 to int64");
  EXPECT_TRUE(flag.IsValid()) << "a refused value signalled a change";
  EXPECT_FALSE(testing::exists(path_)) << "a refused value wrote the file";
  // A new getter has nothing cached, so it reads the slot itself and proves that 5 is still
  // stored.
  EXPECT_EQ(Concurrent.GetAsInt(key, 0)(), 5);
  auto pending = opt->GetAnnotation(RestartPendingAnnotation);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->AsBool());

  // An unknown key fails at the lookup, before there is an option to change, so the flag stays
  // valid here too.
  EXPECT_EQ(SetConfigOption("test/none", Value(1)).Message(),
            "option \"test/none\" does not exist");
  EXPECT_TRUE(flag.IsValid());
}

// Steps through the three sources of a value, user, run-time default and registered default, first
// upwards and then back down.
TEST_F(Values, ClearFallsBackToRuntimeThenRegisteredDefault) {
  std::string key = uniqueKey("clear");
  ASSERT_FALSE(Register(newOption(key, OptTypeString, Value("registered"))));
  // The same getter is used to the end. Each later expectation therefore also proves that the set
  // or clear before it retired the cached value.
  auto get = GetAsString(key, "fallback");
  EXPECT_EQ(get(), "registered");
  ASSERT_FALSE(SetDefaultConfigOption(key, Value("runtime")));
  EXPECT_EQ(get(), "runtime");
  ASSERT_FALSE(SetConfigOption(key, Value("user")));
  EXPECT_EQ(get(), "user");
  // A nil value clears only the user's slot, so the run-time default set earlier shows again.
  ASSERT_FALSE(SetConfigOption(key, Value()));
  EXPECT_EQ(get(), "runtime");
  ASSERT_FALSE(SetDefaultConfigOption(key, Value()));
  EXPECT_EQ(get(), "registered");
}

TEST_F(Values, ReleaseLevelHidesUserValues) {
  std::string key = uniqueKey("beta");
  auto opt = newOption(key, OptTypeBool, Value(false));
  // The registered default is false and the user's value true, so the result tells which of the
  // two was read.
  opt->ReleaseLevel = ReleaseLevelBeta;
  ASSERT_FALSE(Register(opt));
  auto get = GetAsBool(key, false);
  // The set succeeds although the value cannot be seen yet: a too low release level hides a user
  // value but does not refuse it.
  ASSERT_FALSE(SetConfigOption(key, Value(true)));
  EXPECT_FALSE(get());
  EXPECT_EQ(getReleaseLevel(), ReleaseLevelStable);
  // Only the level option changes here. The getter for the other key still looks again, because
  // the signal is common to all options, and then finds the stored true visible.
  ASSERT_FALSE(SetConfigOption(CfgReleaseLevelKey, Value("beta")));
  EXPECT_EQ(getReleaseLevel(), ReleaseLevelBeta);
  EXPECT_TRUE(get());
  // Clearing the level brings back its default, stable, which hides the value again without
  // removing it.
  ASSERT_FALSE(SetConfigOption(CfgReleaseLevelKey, Value()));
  EXPECT_EQ(getReleaseLevel(), ReleaseLevelStable);
  EXPECT_FALSE(get());

  // The run-time default of a level option wins over the user's value.
  ASSERT_FALSE(SetConfigOption(CfgExpertiseLevelKey, Value("expert")));
  EXPECT_EQ(getExpertiseLevel(), ExpertiseLevelExpert);
  // For ordinary options the user's value wins, but levels are computed from the run-time default
  // first, so developer beats expert.
  ASSERT_FALSE(SetDefaultConfigOption(CfgExpertiseLevelKey, Value("developer")));
  EXPECT_EQ(getExpertiseLevel(), ExpertiseLevelDeveloper);
  // Both slots are cleared so that the level drops back to its registered default and does not
  // carry over into other tests.
  ASSERT_FALSE(SetDefaultConfigOption(CfgExpertiseLevelKey, Value()));
  ASSERT_FALSE(SetConfigOption(CfgExpertiseLevelKey, Value()));
  EXPECT_EQ(getExpertiseLevel(), ExpertiseLevelUser);
}

TEST_F(Values, GetterBeforeRegistrationUsesFallbackUntilChange) {
  std::string key = uniqueKey("late");
  // The getters are created before their keys exist, so their first read finds no option and
  // caches the fallback.
  auto get = GetAsString(key, "fallback");
  auto list = GetAsStringArray(key + "l", {"f"});
  auto num = Concurrent.GetAsInt(key + "n", 42);
  EXPECT_EQ(get(), "fallback");
  ASSERT_FALSE(Register(newOption(key, OptTypeString, Value("registered"))));
  ASSERT_FALSE(
      Register(newOption(key + "l", OptTypeStringArray, Value(std::vector<std::string>{"r"}))));
  ASSERT_FALSE(Register(newOption(key + "n", OptTypeInt, Value::Int(7))));
  // Registering does not signal a change, so the getters still answer from their cache.
  EXPECT_EQ(get(), "fallback");
  EXPECT_EQ(*list(), std::vector<std::string>{"f"});
  EXPECT_EQ(num(), 42);
  // Retires the flags without setting anything. At the next call the getters repeat the lookup and
  // find the registered defaults.
  signalChanges();
  EXPECT_EQ(get(), "registered");
  EXPECT_EQ(*list(), std::vector<std::string>{"r"});
  EXPECT_EQ(num(), 7);
}

TEST_F(Values, WrongTypeOrUnknownKeyGivesFallback) {
  std::string key = uniqueKey("typed");
  ASSERT_FALSE(Register(newOption(key, OptTypeString, Value("s"))));
  // The option is a string, so a request for an int gets no slot and the fallback 3 is returned
  // instead of a conversion.
  EXPECT_EQ(Concurrent.GetAsInt(key, 3)(), 3);
  // The fallback is true because false could also come from an empty slot and would prove nothing.
  EXPECT_TRUE(GetAsBool(key, true)());
  EXPECT_EQ(GetAsString("test/unknown", "fb")(), "fb");
}

TEST(ValidityFlagTest, InvalidUntilRefreshedAndAfterChange) {
  InitComponent();
  auto f = NewValidityFlag();
  // Starting out invalid means that a component checking the flag before its first use will load
  // its settings.
  EXPECT_FALSE(f.IsValid());
  f.Refresh();
  EXPECT_TRUE(f.IsValid());
  signalChanges();
  EXPECT_FALSE(f.IsValid());
  // One refresh is enough to follow the new generation; the handle does not have to be created
  // again.
  f.Refresh();
  EXPECT_TRUE(f.IsValid());
}

// Getters on many threads while another thread keeps changing the value.
TEST_F(Values, ConcurrentGettersDuringSets) {
  std::string key = uniqueKey("race");
  ASSERT_FALSE(Register(newOption(key, OptTypeInt, Value::Int(0))));
  std::string lkey = uniqueKey("racelist");
  ASSERT_FALSE(Register(newOption(lkey, OptTypeStringArray, Value(std::vector<std::string>{"0"}))));
  setConfigFilePath("");  // keep the writer fast; saving is tested elsewhere
  // The fallback -1 lies outside the written range 0 to 200, and the empty list below has the
  // wrong size, so a reader that wrongly falls back is counted as bad.
  auto get = Concurrent.GetAsInt(key, -1);
  auto list = Concurrent.GetAsStringArray(lkey, {});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The threads share the same two getters and so their cached state, which puts the getters'
    // own lock to the test. Each round checks that the number is in range and that the list is
    // present with one entry.
    readers.emplace_back([&] {
      while (!stop.load()) {
        int64_t v = get();
        if (v < 0 || v > 200) bad.fetch_add(1);
        auto l = list();
        if (!l || l->size() != 1) bad.fetch_add(1);
      }
    });
  }
  // The number and the list are set separately, so a reader may see them from different rounds;
  // that is why no reader compares one with the other.
  for (int i = 1; i <= 200; ++i) {
    ASSERT_FALSE(SetConfigOption(key, Value::Int(i)));
    ASSERT_FALSE(SetConfigOption(lkey, Value(std::vector<std::string>{std::to_string(i)})));
  }
  // The threads use the test's local variables by reference, so they are stopped and joined before
  // the results are read.
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // With the writer finished, the getters must return its last values. A change lost between
  // renewing a flag and reading the slot could leave an older number such as 199 here.
  EXPECT_EQ(get(), 200);
  EXPECT_EQ((*list())[0], "200");
}

}  // namespace
}  // namespace foundation::config
