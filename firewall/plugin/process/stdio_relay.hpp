// Capture of the plugin's standard output and error for the GRPCStdio relay.
//
// Start points descriptors 1 and 2 at pipes; two reader threads cut what
// arrives into chunks of at most 1024 bytes and queue them in order for the
// relay. The real standard output stays reachable for the handshake line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

  static foundation::Result<std::unique_ptr<StdioRelay>> Start();
  ~StdioRelay();  // Restore()

  // The process's real standard output (close-on-exec duplicate).
  int RealStdout() const { return real_out_; }

  // Next waits for a chunk; nothing once ctx has ended or the relay was
  // stopped.
  std::optional<Chunk> Next(const foundation::concurrency::Context& ctx);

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

  // A host that does not take the output slows the plugin's writers down,
  // as a full pipe would.
  foundation::concurrency::Channel<Chunk> chunks_{256};
};

}  // namespace firewall::plugin::process
