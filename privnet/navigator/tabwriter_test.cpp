// The table writer's alignment and the DOT writer's output.
#include <gtest/gtest.h>

#include <string>

#include "privnet/navigator/dot.hpp"
#include "privnet/navigator/tabwriter.hpp"

namespace privnet::navigator {
namespace {

std::string aligned(const std::string& in) {
  TabWriter tw;
  tw.Write(in);
  return tw.String();
}

TEST(TabWriter, Aligns) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"no tabs", "plain\nlines\n", "plain\nlines\n"},
      {"minimum width 8", "a\tb\n", "a       b\n"},
      {"widest plus 3", "a\tb\nxxxxxxxxxx\ty\n", "a            b\nxxxxxxxxxx   y\n"},
      // The text after the last tab is never padded; a shorter row simply
      // ends early.
      {"short row", "a\tbb\tc\nxxxxxxxxxx\ty\n", "a            bb      c\nxxxxxxxxxx   y\n"},
      // Columns are sized per block of consecutive lines having the cell.
      {"blocks", "a\tb\nbreak\nlonglonglong\tc\n", "a       b\nbreak\nlonglonglong   c\n"},
      {"nested block", "h1\th2\th3\nr1\tvalue-long\tx\nr2\ty\n",
       "h1      h2           h3\nr1      value-long   x\nr2      y\n"},
      // Characters, not bytes: "µs" and "ü" are one column each.
      {"non-ASCII", "Zürich\t80µs\tend\nab\t1.5ms\tend\n", "Zürich   80µs    end\nab       1.5ms   end\n"},
      {"empty cells", "\t\tx\n", "                x\n"},
      {"no final line feed", "a\tb", "a       b"},
  };
  for (const auto& c : cases) EXPECT_EQ(aligned(c.in), c.want) << c.name;
}

TEST(TabWriter, TextWidthCountsCodePoints) {
  EXPECT_EQ(textWidth("abc"), 3u);
  EXPECT_EQ(textWidth("80µs"), 4u);
  EXPECT_EQ(textWidth("日本"), 2u);
  EXPECT_EQ(textWidth(""), 0u);
}

TEST(Dot, QuotesAndOrdersDeterministically) {
  EXPECT_EQ(dot::Quote(R"(a"b\c)"), R"("a\"b\\c")");
  dot::Graph g;
  g.SetAttr("ratio", "fill");
  g.SetAttr("center", "true");
  g.AddNode("B", {{"label", "\"two\nlines\""}, {"color", "red2"}});
  g.AddNode("A", {{"label", "x\" ] ; evil -- node [ label=\""}});
  EXPECT_TRUE(g.HasNode("A"));
  EXPECT_FALSE(g.HasNode("C"));
  g.AddEdge("A", "B", {{"len", "2.000000"}});
  const std::string want =
      "graph {\n"
      "\t\"center\"=\"true\";\n"
      "\t\"ratio\"=\"fill\";\n"
      "\t\"B\" [ \"color\"=\"red2\", \"label\"=\"two\nlines\" ];\n"
      "\t\"A\" [ \"label\"=\"x\\\" ] ; evil -- node [ label=\\\"\" ];\n"
      "\t\"A\" -- \"B\" [ \"len\"=\"2.000000\" ];\n"
      "}\n";
  EXPECT_EQ(g.String(), want);
  EXPECT_EQ(g.String(), want);  // same again
}

TEST(Dot, ValuesThatOnlyLookQuotedAreQuoted) {
  dot::Graph g;
  // An inner quote or a trailing escaped quote would end the string early.
  g.AddNode("n", {{"a", "\"x\"y\""}, {"b", "\"x\\\""}});
  EXPECT_EQ(g.String(),
            "graph {\n\t\"n\" [ \"a\"=\"\\\"x\\\"y\\\"\", \"b\"=\"\\\"x\\\\\\\"\" ];\n}\n");
}

}  // namespace
}  // namespace privnet::navigator
