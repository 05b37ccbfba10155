// Test support for cranes: a started module framework with the module
// "terminal" and a home for crane workers, ships over socket pairs, and a
// raw peer that speaks shipments on the other end.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/shutdown_test.hpp"
#include "privnet/docks/crane.hpp"
#include "privnet/docks/shipment.hpp"
#include "privnet/docks/testnode/node.hpp"
#include "foundation/metrics/metrics.hpp"
#include "privnet/ships/conn.hpp"
#include "privnet/ships/ships.hpp"
#include "privnet/terminal/counter.hpp"
#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/module.hpp"
#include "privnet/terminal/msg.hpp"
#include "privnet/terminal/testutil_test.hpp"
#include "foundation/utils/eventually_test.hpp"

namespace privnet::docks::testing {

namespace modules = foundation::modules;
using namespace std::chrono_literals;
using foundation::container::Slice;
using terminal::testing::Hex;

// The home of crane and terminal workers in tests.
inline modules::Module* craneModule() {
  static modules::Module* m = [] {
    crypto::InitComponent();
    modules::Framework* fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    modules::Module* docks = testnode::RegisterModules(*fw);
    EXPECT_FALSE(fw->Start());
    modules::testing::ShutdownAfterLastTest(fw);
    return docks;
  }();
  return m;
}

using foundation::utils::testing::eventually;

// A ship over one end of a socket pair.
class PairShip final : public ships::ShipBase {
 public:
  PairShip(int fd, bool mine, bool secure, bool isPublic = false) {
    conn_ = std::make_shared<ships::FdConn>(fd);
    mine_ = mine;
    secure_ = secure;
    loadSize_ = 1380;
    initBase();
    if (isPublic) MarkPublic();
  }
  ~PairShip() override { Sink(); }
  bool Sunk() const { return sinking_.load(); }
};

// The other end of a socket pair, speaking shipments by hand.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() { ::close(fd_); }

  void Send(const std::vector<uint8_t>& content) {
    auto s = PackShipment(Container::New({Slice(std::vector<uint8_t>(content))}));
    ASSERT_TRUE(s.has_value());
    auto span = s->span();
    ASSERT_EQ(::send(fd_, span.data(), span.size(), MSG_NOSIGNAL), static_cast<ssize_t>(span.size()));
  }
  // The next shipment's content; empty at the end of the stream or after
  // timeout without data.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout = 10s) {
    auto read = [&](std::span<uint8_t> b) -> foundation::Result<size_t> {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return size_t{0};
      ssize_t n = ::read(fd_, b.data(), b.size());
      if (n < 0) return foundation::errors::Unexpected(foundation::errors::New("read failed"));
      return static_cast<size_t>(n);
    };
    auto c = ReadShipment(read);
    if (!c) return std::nullopt;
    return c->CompileData().ToVector();
  }
  // True when nothing arrives within d (the end of the stream counts as
  // nothing).
  bool Quiet(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(d.count())) <= 0) return true;
    uint8_t b;
    return ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  void Close() { ::shutdown(fd_, SHUT_RDWR); }
  // Exactly n raw bytes (fewer at the end of the stream).
  std::vector<uint8_t> ReadRaw(size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, b.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }

 private:
  const int fd_;
};

struct Pair {
  int a, b;
};
inline Pair SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

inline Crane::Deps Deps() { return Crane::Deps{craneModule()}; }

// The value of a registered counter.
inline uint64_t CounterValue(const char* id) {
  for (const auto& m : foundation::metrics::Registered()) {
    if (m->ID() == id) {
      if (auto* c = dynamic_cast<foundation::metrics::Counter*>(m.get())) return c->Get();
    }
  }
  ADD_FAILURE() << "no counter " << id;
  return 0;
}

// Waits until no worker of the test modules runs any more.
inline bool AllWorkersDone() {
  return eventually([] {
    return craneModule()->workerCount() == 0 && terminal::module()->workerCount() == 0;
  });
}

// Every segment of one shipment: {id, type, data hex}.
struct Seg {
  uint32_t id;
  terminal::MsgType type;
  std::string data;
};
inline std::vector<Seg> segments(const std::vector<uint8_t>& shipment) {
  std::vector<Seg> out;
  foundation::container::Container c = foundation::container::Container::New({foundation::container::Slice(std::vector<uint8_t>(shipment))});
  while (c.Length() > 0) {
    auto len = c.GetNextN32();
    if (!len || *len == 0) break;
    auto seg = c.GetAsContainer(*len);
    if (!seg) break;
    auto idt = terminal::ParseIDType(*seg);
    if (!idt) break;
    out.push_back({idt->id, idt->type, terminal::testing::Hex(std::move(*seg))});
  }
  return out;
}

}  // namespace privnet::docks::testing
