/*
 * Pins down how query conditions are built, checked, matched against JSON and printed. A value
 * that doesn't fit its operator doesn't make Where itself fail: the returned condition carries the
 * error, check() hands it out and string() shows it, so the tests can call both on good and bad
 * leaves alike. The larger tests walk tables and compare whole strings, so a change to an error
 * text or number format shows up here.
 */
#include <gtest/gtest.h>

#include "foundation/database/query/query.hpp"

namespace foundation::database::query {
namespace {

using accessor::JSONBytesAccessor;

TEST(Operators, Names) {
  EXPECT_EQ(OperatorName(SameAs), "sameas");
  EXPECT_EQ(OperatorName(Contains), "contains");
  EXPECT_EQ(OperatorName(Exists), "exists");
  EXPECT_EQ(OperatorName(FloatLessThanOrEqual), "f<=");
  // Leaves that hold an error print this same "[unknown]" in the operator's place, as
  // ErrorLeavesPrintTheirMessage shows.
  EXPECT_EQ(OperatorName(errorPresent), "[unknown]");
  EXPECT_EQ(OperatorName(18), "[unknown]");
  // Lookup accepts aliases: "s==" finds SameAs, though OperatorName gives back "sameas".
  EXPECT_EQ(OperatorByName("s=="), SameAs);
  EXPECT_EQ(OperatorByName("re"), Matches);
  // Case matters in the lookup, and a miss comes back as an empty result.
  EXPECT_FALSE(OperatorByName("SAMEAS"));
}

TEST(Where, BuildsLeavesAndDefersErrors) {
  struct Case {
    uint8_t op;
    Value v;
    const char* err;    // nullptr: built
    // A nullptr here skips the print check. The row for operator 18 sets both fields, since its
    // leaf has an error and a fixed text.
    const char* print;  // string() of the leaf
  };
  // Text is parsed to the operator's own type, while a value of the wrong type is "incompatible".
  // The integer operators take uint32_t but refuse uint64_t even for 5, because not every uint64_t
  // fits an int64. Floats may be written in hex: "0x1p-2" is 1 * 2^-2, printed as 0.25. In needs a
  // comma to see a list in a string, so "ab" fails, yet a vector with the single item "x" is
  // accepted.
  const Case cases[] = {
      {FloatEquals, Value("1.5"), nullptr, "k f== 1.5"},
      {Equals, Value("1.5"),
       "could not parse 1.5 to int64: strconv.ParseInt: parsing \"1.5\": invalid syntax (hint: use "
       "\"sameas\" to compare strings)",
       nullptr},
      {Equals, Value("99999999999999999999"),
       "could not parse 99999999999999999999 to int64: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range (hint: use \"sameas\" to compare strings)",
       nullptr},
      {Equals, Value(uint64_t{5}), "incompatible value 5 for int64", nullptr},
      {Equals, Value(uint32_t{5}), nullptr, "k == 5"},
      {GreaterThan, Value("-12"), nullptr, "k > -12"},
      {FloatLessThan, Value("x"),
       "could not parse x to float64: strconv.ParseFloat: parsing \"x\": invalid syntax", nullptr},
      {FloatLessThan, Value("1e400"),
       "could not parse 1e400 to float64: strconv.ParseFloat: parsing \"1e400\": value out of "
       "range",
       nullptr},
      {FloatLessThan, Value(uint64_t{1}), "incompatible value 1 for float64", nullptr},
      {FloatLessThan, Value(int8_t{-2}), nullptr, "k f< -2"},
      {FloatGreaterThan, Value("1e6"), nullptr, "k f> 1e+06"},
      {FloatGreaterThan, Value("0x1p-2"), nullptr, "k f> 0.25"},
      {FloatGreaterThan, Value("0.00001"), nullptr, "k f> 1e-05"},
      {SameAs, Value("a b"), nullptr, "k sameas \"a b\""},
      {SameAs, Value(1), "incompatible value 1 for string", nullptr},
      {In, Value("a, b"), nullptr, "k in \"a, b\""},
      {In, Value("ab"), "could not parse \"ab\" to []string", nullptr},
      {In, Value(3), "incompatible value 3 for []string", nullptr},
      {In, Value(std::vector<std::string>{"x"}), nullptr, "k in x"},
      {Matches, Value("^a.c$"), nullptr, "k matches ^a.c$"},
      {Matches, Value("a("), "could not compile regex \"a(\": missing ): a(", nullptr},
      {Matches, Value(true), "incompatible value true for string", nullptr},
      {Is, Value("True"), nullptr, "k is true"},
      {Is, Value("0"), nullptr, "k is false"},
      {Is, Value("yes"),
       "could not parse \"yes\" to bool: strconv.ParseBool: parsing \"yes\": invalid syntax",
       nullptr},
      {Is, Value(1.5), "incompatible value 1.5 for bool", nullptr},
      {Exists, Value(42), nullptr, "k exists"},
      {18, Value(1), "no operator with ID 18", "[ERROR]"},
  };
  for (const auto& c : cases) {
    ConditionPtr cond = Where("k", c.op, c.v);
    Error err = cond->check();
    if (c.err) {
      // A uint8_t would be streamed as a character, so the cast makes a failure show the
      // operator's number.
      EXPECT_EQ(err.Message(), c.err) << int(c.op);
    } else {
      EXPECT_FALSE(err) << int(c.op) << ": " << err.Message();
    }
    if (c.print) {
      EXPECT_EQ(cond->string(), c.print) << int(c.op);
    }
  }
}

TEST(Where, ErrorLeavesPrintTheirMessage) {
  // The text is the quoted message, the unknown operator, then the zero value of the operand type:
  // 0 for Equals, "" for SameAs, false for Is.
  EXPECT_EQ(Where("k", Equals, Value(uint64_t{5}))->string(),
            "\"incompatible value 5 for int64\" [unknown] 0");
  EXPECT_EQ(Where("k", SameAs, Value(1))->string(),
            "\"incompatible value 1 for string\" [unknown] \"\"");
  EXPECT_EQ(Where("k", Is, Value(1))->string(),
            "\"incompatible value 1 for bool\" [unknown] false");
  // The document holds 0, the very operand the error leaf prints, so a leaf that went on to
  // compare would match. It must comply with nothing here.
  std::string doc = R"({"k":0})";
  EXPECT_FALSE(Where("k", Equals, Value(uint64_t{5}))->complies(JSONBytesAccessor(&doc)));
}

TEST(Conditions, Complies) {
  // "i" and "s" hold 5 as number and as string, "n" is present but null, and one key starts with a
  // blank.
  std::string doc =
      R"({"i":5,"s":"5","f":2.5,"b":true,"n":null,"name":"alpha"," b":"x","list":["a"]})";
  JSONBytesAccessor acc(&doc);
  struct Case {
    ConditionPtr c;
    bool want;
  };
  // Exists asks for the key alone, so null counts as present. A missing key fails even SameAs "",
  // but Not turns that kind of failure into a match. Matches searches anywhere in the text: "l.h"
  // finds "lph" inside "alpha", while "^lph" is tied to the start. An And without operands is
  // true, an Or without operands and an In with an empty list are false.
  const Case cases[] = {
      {Where("i", Equals, Value(5)), true},
      {Where("i", GreaterThan, Value(4)), true},
      {Where("i", GreaterThanOrEqual, Value(6)), false},
      {Where("i", LessThan, Value(6)), true},
      {Where("i", LessThanOrEqual, Value(5)), true},
      {Where("s", Equals, Value(5)), false},  // a string is no number
      {Where("f", FloatEquals, Value(2.5)), true},
      {Where("f", FloatGreaterThan, Value(2)), true},
      {Where("f", FloatLessThanOrEqual, Value(2)), false},
      {Where("i", FloatGreaterThanOrEqual, Value(5)), true},
      {Where("name", SameAs, Value("alpha")), true},
      {Where("name", Contains, Value("lph")), true},
      {Where("name", StartsWith, Value("al")), true},
      {Where("name", EndsWith, Value("ha")), true},
      {Where("name", EndsWith, Value("al")), false},
      {Where("missing", SameAs, Value("")), false},
      {Where(" b", In, Value("a, b")), false},  // items keep their blanks
      {Where("name", In, Value("alpha,beta")), true},
      {Where("name", In, Value(std::vector<std::string>{})), false},
      {Where("name", Matches, Value("l.h")), true},
      {Where("name", Matches, Value("^lph")), false},
      {Where("b", Is, Value(true)), true},
      {Where("b", Is, Value(false)), false},
      {Where("n", Exists, Value()), true},
      {Where("nope", Exists, Value()), false},
      {Where("i", 18, Value(1)), false},
      {And({}), true},
      {Or({}), false},
      {And(Where("i", Equals, Value(5)), Where("b", Is, Value(true))), true},
      {And(Where("i", Equals, Value(5)), Where("b", Is, Value(false))), false},
      {Or(Where("i", Equals, Value(4)), Where("b", Is, Value(true))), true},
      {Not(Where("i", Equals, Value(5))), false},
      {Not(Where("nope", Exists, Value())), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Index and printed condition together identify the failing row.
    EXPECT_EQ(cases[i].c->complies(acc), cases[i].want) << i << ": " << cases[i].c->string();
  }
  // "a, b" splits at the comma into "a" and " b" without trimming, so only a value with the
  // leading blank matches the second item.
  std::string blank = R"({" b":" b"})";
  JSONBytesAccessor acc2(&blank);
  EXPECT_TRUE(Where(" b", In, Value("a, b"))->complies(acc2));
}

TEST(Conditions, Printing) {
  struct Case {
    ConditionPtr c;
    const char* want;
  };
  // Strings with a blank are quoted, with inner quotes and backslashes escaped but a tab left raw.
  // Negating a leaf puts "not" between key and operator, a form the parser also reads, while a
  // negated group gets it in front. An Or with one operand still prints its parentheses.
  const Case cases[] = {
      {And(Where("a", Equals, Value(1)), Where("b", SameAs, Value("x y"))),
       "(a == 1 and b sameas \"x y\")"},
      {Or(Where("a", Is, Value(true)), Where("c", Exists, Value())), "(a is true or c exists)"},
      {Not(Where("a", Equals, Value(1))), "a not == 1"},
      {Not(Where("a key", Equals, Value(1))), "\"a not key\" == 1"},
      {Not(Or(Where("a", Equals, Value(1)))), "not (a == 1)"},
      {Where("q", SameAs, Value("say \"hi\"")), "q sameas \"say \\\"hi\\\"\""},
      {Where("p", SameAs, Value("a\\b")), "p sameas \"a\\\\b\""},
      {Where("t", SameAs, Value("tab\there")), "t sameas \"tab\there\""},
      {Where("f", FloatEquals, Value(123456789.0)), "f f== 1.23456789e+08"},
      {Where("f", FloatEquals, Value(0.5)), "f f== 0.5"},
      {Where("x", In, Value(std::vector<std::string>{"a", "b c"})), "x in \"a,b c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c->string(), c.want);
}

TEST(Conditions, CheckReportsTheFirstError) {
  auto bad1 = Where("a", Equals, Value("x"));
  auto bad2 = Where("b", Is, Value("y"));
  // The two bad leaves have different messages, so the comparison reveals which one was reported.
  // And passes over the good leaf and stops at bad1; the Or below lists them the other way round
  // and must give bad2.
  EXPECT_EQ(And(Where("ok", Exists, Value()), bad1, bad2)->check().Message(),
            bad1->check().Message());
  EXPECT_EQ(Or(bad2, bad1)->check().Message(), bad2->check().Message());
  EXPECT_EQ(Not(bad2)->check().Message(), bad2->check().Message());
  EXPECT_FALSE(And(Where("ok", Exists, Value()))->check());
}

}  // namespace
}  // namespace foundation::database::query
