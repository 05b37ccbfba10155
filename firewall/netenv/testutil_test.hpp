// Helpers of the network environment tests: a log capture, child processes
// and a private system bus with a mock network manager on it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture_test.hpp"
#include "foundation/log/line.hpp"
#include "foundation/log/log.hpp"

// POSIX leaves this declaration to the program. Child::Start passes it on, so children inherit
// what setenv changed before, such as the bus address.
extern char** environ;

namespace firewall::netenv::testing {

namespace fs = std::filesystem;

using foundation::log::testing::LogCapture;

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "netenv-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable buffer, and tmpl holds
    // the real path afterwards. A constructor cannot use ASSERT, which returns.
    char* p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code reports failures there and does not throw them out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }
  fs::path Write(const std::string& name, const std::string& content) const {
    fs::path p = path_ / name;
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(p) << content;
    return p;
  }

 private:
  fs::path path_;
};

// A child process with its output in a file; stopped and reaped on
// destruction.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Overwrites pid_, so a child still running has to be stopped first or it is never reaped. argv
  // must not be empty, and its first entry has to be a path, because posix_spawn does not search
  // PATH.
  bool Start(const std::vector<std::string>& argv, const fs::path& output) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order added: descriptor 1 is already the output file here, so errors
    // land in the same file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Keeps the child from holding the test's other open files and sockets.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // After a failure the value in pid_ is unspecified; -1 keeps Stop from signalling a stranger.
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  void Stop() {
    // kill takes 0 as the own process group and -1 as every process it may signal, so neither must
    // get through.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the child has ended, so its socket and files are no longer in use when Stop
    // returns.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Polls until fn() holds or the time is up.
template <class Fn>
bool WaitFor(Fn fn, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep; with a limit of zero it
  // is the only one.
  return fn();
}

// A file that cannot be opened gives an empty string, so Calls counts zero before the log exists.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private dbus-daemon on a socket in a temporary folder, reached through
// DBUS_SYSTEM_BUS_ADDRESS, and a python3-dbusmock network manager on it.
class MockBus {
 public:
  MockBus() {
    socket_ = dir_.Path() / "system_bus_socket";
    dir_.Write("bus.conf",
               R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=)" +
                   socket_.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)");
    // Stays set for the rest of the process, and names the socket before any daemon listens on it.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", Address().c_str(), 1);
  }

  std::string Address() const { return "unix:path=" + socket_.string(); }
  const fs::path& Dir() const { return dir_.Path(); }

  bool StartDaemon() {
    daemon_.Stop();
    std::error_code ec;
    fs::remove(socket_, ec);
    if (!daemon_.Start(
            {"/usr/bin/dbus-daemon", "--config-file=" + (dir_.Path() / "bus.conf").string(),
             "--nofork", "--nopidfile"},
            dir_.Path() / "daemon.out")) {
      return false;
    }
    // Up once the bus answers for its own name.
    return WaitFor([&] { return nameHasOwner("org.freedesktop.DBus"); });
  }
  void StopDaemon() { daemon_.Stop(); }

  // Starts the mock network manager with the template's parameters and
  // waits until it owns its name.
  bool StartNetworkManager(const std::string& parameters) {
    mock_.Stop();
    std::error_code ec;
    // A fresh log per start, so Calls does not count what an earlier mock was asked.
    fs::remove(LogPath(), ec);
    if (!mock_.Start({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                      std::string(GW_NETENV_TESTDATA) + "/networkmanager.py", "--logfile",
                      LogPath().string(), "--parameters", parameters},
                     dir_.Path() / "mock.out")) {
      return false;
    }
    bool up = WaitFor([&] { return nameHasOwner("org.freedesktop.NetworkManager"); });
    if (!up) ADD_FAILURE() << "mock did not start: " << ReadFile(dir_.Path() / "mock.out");
    return up;
  }
  void StopNetworkManager() {
    mock_.Stop();
    // The process is gone by now, but the bus may take a moment to release its name. With no
    // daemon running this returns at once.
    WaitFor([&] { return !nameHasOwner("org.freedesktop.NetworkManager"); });
  }

  fs::path LogPath() const { return dir_.Path() / "mock.log"; }
  // Lines of the mock's call log containing needle.
  size_t Calls(std::string_view needle) const {
    std::istringstream in(ReadFile(LogPath()));
    size_t n = 0;
    // Adds 0 or 1 per line, so a line that holds needle twice counts once.
    for (std::string l; std::getline(in, l);) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  // Opens a new connection each time, so it works across daemon restarts. A bus that cannot be
  // reached counts as "no owner", which lets WaitFor simply poll.
  bool nameHasOwner(const char* name) const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    bool owned = false;
    // Address and client mode have to be set before the start; client mode makes the connection
    // greet the bus, which it must do before calling methods.
    if (sd_bus_set_address(bus, Address().c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
      sd_bus_message* reply = nullptr;
      sd_bus_error err = SD_BUS_ERROR_NULL;
      if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &err, &reply, "s",
                             name) >= 0) {
        // sd-bus stores a "b" value in an int; a bool would be too small for it.
        int has = 0;
        if (sd_bus_message_read(reply, "b", &has) >= 0) owned = has != 0;
      }
      sd_bus_error_free(&err);
      // reply is still null when the call failed, which the unref accepts.
      sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return owned;
  }

  // Declared first and so destroyed last: the mock stops, then the daemon, and only then does the
  // directory with their socket and logs go.
  TempDir dir_;
  fs::path socket_;
  Child daemon_;
  Child mock_;
};

}  // namespace firewall::netenv::testing
