/*
 * Pins down query parsing: bad texts must give exact messages, and good ones a checked query with
 * a fixed printed form. Further tests build queries in code, print and parse them, and compare the
 * condition trees as well as the text. The last ones run queries against a struct record and raw
 * wrapped records, also from several threads at once. An Error that converts to true means failure
 * while a Result that converts to true means success, so the two are asserted in opposite ways.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/database/query/query.hpp"

namespace foundation::database::query {
namespace {

TEST(ParseQuery, Errors) {
  struct Case {
    const char* text;
    const char* err;
  };
  // Messages are compared whole, so wording and positions are both fixed. An unexpected end is
  // placed at the length of the text: "query core: where" has 17 bytes. Clause words get no
  // special treatment where a key is expected: in "where limit 5", "limit" is the key and the 5 at
  // position 25 is read as the operator.
  const Case cases[] = {
      {"", "unexpected end at position 0"},
      {"query", "unexpected end at position 5"},
      {"select core:", "queries must start with \"query\""},
      {"query core: where", "unexpected end at position 17"},
      {"query core: where a ==", "unexpected end at position 22"},
      {"query core: where a == 1 and", "unexpected end at position 28"},
      {"query core: where (a == 1", "unexpected end at position 25"},
      {"query core: where a == 1 or b == 2 and c == 3",
       "you may not mix \"and\" and \"or\" (position: 36)"},
      {"query core: where (a == 1 and b == 2 or c == 3)",
       "you may not mix \"and\" and \"or\" (position: 38)"},
      {"query core: where a == 1 )", "unknown clause \")\" at position 26"},
      {"query core: where limit 5", "unknown operator at position 25"},
      {"query core: where a === 1", "unknown operator at position 21"},
      {"query core: limit 5 limit 6", "duplicate \"limit\" clause found at position 21"},
      {"query core: offset 1 offset 2", "duplicate \"offset\" clause found at position 22"},
      {"query core: orderby a orderby b", "duplicate \"orderby\" clause found at position 23"},
      {"query core: where a exists where b exists", "unknown operator at position 34"},
      {"query core: where (a exists) where b exists", "unknown operator at position 36"},
      {"query core: where a exists limit 1 where b exists",
       "duplicate \"where\" clause found at position 36"},
      {"query core: limit -1", "could not parse integer (-1) at position 19"},
      {"query core: limit +1", "could not parse integer (+1) at position 19"},
      {"query core: limit 2147483648", "could not parse integer (2147483648) at position 19"},
      {"query core: offset x", "could not parse integer (x) at position 20"},
      {"query core: limit", "unexpected end at position 17"},
      {"query core: sortby a", "unknown clause \"sortby\" at position 13"},
      {"query core: where na\"me sameas x",
       "parenthesis ('\"') may not be used within words, please escape with '\\' (position: 21)"},
      {"query core: where a is maybe",
       "could not parse \"maybe\" to bool: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {"query core: where a == x",
       "could not parse x to int64: strconv.ParseInt: parsing \"x\": invalid syntax (hint: use "
       "\"sameas\" to compare strings)"},
  };
  for (const auto& c : cases) {
    auto q = ParseQuery(c.text);
    // ASSERT leaves the test on a mismatch, so error() below is read only from a failed parse.
    ASSERT_FALSE(q) << c.text;
    EXPECT_EQ(q.error().Message(), c.err) << c.text;
  }
}

TEST(ParseQuery, Accepts) {
  struct Case {
    const char* text;
    const char* print;
  };
  // The printed form is normalised: blanks become single spaces, a missing joining word becomes
  // "and", "ex" becomes "exists", and the clauses come out as orderby, limit, offset whatever
  // their order in the text. A limit of 0 counts as not set, which is why "limit 0 limit 4" is no
  // duplicate.
  const Case cases[] = {
      {"query core:", "query core:"},
      {"query core", "query core:"},
      {"query core:profiles/", "query core:profiles/"},
      {"query core: where a == 1 b == 2", "query core: where a == 1 and b == 2"},
      {"query core: where (a == 1 or b == 2) and c == 3",
       "query core: where (a == 1 or b == 2) and c == 3"},
      {"query core: where (a == 1)", "query core: where a == 1"},
      {"query core: where not (a == 1) limit 5", "query core: where a not == 1 limit 5"},
      {"query core: where not (a == 1 or b == 2)", "query core: where not (a == 1 or b == 2)"},
      {"query core: where a not == 1", "query core: where a not == 1"},
      {"query core: where not not a == 1", "query core: where a not == 1"},
      {"query core: where not a not == 1", "query core: where a not not == 1"},
      {"query core: where a exists and b ex", "query core: where a exists and b exists"},
      {"query core: where a f> 1e6", "query core: where a f> 1e+06"},
      {"query core: where a f> 100000", "query core: where a f> 100000"},
      {"query core: where a in x,y", "query core: where a in x,y"},
      {"query\tcore:\n where\ra == 1", "query core: where a == 1"},
      {"query core: orderby name offset 3 limit 2", "query core: orderby name limit 2 offset 3"},
      {"query core: limit 0 limit 4", "query core: limit 4"},
      {"query core: where a == 1 limit 2147483647", "query core: where a == 1 limit 2147483647"},
      {"query core: where ( )", "query core: where "},
      {"query core: where Name sameas \"a (b)\"", "query core: where Name sameas \"a (b)\""},
      {"query core: where Name sameas a\\ b", "query core: where Name sameas \"a b\""},
      {"query core: where \"my key\" == 1", "query core: where \"my key\" == 1"},
      {"query core: where a sameas \"unclosed (x", "query core: where a sameas \"unclosed (x\""},
  };
  for (const auto& c : cases) {
    auto q = ParseQuery(c.text);
    ASSERT_TRUE(q) << c.text << ": " << q.error().Message();
    // Nothing here calls Check(), so the flag must already have been set by ParseQuery.
    EXPECT_TRUE(q->IsChecked());
    EXPECT_EQ(q->Print(), c.print) << c.text;
  }
}

TEST(ParseQuery, Tokens) {
  struct Case {
    const char* text;
    const char* want;  // value the condition compares with
  };
  // Raw string literals hand the backslashes to the parser exactly as they stand here. The
  // two-byte UTF-8 characters must pass through unsplit, as the separators are all single ASCII
  // bytes.
  const Case cases[] = {
      {R"x(query db: where k sameas "a (b)")x", "a (b)"},
      {R"x(query db: where k sameas a\ b)x", "a b"},
      {R"x(query db: where k sameas ab\")x", "ab\\"},  // the escaped quote at the end is trimmed
      {R"x(query db: where k sameas "say \"hi\" now")x", "say \"hi\" now"},
      {R"x(query db: where k sameas a\\d)x", "a\\d"},
      {R"x(query db: where k sameas a\(b\))x", "a(b)"},
      {"query db: where k sameas \xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {R"x(query db: where k sameas "")x", ""},
  };
  for (const auto& c : cases) {
    auto q = ParseQuery(c.text);
    ASSERT_TRUE(q) << c.text << ": " << q.error().Message();
    // Comparing with a leaf built in code tests the parsed value itself; a comparison of printed
    // texts would also depend on how Print quotes.
    EXPECT_TRUE(q->GetWhere()->equal(*Where("k", SameAs, Value(c.want))))
        << c.text << " -> " << q->Print();
  }
}

TEST(ParseQuery, PrintThenParseGivesAnEqualQuery) {
  std::vector<Query> queries;
  // The blank in the key "b c" and the parentheses and inner quotes in the value force Print to
  // quote and escape both.
  queries.push_back(
      New("core:profiles/")
          .Where(And(Where("a", Equals, Value(1)), Where("b c", SameAs, Value("x (y) \"z\" w")))));
  // Negation is tried around a single leaf and around a whole "and" group, since the printed form
  // places "not" differently: after the key for a leaf, before the parenthesis for a group.
  queries.push_back(New("db:").Where(
      Or(Where("f", FloatLessThan, Value(1.5e-7)), Not(Where("g", Matches, Value("^a\\d+ $"))),
         Not(And(Where("h", Is, Value(false)), Where("i", Exists, Value()))))));
  // The setters are called in another order than Print writes the clauses, and one list element
  // holds a blank.
  queries.push_back(New("db:k")
                        .Where(Where("l", In, Value(std::vector<std::string>{"a b", "c"})))
                        .Limit(3)
                        .Offset(4)
                        .OrderBy("x"));
  // The "or" inside the "and" must keep its parentheses, because the parser refuses both words on
  // one level.
  queries.push_back(
      New("db:").Where(And(Or(Where("a", Equals, Value(-1)), Where("b", LessThan, Value(2))),
                           Where("c", FloatEquals, Value(1e21)))));
  for (auto& q : queries) {
    ASSERT_FALSE(q.Check()) << q.Print();
    std::string text = q.Print();
    auto back = ParseQuery(text);
    ASSERT_TRUE(back) << text << ": " << back.error().Message();
    // Equal text shows that printing is stable, but not that the trees agree; the structural
    // comparison that follows covers that. It dereferences the condition, so each query in the
    // list needs one.
    EXPECT_EQ(back->Print(), text);
    EXPECT_TRUE(back->GetWhere()->equal(*q.GetWhere())) << text;
    EXPECT_EQ(back->DatabaseName(), q.DatabaseName());
    EXPECT_EQ(back->DatabaseKeyPrefix(), q.DatabaseKeyPrefix());
    EXPECT_EQ(back->GetLimit(), q.GetLimit());
    EXPECT_EQ(back->GetOffset(), q.GetOffset());
    EXPECT_EQ(back->GetOrderBy(), q.GetOrderBy());
  }
}

// Texts with runs of backslashes, quotes and blanks, and the empty text, come
// back unchanged, as values and as keys.
TEST(ParseQuery, PrintThenParseKeepsEveryText) {
  // After C++ unescaping these hold runs of one to three backslashes in front, in the middle and
  // at the end. No text ends in a double quote, since the parser would trim it and the round trip
  // would fail.
  const std::string texts[] = {
      "",         "\\",         "\\\\",       "\\\\\\",  "a\\b",    "a\\\\b",
      "a\\\\\\b", "end\\",      "end\\\\",    "end\\\\\\",  "\\ lead", "x\\ y",
      "\"q",     "\\\\\"q", "say \"hi\" x", "(a) b",   "\"\"x",     "tab\there",
  };
  for (const auto& t : texts) {
    for (bool asKey : {false, true}) {
      Query q = New("db:").Where(asKey ? Where(t, SameAs, Value("v")) : Where("k", SameAs, Value(t)));
      std::string text = q.Print();
      auto back = ParseQuery(text);
      ASSERT_TRUE(back) << text << ": " << back.error().Message();
      EXPECT_TRUE(back->GetWhere()->equal(*q.GetWhere())) << text << " -> " << back->Print();
      EXPECT_EQ(back->Print(), text);
    }
  }
}

TEST(ParseQuery, DeepNestingIsRefused) {
  std::string text = "query db: where ";
  // The groups are never closed either, so the expected message also shows that the depth limit is
  // reported before the missing end.
  for (int i = 0; i < 5000; ++i) text += "(";
  auto q = ParseQuery(text);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "query nested too deeply");
}

struct Item final : record::Typed<Item> {
  std::string Name;
  int64_t Size = 0;
  std::string secret_;
  // The names given here are the ones query keys are looked up by. "secret" is described like the
  // others, yet its lower-case first letter makes it unexported.
  static auto Describe() {
    return structs::Struct<Item>("test.Item", structs::Field("Name", &Item::Name),
                                 structs::Field("Size", &Item::Size),
                                 structs::Field("secret", &Item::secret_));
  }
};

TEST(Query, Matching) {
  Item it;
  // The database differs from the "core" of the query on purpose; the match further down would
  // fail if names were compared.
  ASSERT_FALSE(it.SetKey("other:items/1"));
  it.Name = "one";
  it.Size = 10;
  it.secret_ = "s";

  auto q = ParseQuery("query core:items/ where Name sameas one and Size > 5");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->DatabaseName(), "core");
  EXPECT_EQ(q->DatabaseKeyPrefix(), "items/");
  EXPECT_TRUE(q->MatchesKey("items/1"));
  EXPECT_FALSE(q->MatchesKey("item"));
  EXPECT_TRUE(q->Matches(it));  // the database name is not compared
  it.Size = 1;
  EXPECT_FALSE(q->Matches(it));

  // Unexported fields cannot be probed by query text.
  auto probe = ParseQuery("query core: where secret exists");
  // Naming an unexported field is no parse error; the condition just does not hold, even though
  // secret_ is set to "s".
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->MatchesRecord(it));
  auto probe2 = ParseQuery("query core: where secret sameas s");
  ASSERT_TRUE(probe2);
  EXPECT_FALSE(probe2->MatchesRecord(it));

  // A raw record whose body is not JSON has no accessor.
  auto raw = record::NewWrapper("core:items/2", nullptr, formats::dsd::CBOR, "\xa0");
  // Wrapper::GetAccessor returns null for a format other than JSON, and a query with a condition
  // then reports no match. Without a condition, as in the next check, the accessor is not even
  // asked for.
  EXPECT_FALSE(q->MatchesRecord(*raw));
  EXPECT_TRUE(New("core:").MatchesRecord(*raw));
  auto json =
      record::NewWrapper("core:items/3", nullptr, formats::dsd::JSON, R"({"Name":"one","Size":6})");
  EXPECT_TRUE(q->Matches(*json));
}

// A query is shared by the threads that test records against it.
TEST(Query, ConcurrentMatching) {
  auto q = ParseQuery("query core: where (Name matches ^o.e$ and Size > 5) or Name in a,b");
  ASSERT_TRUE(q);
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is captured by value because it changes while the threads run. The query
    // and the counter are shared by reference and stay alive until the joins; the records belong
    // to one thread each.
    threads.emplace_back([&, t] {
      Item it;
      it.Name = t % 2 ? "one" : "two";
      it.Size = 10;
      auto raw =
          record::NewWrapper("core:x", nullptr, formats::dsd::JSON, R"({"Name":"one","Size":6})");
      for (int i = 0; i < 500; ++i) {
        if (q->Matches(it)) ++matched;
        if (q->Matches(*raw)) ++matched;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Threads 1 and 3 name their item "one", which fits ^o.e$ with Size 10 > 5, giving 2 * 500.
  // "two" fits neither branch. The raw record matches in all four threads, giving 4 * 500, so 3000
  // in total.
  EXPECT_EQ(matched.load(), 2 * 500 + 4 * 500);
}

TEST(Query, CheckKeepsInvalidQueriesUnchecked) {
  // Equals needs an integer, so the leaf made from "x" carries an error that Check finds.
  Query q = New("db:").Where(Where("a", Equals, Value("x")));
  EXPECT_TRUE(q.Check());
  EXPECT_FALSE(q.IsChecked());
  // The failed Check left the flag unset, so the next call examines the new condition instead of
  // returning early.
  q.Where(Where("a", Equals, Value(1)));
  EXPECT_FALSE(q.Check());
  EXPECT_TRUE(q.IsChecked());
  EXPECT_EQ(New("db:").Limit(2).MustBeValid().GetLimit(), 2);
}

}  // namespace
}  // namespace foundation::database::query
