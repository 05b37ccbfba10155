/*
 * Feeds prepared table files to getTableFromSource and compares the entries, errors and logged
 * warnings with what the lines should give. The fixture starts the log once for all tests, because
 * several of them look for warnings in its output. Further tests call the address decoders
 * directly, read the live IPv4 tables and check the shared errors and map.
 */
#include "firewall/network/proc/proc.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/log/log.hpp"

namespace firewall::network::proc {
namespace {

using netutils::IP;
using socket::Address;

// GW_PROC_TESTDATA is a macro that the build must define as the directory of the sample tables.
std::string fixture(const char* name) { return std::string(GW_PROC_TESTDATA) + "/" + name; }

// Brings the address to the 16-byte form that the table reader returns, so entries can be compared
// with ==. The parse result is used unchecked, so ip must be a valid literal.
Address addr(const char* ip, uint16_t port) { return Address{IP::Parse(ip)->To16(), port}; }

// Whether a warning containing text was written, waiting for the writer.
bool warned(const std::string& text) {
  // A match returns at once, while a warning that never comes costs the full ten seconds before
  // the test fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& l : foundation::log::GetLastUnexpectedLogs()) {
      if (l.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ProcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The component is set up before the log is started, once for the suite rather than per test.
    foundation::log::InitComponent();
    (void)foundation::log::Start();
  }
};

TEST_F(ProcTest, HeaderOnlyGivesEmptyLists) {
  // An empty table is a success with two empty lists, not an error.
  for (Stack s : {Stack::TCP4, Stack::UDP4, Stack::TCP6, Stack::UDP6}) {
    auto t = getTableFromSource(s, fixture("header_only"));
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_TRUE(t->connections.empty());
    EXPECT_TRUE(t->binds.empty());
  }
}

TEST_F(ProcTest, UnsupportedKindsAndMissingFile) {
  // The numbers in the texts are the enum values of the two ICMP kinds.
  for (auto [s, text] : {std::pair{Stack::ICMP4, "unsupported table stack: 4"},
                         std::pair{Stack::ICMP6, "unsupported table stack: 5"}}) {
    // The file exists, so the error can come only from the kind, which is checked before the file
    // is opened.
    auto t = getTableFromSource(s, fixture("tcp"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), text);
  }
  EXPECT_FALSE(getTableFromSource(Stack::TCP4, fixture("missing")));
}

TEST_F(ProcTest, TCP4Lines) {
  // The counter is a running total that other tests raise as well, so the check below uses the
  // difference from this value.
  const uint64_t warnings = foundation::log::TotalWarningLogLines();
  auto t = getTableFromSource(Stack::TCP4, fixture("tcp"));
  ASSERT_TRUE(t) << t.error().Message();

  // State "0A" gives listeners; 0100007F is 127.0.0.1 and 0277 is 631.
  ASSERT_EQ(t->binds.size(), 2u);
  EXPECT_EQ(t->binds[0]->Local, addr("127.0.0.1", 631));
  EXPECT_EQ(t->binds[0]->Local.IP.Len(), 16u);
  // The table names no process, so the entry must carry the undefined PID until a lookup sets it.
  EXPECT_EQ(t->binds[0]->GetPID(), socket::UndefinedProcessID);
  EXPECT_EQ(t->binds[0]->GetUIDandInode(), (std::pair<int64_t, int64_t>{0, 12345}));
  EXPECT_EQ(t->binds[1]->Local, addr("0.0.0.0", 22));

  // Other states are connections; the 13-field line and the malformed ones
  // are skipped. An inode above 2^31 is still a kernel inode.
  ASSERT_EQ(t->connections.size(), 2u);
  // Ports are hexadecimal in the file: A2B4 is 41652.
  EXPECT_EQ(t->connections[0]->Local, addr("127.0.0.1", 0xA2B4));
  EXPECT_EQ(t->connections[0]->Remote, addr("192.168.0.2", 443));
  EXPECT_EQ(t->connections[0]->GetUID(), 1000);
  EXPECT_EQ(t->connections[1]->Local.Port, 0xA2BA);
  // This is 2^32 - 1, the largest inode the parser accepts; stored in an int64_t it stays
  // positive.
  EXPECT_EQ(t->connections[1]->GetUIDandInode().second, 4294967295);

  // One warning per malformed line (local port, uid, inode, address, remote
  // port); none for the short line.
  EXPECT_EQ(foundation::log::TotalWarningLogLines() - warnings, 5u);
  EXPECT_TRUE(warned("proc: could not parse port: "));
  EXPECT_TRUE(warned("proc: could not parse uid nobody: "));
  EXPECT_TRUE(warned("proc: could not parse inode inode: "));
  EXPECT_TRUE(warned("proc: could not parse IPv4 0100007Z: "));
}

TEST_F(ProcTest, TCP6Lines) {
  auto t = getTableFromSource(Stack::TCP6, fixture("tcp6"));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->binds.size(), 2u);
  EXPECT_EQ(t->binds[0]->Local, addr("::1", 631));
  EXPECT_EQ(t->binds[1]->Local, addr("::", 80));
  ASSERT_EQ(t->connections.size(), 2u);
  EXPECT_EQ(t->connections[0]->Local, addr("::1", 50000));
  EXPECT_EQ(t->connections[0]->Remote, addr("::1", 631));
  // The local address is written here as plain IPv4 and the remote one as IPv4-mapped. Both must
  // equal what convertIPv6 yields, so a mapped address in the IPv6 table compares equal to the
  // 16-byte form of the IPv4 address.
  EXPECT_EQ(t->connections[1]->Local, addr("127.0.0.1", 50001));
  EXPECT_EQ(t->connections[1]->Remote, addr("::ffff:127.0.0.1", 80));
}

TEST_F(ProcTest, UDPLines) {
  auto t4 = getTableFromSource(Stack::UDP4, fixture("udp"));
  ASSERT_TRUE(t4);
  EXPECT_TRUE(t4->connections.empty());
  ASSERT_EQ(t4->binds.size(), 2u);
  EXPECT_EQ(t4->binds[0]->Local, addr("127.0.0.1", 53));
  // User ID and inode are decimal, unlike the addresses and ports on the same line.
  EXPECT_EQ(t4->binds[0]->GetUIDandInode(), (std::pair<int64_t, int64_t>{101, 32345}));
  EXPECT_EQ(t4->binds[1]->Local, addr("0.0.0.0", 5353));

  auto t6 = getTableFromSource(Stack::UDP6, fixture("udp6"));
  ASSERT_TRUE(t6);
  ASSERT_EQ(t6->binds.size(), 1u);
  EXPECT_EQ(t6->binds[0]->Local, addr("::1", 53));
  // The field is valid hex of the wrong size, so it passes decodeHex and is stopped by the length
  // check, which prints the decoded bytes back as hex.
  EXPECT_TRUE(warned("proc: decoded IPv6 0000000000000000000000000100 has wrong length"));
}

TEST_F(ProcTest, AddressFields) {
  EXPECT_EQ(convertIPv4("0100007F"), IP::Parse("127.0.0.1")->To16());
  EXPECT_EQ(convertIPv6("00000000000000000000000001000000"), IP::Parse("::1"));
  // The first word B80D0120 turns into 20 01 0D B8 and the last, AB896745, into 45 67 89 AB.
  EXPECT_EQ(convertIPv6("B80D01200000000000000000AB896745"), IP::Parse("2001:db8::4567:89ab"));
  // Seven digits fail as an odd length; the next two decode well, but to five bytes for IPv4 and
  // four bytes for IPv6.
  EXPECT_FALSE(convertIPv4("0100007"));
  EXPECT_FALSE(convertIPv4("0100007F00"));
  EXPECT_FALSE(convertIPv6("0100007F"));
}

TEST_F(ProcTest, RealTablesRead) {
  // Needs a mounted /proc. Only success is checked, because the contents depend on the machine.
  EXPECT_TRUE(GetTCP4Table());
  EXPECT_TRUE(GetUDP4Table());
}

TEST_F(ProcTest, Errors) {
  EXPECT_EQ(ErrConnectionNotFound().Message(), "could not find connection in system state tables");
  EXPECT_EQ(ErrPIDNotFound().Message(), "could not find pid for socket inode");
  // The map is shared by the process, so this holds only while no other test in the same program
  // fills it.
  EXPECT_TRUE(pidsByUser().pids.empty());
}

}  // namespace
}  // namespace firewall::network::proc
