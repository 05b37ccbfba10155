/*
 * Exercises the forwarded sd-bus calls against a private dbus-daemon, so neither the system bus
 * nor its services are involved. The fixture writes a configuration, starts the daemon and waits
 * for its socket; its destructor undoes all this. The test first releases empty objects, then
 * connects and goes through a boolean reply, a string-array reply and an error reply. Each reply
 * is released before its variable is reused.
 */
#include "foundation/lazysdbus/lazysdbus.hpp"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// POSIX leaves the declaration of environ to the program; it is passed on so that the daemon
// inherits this process's environment.
extern char** environ;

namespace foundation::lazysdbus {
namespace {

namespace fs = std::filesystem;

bool MappedInProcess(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// Taken before any test runs.
const bool kMappedAtStart = MappedInProcess("libsystemd.so");

// A private dbus-daemon on a socket in a temporary folder.
class Bus {
 public:
  // The constructor can't return a failure, so the caller must check Up() before using the
  // address.
  Bus() {
    char tmpl[] = "/tmp/lazysdbusXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ / "bus";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the daemon reads it.
    std::ofstream(dir_ / "bus.conf") << "<busconfig><type>custom</type><listen>unix:path="
                                     << socket_.string()
                                     << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow user=\"*\"/><allow own=\"*\"/>"
                                        "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                        "<allow eavesdrop=\"true\"/></policy></busconfig>";
    std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    // --nofork keeps the daemon in the spawned process, so pid_ stays the right process to signal
    // and wait for.
    const char* argv[] = {"/usr/bin/dbus-daemon", config.c_str(), "--nofork", "--nopidfile",
                          nullptr};
    // posix_spawn returns an error number directly. Resetting pid_ to -1 makes the wait loop, Up()
    // and the destructor skip the process.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    // Waits up to 500 × 10 ms, about 5 seconds, for the socket to appear, and ends early once it
    // does.
    for (int i = 0; i < 500 && pid_ > 0 && !fs::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waiting after SIGTERM reaps the child, so it is gone before its folder is removed. The pid_ >
  // 0 check matters because kill with -1 would signal every process it may reach.
  ~Bus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool Up() const { return pid_ > 0 && fs::exists(socket_); }
  std::string Address() const { return "unix:path=" + socket_.string(); }

 private:
  fs::path dir_, socket_;
  pid_t pid_ = -1;
};

// Releasing nothing loads nothing; the first real call loads the library and
// every kind of argument, the variadic ones included, reaches it.
TEST(LazySdBusTest, LoadsOnFirstUseAndForwardsCalls) {
  EXPECT_FALSE(kMappedAtStart);
  EXPECT_EQ(sd_bus_unref(nullptr), nullptr);
  EXPECT_EQ(sd_bus_message_unref(nullptr), nullptr);
  // An empty error, like the null pointers above, returns before the library is needed.
  sd_bus_error none = SD_BUS_ERROR_NULL;
  sd_bus_error_free(&none);

  Bus daemon;
  ASSERT_TRUE(daemon.Up());
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  EXPECT_TRUE(Loaded());
  EXPECT_TRUE(MappedInProcess("libsystemd.so"));
  ASSERT_GE(sd_bus_set_address(bus, daemon.Address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
  // The timeout is in microseconds, so this is 5 seconds.
  ASSERT_GE(sd_bus_set_method_call_timeout(bus, 5'000'000), 0);
  ASSERT_GE(sd_bus_start(bus), 0);
  EXPECT_GT(sd_bus_is_open(bus), 0);

  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // The type string "s" announces one string argument, the name to ask about. The daemon owns its
  // own name, so the reply must be true.
  ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &err, &reply, "s",
                               "org.freedesktop.DBus"),
            0);
  int has = 0;
  // sd-bus stores a D-Bus boolean as an int, so a C++ bool would be too small here.
  ASSERT_GE(sd_bus_message_read(reply, "b", &has), 0);
  EXPECT_EQ(has, 1);
  EXPECT_GT(sd_bus_message_at_end(reply, 1), 0);
  sd_bus_message_unref(reply);

  reply = nullptr;
  ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", &err, &reply, ""),
            0);
  char type = 0;
  const char* contents = nullptr;
  // Peeking doesn't advance the message, so the array can still be read whole below.
  ASSERT_GT(sd_bus_message_peek_type(reply, &type, &contents), 0);
  EXPECT_EQ(type, 'a');
  char** names = nullptr;
  // The caller owns the returned array and its strings; the loop frees each string, then the array
  // itself is freed.
  ASSERT_GE(sd_bus_message_read_strv(reply, &names), 0);
  bool found = false;
  for (char** n = names; n != nullptr && *n != nullptr; ++n) {
    found = found || std::string(*n) == "org.freedesktop.DBus";
    ::free(*n);
  }
  ::free(names);
  EXPECT_TRUE(found);
  sd_bus_message_unref(reply);

  // An error reply fills in the error, which is freed through the library.
  reply = nullptr;
  // The earlier calls succeeded and left err empty, so it can be used again here.
  EXPECT_LT(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NoSuchMethod", &err, &reply, ""),
            0);
  ASSERT_NE(err.name, nullptr);
  EXPECT_EQ(std::string(err.name), "org.freedesktop.DBus.Error.UnknownMethod");
  sd_bus_error_free(&err);
  // Freeing also resets the structure, which is why the name is null afterwards.
  EXPECT_EQ(err.name, nullptr);
  EXPECT_TRUE(sd_bus_object_path_is_valid("/org/freedesktop/DBus"));
  EXPECT_FALSE(sd_bus_object_path_is_valid("no path"));
  // Closes the connection while the daemon is still running, since daemon is destroyed only at the
  // end of the test.
  EXPECT_EQ(sd_bus_flush_close_unref(bus), nullptr);
}

}  // namespace
}  // namespace foundation::lazysdbus
