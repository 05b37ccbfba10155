// Test helpers of the docks component (also used by its benchmark).
#pragma once

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "crypto/crypto.hpp"
#include "crypto/letter.hpp"
#include "crypto/session.hpp"
#include "crypto/testing/testing.hpp"
#include "foundation/concurrency/context.hpp"
#include "privnet/docks/registry.hpp"
#include "privnet/ships/ships.hpp"

namespace privnet::docks::testing {

// Crane IDs from the C++ random device: the process's random source needs
// its module started.
inline void UseTestRandomSource() {
  detail::setRandomSourceForTesting([](size_t n) -> foundation::Result<std::vector<uint8_t>> {
    static std::random_device rd;
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rd());
    return out;
  });
}

// Two ends of a TCP connection over 127.0.0.1: the ship launched to a pier
// and the ship docked at it.
struct TCPShips {
  std::shared_ptr<ships::Ship> launched, docked;
};

inline foundation::Result<TCPShips> DockOverLoopback() {
  namespace cc = foundation::concurrency;
  ships::InitComponent();
  ships::DockingRequests requests(1);
  hub::Transport t;
  t.Protocol = "tcp";
  t.Port = 0;
  auto pier = ships::establishTCPPier(t, requests);
  if (!pier) return foundation::errors::Unexpected(pier.error());
  auto docking = cc::WithCancel(cc::Context::Background());
  std::thread th([&] { (void)(*pier)->Docking(docking.ctx); });
  t.Port = (*pier)->Addr().Port;
  auto launched = ships::launchTCPShip(cc::Context::Background(), t, *ships::IP::Parse("127.0.0.1"));
  cc::Received<ships::DockingRequest> req;
  if (launched) req = requests.ReceiveFor(std::chrono::seconds(10));
  docking.cancel();
  (*pier)->Abolish();
  th.join();
  if (!launched) return foundation::errors::Unexpected(launched.error());
  if (!req.item || req.item->Err || !req.item->Ship) {
    return foundation::errors::Unexpected(foundation::errors::New("no ship docked"));
  }
  return TCPShips{*launched, req.item->Ship};
}

// The two ends of a w1 wire session after its key exchange: the initiator
// (client) and the answering end (server).
struct SealedSessions {
  std::unique_ptr<crypto::Session> client, server;
};

inline foundation::Result<SealedSessions> NewW1Sessions() {
  namespace errors = foundation::errors;
  crypto::InitComponent();
  // Sessions keep using the stores: they live for the process.
  static auto* serverStore = new crypto::testing::MapStore();
  static auto* clientStore = new crypto::testing::MapStore();
  static auto srv = [] {
    auto k = crypto::testing::NewKeyPair("ECDH-X25519", "srv");
    serverStore->Add(k);
    clientStore->Add(k);
    return k;
  }();
  if (!srv) return errors::Unexpected(errors::New("no key pair"));
  crypto::Envelope e;
  e.Version = 1;
  e.SuiteID = "w1";
  e.Recipients.push_back(crypto::testing::Ref("srv", "ECDH-X25519"));
  auto client = e.WireCorrespondence(clientStore);
  if (!client) return errors::Unexpected(client.error());
  SealedSessions s;
  s.client = std::move(*client);
  // Three letters complete the exchange, as a handshake would send them.
  auto pass = [](crypto::Session& from, crypto::Session* to,
                 std::unique_ptr<crypto::Session>* made) -> foundation::Error {
    auto l = from.Close(crypto::Bytes{'k'});
    if (!l) return l.error();
    auto w = l->ToWire();
    if (!w) return w.error();
    auto back = crypto::LetterFromWire(*w);
    if (!back) return back.error();
    if (made != nullptr) {
      auto s = back->WireCorrespondence(serverStore);
      if (!s) return s.error();
      *made = std::move(*s);
      to = made->get();
    }
    auto opened = to->Open(*back);
    if (!opened) return opened.error();
    return {};
  };
  if (auto err = pass(*s.client, nullptr, &s.server)) return errors::Unexpected(err);
  if (auto err = pass(*s.server, s.client.get(), nullptr)) return errors::Unexpected(err);
  if (auto err = pass(*s.client, s.server.get(), nullptr)) return errors::Unexpected(err);
  return s;
}

}  // namespace privnet::docks::testing
