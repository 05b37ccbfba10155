// Unix domain socket listeners of the plugin process facility.
//
// A listener lives at a fresh path "<temp dir>/plugin<random>" and is
// created with mode 0600: the cookie proves nothing, so the socket's
// permissions are what keeps other local users out. Closing the listener
// removes the socket file.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "foundation/errors/errors.hpp"

namespace firewall::plugin::process {

// TempDir is $TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDir();

// ReserveSocketPath picks a fresh path "<dir>/plugin<random>" (dir is
// TempDir() when empty): it creates the file, closes and removes it. A path
// that would not fit a Unix socket address gives an error.
foundation::Result<std::string> ReserveSocketPath(const std::string& dir = {});

class UnixListener {
 public:
  // Listen creates a listener in dir (TempDir() when empty). A dir whose
  // socket paths would not fit a Unix socket address gives an error.
  static foundation::Result<std::unique_ptr<UnixListener>> Listen(const std::string& dir = {});

  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  const std::string& Path() const { return path_; }

  // Accept waits for the next connection and returns its descriptor
  // (close-on-exec), or -1 once the listener is closed.
  int Accept();

  // Close stops Accept (also one blocked on another thread) and removes the
  // socket file. Idempotent. The owner joins its accepting thread before it
  // destroys the listener.
  void Close();

 private:
  UnixListener(int fd, int wake_fd, std::string path);

  int fd_;
  int wake_fd_;  // eventfd that wakes a blocked Accept
  std::string path_;
  std::atomic<bool> closed_{false};
};

}  // namespace firewall::plugin::process
