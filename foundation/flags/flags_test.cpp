/*
 * Checks how a flag set parses arguments, reports errors, prints usage and reads durations, mostly
 * with tables of inputs and expected results. Each row of the parsing tables gets a new Fixture,
 * so a value set by one row can't carry over into the next. The tests read flag values through the
 * pointers returned at registration, which Parse and Set write to. The last test works on the
 * process-wide set instead of a Fixture, so it registers a flag under a name of its own.
 */
#include "foundation/flags/flags.hpp"

#include <gtest/gtest.h>

namespace flags = foundation::flags;
using namespace std::chrono_literals;

namespace {

// Members are initialised in declaration order, and the four pointers come from calls on set, so
// set has to stay first.
struct Fixture {
  flags::FlagSet set{"prog"};
  bool* devmode = set.Bool("devmode", false, "enable development mode; configuration is stronger");
  std::string* log =
      set.String("log", "", "set log level to [trace|debug|info|warning|error|critical]");
  int64_t* n = set.Int("n", 5, "a number");
  std::chrono::nanoseconds* wait = set.Duration("wait", 2min, "how long to wait");
};

TEST(Flags, ParsesOneAndTwoDashFormsWithAndWithoutEquals) {
  struct Case {
    std::vector<std::string> args;
    bool devmode;
    std::string log;
    int64_t n;
    std::chrono::nanoseconds wait;
    std::vector<std::string> rest;
  };
  // Parsing stops at the first argument that isn't a flag: in the row with "-", that argument and
  // "-n=3" both land in rest and n keeps its default 5. A "--" also ends the flags but is itself
  // dropped. An empty argument after "-log" counts as its value, and "0x10" is read as hexadecimal
  // 16.
  std::vector<Case> cases = {
      {{}, false, "", 5, 2min, {}},
      {{"-devmode", "-log=debug"}, true, "debug", 5, 2min, {}},
      {{"--devmode", "--log", "trace", "rest"}, true, "trace", 5, 2min, {"rest"}},
      {{"--devmode=false", "-n", "-7", "--wait=1.5s"}, false, "", -7, 1500ms, {}},
      {{"-n=0x10", "--", "-log=x"}, false, "", 16, 2min, {"-log=x"}},
      {{"-log", "", "-", "-n=3"}, false, "", 5, 2min, {"-", "-n=3"}},
      {{"install", "-devmode"}, false, "", 5, 2min, {"install", "-devmode"}},
      // A bool flag never takes the next argument.
      {{"-devmode", "false"}, true, "", 5, 2min, {"false"}},
      {{"-log=a=b"}, false, "a=b", 5, 2min, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // An Error tests true when it holds a failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(f.set.Parse(c.args)) << testing::PrintToString(c.args);
    EXPECT_EQ(*f.devmode, c.devmode);
    EXPECT_EQ(*f.log, c.log);
    EXPECT_EQ(*f.n, c.n);
    EXPECT_EQ(*f.wait, c.wait);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

TEST(Flags, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Syntax errors repeat the argument as typed ("---log"), while the other messages write the flag
  // with one dash, so "--log" is reported as -log. "-wait=5" fails because a nonzero duration
  // needs a unit.
  std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"---log"}, "bad flag syntax: ---log"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--log"}, "flag needs an argument: -log"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-wait=5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"-devmode=maybe"}, "invalid boolean value \"maybe\" for -devmode: parse error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.set.Parse(c.args).Message(), c.err);
  }
  // The Fixture registers neither "help" nor "h", yet both give ErrHelp rather than the error for
  // an undefined flag.
  Fixture f;
  EXPECT_TRUE(
      foundation::errors::Is(f.set.Parse(std::vector<std::string>{"--help"}), flags::ErrHelp()));
  EXPECT_TRUE(
      foundation::errors::Is(f.set.Parse(std::vector<std::string>{"-h"}), flags::ErrHelp()));
}

TEST(Flags, SetLookupAndIsSet) {
  Fixture f;
  EXPECT_FALSE(f.set.IsSet("log"));
  ASSERT_FALSE(f.set.Set("log", "warning"));
  EXPECT_TRUE(f.set.IsSet("log"));
  EXPECT_EQ(*f.log, "warning");
  EXPECT_EQ(f.set.Set("nope", "1").Message(), "no such flag -nope");
  const flags::Flag* fl = f.set.Lookup("wait");
  ASSERT_NE(fl, nullptr);
  // The default is kept as text, and 2min is written with its zero seconds.
  EXPECT_EQ(fl->defValue, "2m0s");
  EXPECT_EQ(fl->value->String(), "2m0s");
  EXPECT_EQ(f.set.Lookup("x"), nullptr);
}

TEST(Flags, UsageText) {
  flags::FlagSet set("test-plugin");
  set.Bool("v", false, "verbose");
  set.String("cpuprofile", "", "write cpu profile to `file`");
  set.String("data", "/opt/x", "set data\ndirectory");
  set.Int("n", 3, "count");
  set.Duration("wait", 0s, "pause");
  set.Bool("on", true, "on by default");
  // Flags are listed by name, not in order of registration: "v" is registered first but printed
  // next to last. A backquoted word in the help text becomes the value's placeholder and loses its
  // quotes. Empty, false and zero defaults are left out, and a one-letter bool keeps its help on
  // the same line.
  EXPECT_EQ(set.Usage(),
            "Usage of test-plugin:\n"
            "  -cpuprofile file\n"
            "    \twrite cpu profile to file\n"
            "  -data string\n"
            "    \tset data\n"
            "    \tdirectory (default \"/opt/x\")\n"
            "  -n int\n"
            "    \tcount (default 3)\n"
            "  -on\n"
            "    \ton by default (default true)\n"
            "  -v\tverbose\n"
            "  -wait duration\n"
            "    \tpause\n");
}

TEST(Flags, RedefinitionAborts) {
  // The statement runs in a child process, so the abort doesn't end the test program; the text is
  // matched against the child's error output.
  EXPECT_DEATH(
      {
        flags::FlagSet set("p");
        set.Bool("x", false, "");
        set.Bool("x", false, "");
      },
      "flag redefined: x");
}

TEST(Flags, ParseDuration) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  };
  // A sign covers the whole value, and parts add up: "1h2m3.5s" is 3600 + 120 + 3.5 = 3723.5
  // seconds. A bare "0" is accepted without a unit.
  std::vector<Case> ok = {
      {"0", 0ns},        {"5s", 5s},       {"-1.5h", -90min},
      {"2h45m", 165min}, {"300ms", 300ms}, {"1.5\u00b5s", 1500ns},
      {"10us", 10us},    {"+.5s", 500ms},  {"1h2m3.5s", 1h + 2min + 3500ms},
      {"750ns", 750ns},
  };
  for (const auto& c : ok) {
    auto r = flags::ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // These lack a unit or digits, use an unknown unit, have a second point, or exceed what 64-bit
  // nanoseconds can hold.
  for (std::string bad : {"", "5", "s", "1x", ".s", "-", "9999999999999999999h", "1.2.3s"}) {
    auto r = flags::ParseDuration(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid duration \"" + bad + "\"");
  }
}

TEST(Flags, ProcessSetParsesArgv) {
  flags::FlagSet& cl = flags::CommandLine();
  EXPECT_EQ(&cl, &flags::CommandLine());
  std::string* p = flags::String("flags-test-only", "", "test flag");
  // The first element gives the set its name and isn't parsed as an argument.
  const char* argv[] = {"prog", "--flags-test-only=yes", "tail"};
  ASSERT_FALSE(flags::Parse(3, argv));
  EXPECT_EQ(*p, "yes");
  EXPECT_EQ(cl.Name(), "prog");
  EXPECT_EQ(cl.Args(), std::vector<std::string>{"tail"});
  EXPECT_TRUE(cl.Parsed());
}

}  // namespace
