/*
 * Feeds chunks to the line splitter and compares what it emits. Time comes from a field the test
 * sets, so refills are exact and nothing sleeps. Splitting and rate limiting are tested apart, the
 * first with the default burst, which its few lines never exhaust.
 */
#include "firewall/plugin/process/output_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace firewall::plugin::process {
namespace {

using namespace std::chrono_literals;

// Both callbacks hold this, so the Capture must outlive the OutputLines it makes and must not
// move.
struct Capture {
  std::vector<std::string> lines;
  OutputLines::Clock::time_point now{};
  OutputLines Make(OutputLines::Limits limits = {}) {
    return OutputLines([this](std::string_view l) { lines.emplace_back(l); }, limits,
                       [this] { return now; });
  }
};

TEST(OutputLinesTest, SplitsChunksIntoLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"one\ntwo\n"}, {"one", "two"}},
      {{"on", "e\nt", "wo", "\n"}, {"one", "two"}},
      {{"crlf\r\n", "\n"}, {"crlf", ""}},
      {{"unfinished"}, {"unfinished"}},  // passed on by Flush
      {{"abcdefghij-rest\nnext\n"}, {"abcdefghij", "next"}},
      {{"abcde", "fghijk", "lm\nok\n"}, {"abcdefghij", "ok"}},
  };
  for (const auto& c : cases) {
    Capture cap;
    auto out = cap.Make({.max_line = 10});
    for (const auto& chunk : c.chunks) out.Add(chunk);
    out.Flush();
    EXPECT_EQ(cap.lines, c.want) << c.chunks[0];
  }
}

TEST(OutputLinesTest, AFloodIsRateLimitedAndCounted) {
  Capture cap;
  auto out = cap.Make({.max_line = 100, .per_second = 10, .burst = 5});
  for (int i = 0; i < 1000; ++i) out.Add("spam\n");
  EXPECT_EQ(cap.lines.size(), 5u);
  cap.now += 1s;  // ten more may pass
  out.Add("after\n");
  // The flood spent all 5 tokens and lost 995 lines. One second earns 10 tokens, capped at the
  // burst of 5; the notice costs none, so 5 + 2 = 7 lines.
  ASSERT_EQ(cap.lines.size(), 7u);
  EXPECT_EQ(cap.lines[5], "(995 lines of plugin output dropped)");
  EXPECT_EQ(cap.lines[6], "after");
}

}  // namespace
}  // namespace firewall::plugin::process
