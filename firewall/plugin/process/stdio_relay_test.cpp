#include "firewall/plugin/process/stdio_relay.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::process {
namespace {

namespace cc = foundation::concurrency;
using namespace std::chrono_literals;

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

TEST(StdioRelayTest, WithoutAThreadFailsAndKeepsTheDescriptors) {
  const auto out = Identity(STDOUT_FILENO), err = Identity(STDERR_FILENO);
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
