/*
 * Runs the relay on the test process's own descriptors 1 and 2, so whatever the process prints
 * while a relay is up goes into its pipes. The cases cover delivery and a reader whose context
 * ends, a flood that nobody reads, and a start that fails halfway. Two of them compare the files
 * behind the descriptors before and after, to show that the real ones came back.
 */
#include "firewall/plugin/process/stdio_relay.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::process {
namespace {

namespace cc = foundation::concurrency;
using namespace std::chrono_literals;

// Device and inode identify the file behind a descriptor. The numbers 1 and 2 stay the same across
// a swap and would show nothing.
std::pair<dev_t, ino_t> Identity(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

TEST(StdioRelayTest, RelaysOutputUntilItsReaderGivesUp) {
  const auto out = Identity(STDOUT_FILENO), err = Identity(STDERR_FILENO);
  auto relay = StdioRelay::Start();
  ASSERT_TRUE(relay) << relay.error().Message();
  ASSERT_EQ(::write(STDERR_FILENO, "to the host\n", 12), 12);
  auto [ctx, cancel] = cc::WithTimeout(cc::Context::Background(), 10s);
  auto chunk = (*relay)->Next(ctx);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->channel, StdioRelay::kStderr);
  EXPECT_EQ(chunk->data, "to the host\n");
  // A reader waits without a deadline of its own: its context ends the wait.
  const auto start = std::chrono::steady_clock::now();
  auto [gone, give_up] = cc::WithTimeout(cc::Context::Background(), 50ms);
  EXPECT_FALSE((*relay)->Next(gone));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  give_up();
  cancel();
  (*relay)->Restore();
  EXPECT_EQ(Identity(STDOUT_FILENO), out);
  EXPECT_EQ(Identity(STDERR_FILENO), err);
}

TEST(StdioRelayTest, OutputNobodyReadsNeverBlocksItsWriterAndItsLossIsTold) {
  auto relay = StdioRelay::Start();
  ASSERT_TRUE(relay) << relay.error().Message();
  // Far more than the backlog and the pipe hold, with no reader: the writes
  // still go through at once.
  const std::string line(999, 'x');
  cc::Signal wrote;
  std::thread writer([&] {
    // This writes 2,000,000 bytes, while the backlog holds at most 256 * 1024 = 262,144.
    for (int i = 0; i < 2000; ++i) {
      std::string l = line + "\n";
      ASSERT_EQ(::write(STDERR_FILENO, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    wrote.Close();
  });
  const bool done = wrote.WaitFor(30s);
  writer.join();
  ASSERT_TRUE(done) << "a write blocked";
  // Let the readers take what the pipe still held.
  uint64_t seen = 0;
  // Dropped counts as settled after five equal readings in a row, 20 ms apart; 500 rounds, about
  // 10 s, is the limit.
  for (int still = 0, i = 0; still < 5 && i < 500; ++i) {
    std::this_thread::sleep_for(20ms);
    const uint64_t now = (*relay)->Dropped();
    still = now == seen ? still + 1 : 0;
    seen = now;
  }

  // A relay that starts later gets the backlog, then the count of the loss,
  // then what came after it.
  auto [ctx, cancel] = cc::WithTimeout(cc::Context::Background(), 10s);
  size_t bytes = 0;
  // Without a reader the full channel accepts no loss notice, so these chunks hold plugin output
  // alone.
  for (size_t i = 0; i < StdioRelay::kBacklog; ++i) {
    auto chunk = (*relay)->Next(ctx);
    ASSERT_TRUE(chunk) << i;
    bytes += chunk->data.size();
  }
  const uint64_t dropped = (*relay)->Dropped();
  // Each byte written was either queued or counted as dropped.
  EXPECT_EQ(bytes + dropped, 2000u * 1000u);
  // The notice is queued only when another chunk arrives, so this write brings it out.
  ASSERT_EQ(::write(STDERR_FILENO, "after the loss\n", 15), 15);
  auto notice = (*relay)->Next(ctx);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->channel, StdioRelay::kStderr);
  EXPECT_EQ(notice->data,
            fmt::format("[{} bytes of plugin output dropped: nobody read them]\n", dropped));
  auto after = (*relay)->Next(ctx);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, "after the loss\n");
  cancel();
  (*relay)->Restore();
}

TEST(StdioRelayTest, WithoutAThreadFailsAndKeepsTheDescriptors) {
  const auto out = Identity(STDOUT_FILENO), err = Identity(STDERR_FILENO);
  // Start has already redirected both descriptors when it creates its threads, so this failure
  // exercises the way back.
  cc::SetFailThreadCreationForTesting(true);
  auto relay = StdioRelay::Start();
  cc::SetFailThreadCreationForTesting(false);
  ASSERT_FALSE(relay);
  EXPECT_TRUE(relay.error().Message().starts_with("relay standard output: failed to start thread"))
      << relay.error().Message();
  EXPECT_EQ(Identity(STDOUT_FILENO), out);
  EXPECT_EQ(Identity(STDERR_FILENO), err);
}

}  // namespace
}  // namespace firewall::plugin::process
