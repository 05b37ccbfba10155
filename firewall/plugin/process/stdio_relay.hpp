// Capture of the plugin's standard output and error for the GRPCStdio relay.
//
// Start points descriptors 1 and 2 at pipes; two reader threads cut what
// arrives into chunks of at most 1024 bytes and queue them in order for the
// relay. The real standard output stays reachable for the handshake line.
//
// The plugin's own output never waits for the host: the readers always
// drain the pipes, and while nobody relays (no StreamStdio call, or a host
// that reads slowly) a backlog of kBacklog chunks is kept and what does not
// fit is dropped and counted. The next chunk relayed after a drop is a line
// on standard error that tells how many bytes were lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::process {

class StdioRelay {
 public:
  enum Channel : int { kStdout = 1, kStderr = 2 };
  struct Chunk {
    Channel channel;
    std::string data;
  };

  static constexpr size_t kChunkSize = 1024;
  static constexpr size_t kBacklog = 256;

  static foundation::Result<std::unique_ptr<StdioRelay>> Start();
  ~StdioRelay();  // Restore()

  // The process's real standard output (close-on-exec duplicate).
  int RealStdout() const { return real_out_; }

  // Next waits for a chunk; nothing once ctx has ended or the relay was
  // stopped.
  std::optional<Chunk> Next(const foundation::concurrency::Context& ctx);

  // Bytes of output dropped so far because the backlog was full.
  uint64_t Dropped() const { return dropped_total_.load(); }

  // Stop wakes every Next; later ones return at once. Idempotent.
  void Stop();

  // Restore puts the real descriptors 1 and 2 back, stops and joins the
  // readers. Idempotent; call from the owning thread.
  void Restore();

 private:
  StdioRelay() = default;
  void ReadLoop(int fd, Channel ch);

  int real_out_ = -1;
  int real_err_ = -1;
  int out_r_ = -1;
  int err_r_ = -1;
  int stop_fd_ = -1;
  bool restored_ = false;
  std::thread out_reader_;
  std::thread err_reader_;

  void queue(Chunk chunk);

  foundation::concurrency::Channel<Chunk> chunks_{kBacklog};
  std::mutex queue_mu_;  // keeps a loss notice in its place between the readers
  uint64_t lost_ = 0;    // guarded by queue_mu_: dropped, not yet told
  std::atomic<uint64_t> dropped_total_{0};
};

}  // namespace firewall::plugin::process
