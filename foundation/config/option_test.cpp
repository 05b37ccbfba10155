/*
 * Exercises registration, lookup, export, annotations and type names of options against the
 * component's shared registry. The registration tests call InitComponent first and draw their keys
 * from uniqueKey, because an option registered by one test is still there for the next. They
 * compare whole error messages where the component words them, and read the generated expression
 * back from the option object they passed in. The last two tests need no registry: they work on a
 * single option object and on a plain function.
 */
#include <gtest/gtest.h>

#include "foundation/config/testutil_test.hpp"

namespace foundation::config {
namespace {

using testing::newOption;
using testing::uniqueKey;

// The fields are checked in the order Name, Key, Description, OptType, and the first one missing
// is reported. The second case lacks both Key and OptType, yet its message names the key.
TEST(Register, RefusesMissingFieldsInOrder) {
  InitComponent();
  struct Case {
    Option opt;
    std::string want;
  };
  Case cases[] = {
      {Option{.Key = "k", .Description = "d", .OptType = OptTypeString},
       "failed to register option: please set option.Name"},
      {Option{.Name = "n", .Description = "d"}, "failed to register option: please set option.Key"},
      {Option{.Name = "n", .Key = "k", .OptType = OptTypeString},
       "failed to register option: please set option.Description"},
      {Option{.Name = "n", .Key = "k", .Description = "d"},
       "failed to register option: please set option.OptType"},
  };
  for (auto& c : cases) {
    Error err = Register(std::make_shared<Option>(c.opt));
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(Register, GeneratesValidationRegexFromPossibleValues) {
  InitComponent();
  auto opt = newOption(uniqueKey("gen"), OptTypeString, Value("a"));
  // The text forms are joined with a bar and anchored at both ends, so a and b give ^(a|b)$ and a
  // longer text such as ab is refused.
  opt->PossibleValues = std::vector<PossibleValue>{{"A", "", Value("a")}, {"B", "", Value("b")}};
  ASSERT_FALSE(Register(opt));
  EXPECT_EQ(opt->ValidationRegex, "^(a|b)$");

  auto ints = newOption(uniqueKey("genint"), OptTypeInt, Value::Int(1));
  ints->PossibleValues =
      std::vector<PossibleValue>{{"1", "", Value::Int(1)}, {"t", "", Value(true)}};
  ints->ValidationFunc = nullptr;
  // true matches no integer, but the expression is built from text forms.
  ASSERT_FALSE(Register(ints));
  EXPECT_EQ(ints->ValidationRegex, "^(1|true)$");

  // An empty list of possible values still generates an expression, one that matches only empty
  // text. The default passes because it has no entries, so there is nothing to check against it.
  auto empty = newOption(uniqueKey("empty"), OptTypeStringArray, Value(std::vector<std::string>{}));
  empty->PossibleValues = std::vector<PossibleValue>{};
  ASSERT_FALSE(Register(empty));
  EXPECT_EQ(empty->ValidationRegex, "^()$");

  // The empty string would match ^()$, but a string option is first compared with the possible
  // values themselves. The list holds none, so the default is refused.
  auto emptyStr = newOption(uniqueKey("emptystr"), OptTypeString, Value(""));
  emptyStr->PossibleValues = std::vector<PossibleValue>{};
  EXPECT_TRUE(Register(emptyStr));
}

TEST(Register, InvalidDefaultIsNotRegistered) {
  InitComponent();
  std::string key = uniqueKey("baddefault");
  auto opt = newOption(key, OptTypeString, Value("c"));
  opt->PossibleValues = std::vector<PossibleValue>{{"A", "", Value("a")}, {"B", "", Value("b")}};
  Error err = Register(opt);
  // The message nests the cause inside the key and the registration context. It says "not allowed"
  // and not "did not match" because the possible values are compared before the expression.
  EXPECT_EQ(err.Message(), "config: invalid default value: validation of " + key +
                               " failed: value is not allowed");
  // The typed error must stay reachable through the added context, since callers use it to get at
  // the cause.
  EXPECT_NE(errors::As<ValidationError>(err), nullptr);
  auto got = GetOption(key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "option \"" + key + "\" does not exist");
}

TEST(Register, BadExpression) {
  InitComponent();
  auto opt = newOption(uniqueKey("badre"), OptTypeString, Value("a"));
  // An unclosed group does not compile. Only the prefix is compared, as the rest of the message is
  // the expression library's own wording.
  opt->ValidationRegex = "(";
  Error err = Register(opt);
  EXPECT_TRUE(err.Message().starts_with("config: could not compile option.ValidationRegex: "))
      << err.Message();
}

TEST(Register, SecondRegistrationReplaces) {
  InitComponent();
  std::string key = uniqueKey("twice");
  auto a = newOption(key, OptTypeString, Value("a"));
  auto b = newOption(key, OptTypeString, Value("b"));
  ASSERT_FALSE(Register(a));
  ASSERT_FALSE(Register(b));
  // Comparing pointers shows that the second object itself is stored and that nothing was merged
  // into the first.
  EXPECT_EQ(GetOption(key)->get(), b.get());
}

TEST(Registry, LevelOptionsAndExportOrder) {
  InitComponent();
  auto rel = GetOption(CfgReleaseLevelKey);
  ASSERT_TRUE(rel);
  EXPECT_EQ((*rel)->ValidationRegex, "^(stable|beta|experimental)$");
  auto exp = GetOption(CfgExpertiseLevelKey);
  ASSERT_TRUE(exp);
  EXPECT_EQ((*exp)->ValidationRegex, "^(user|expert|developer)$");

  auto all = ExportOptions();
  // -1 stands for not found. Once ie is known to be at least 0, ie < ir also proves that the
  // release level was found.
  int ie = -1, ir = -1;
  for (int i = 0; i < static_cast<int>(all.size()); ++i) {
    if (i > 0) {
      // The strict comparison checks for duplicate keys as well as for the order.
      EXPECT_LT(all[i - 1]->Key, all[i]->Key);
    }
    if (all[i]->Key == CfgExpertiseLevelKey) ie = i;
    if (all[i]->Key == CfgReleaseLevelKey) ir = i;
  }
  ASSERT_GE(ie, 0);
  EXPECT_LT(ie, ir);

  int n = 0;
  // An empty Error from the callback lets the walk go on, so the count must equal the exported
  // size. The second walk returns an error, which has to come back unchanged.
  EXPECT_FALSE(ForEachOption([&](const std::shared_ptr<Option>&) {
    ++n;
    return Error();
  }));
  EXPECT_EQ(n, static_cast<int>(all.size()));
  Error stop = errors::New("stop");
  EXPECT_EQ(ForEachOption([&](const std::shared_ptr<Option>&) { return stop; }), stop);
}

TEST(Annotations, AddKeepsSetReplaces) {
  auto opt = newOption("x", OptTypeString, Value("a"));
  EXPECT_FALSE(opt->GetAnnotation(UnitAnnotation));
  opt->AddAnnotation(UnitAnnotation, Value("seconds"));
  // Adding under a name that is already present has no effect, so "seconds" survives until
  // SetAnnotation overwrites it.
  opt->AddAnnotation(UnitAnnotation, Value("minutes"));
  EXPECT_EQ(opt->GetAnnotation(UnitAnnotation)->AsString(), "seconds");
  opt->SetAnnotation(UnitAnnotation, Value("hours"));
  EXPECT_EQ(opt->GetAnnotation(UnitAnnotation)->AsString(), "hours");
}

TEST(TypeNames, All) {
  EXPECT_EQ(getTypeName(0), "any");
  EXPECT_EQ(getTypeName(OptTypeString), "string");
  EXPECT_EQ(getTypeName(OptTypeStringArray), "[]string");
  EXPECT_EQ(getTypeName(OptTypeInt), "int");
  EXPECT_EQ(getTypeName(OptTypeBool), "bool");
  EXPECT_EQ(getTypeName(9), "unknown");
}

}  // namespace
}  // namespace foundation::config
