// The crane start handshake, run directly on the ship before the crane
// carries terminals.
//
// Handshake messages are plain shipments (a varint length and the content,
// never padded or split). A client message starts with its type byte; the
// server's replies carry none:
//
//   0 end                 the server's crane stops as done
//   1 info                reply: 'J' and the JSON of the build information
//   2 request hub info    reply: two blocks, announcement then status
//   3 verify              + a verification request; reply: the response
//   4 start encrypted     + a "w1" wire letter sealing the controller's
//                         init options to the server's exchange key
//   5 start unencrypted   + the controller's init options; only on a ship
//                         that is secure by itself
//
// Other type bytes are ignored. The hub info request is 01 02 on the wire,
// the end message 01 00. The server waits at most 5 s for each message and
// 20 s for the whole handshake, and answers at most maxHandshakeRequests
// messages before the start.
#pragma once

#include <cstdint>

#include "foundation/concurrency/context.hpp"
#include "privnet/docks/crane.hpp"

namespace privnet::docks {

enum CraneMsgType : uint8_t {
  CraneMsgTypeEnd = 0,
  CraneMsgTypeInfo = 1,
  CraneMsgTypeRequestHubInfo = 2,
  CraneMsgTypeVerify = 3,
  CraneMsgTypeStartEncrypted = 4,
  CraneMsgTypeStartUnencrypted = 5,
};

inline constexpr std::string_view hubVerificationPurpose = "hub identify verification";

// Time allowed for each handshake message and for the hub info reply.
inline constexpr auto kHandshakeMsgTimeout = std::chrono::seconds(5);
// Time the server allows the whole handshake, however often the client
// sends: a few message waits.
inline constexpr int kHandshakeMsgWaits = 4;
// Time allowed for the verification reply.
inline constexpr auto kVerificationReplyTimeout = std::chrono::seconds(120);
// Messages a server answers before the start; a peer cannot keep a
// handshake going for ever.
inline constexpr int maxHandshakeRequests = 32;
// Terminals a peer may keep open on one crane by default.
inline constexpr uint32_t DefaultMaxPeerTerminals = 100;

// A client's handshake message as the server reads it: the type byte, and
// what follows it.
struct CraneMsg {
  uint8_t type = CraneMsgTypeEnd;
  foundation::container::Container rest;
};
// ErrMalformedData "failed to parse crane msg type: ..." when the type
// cannot be read.
std::expected<CraneMsg, Error> ReadCraneMsg(foundation::container::Container msg);

// Terminals the peer may keep open on one crane; beyond that its inits
// are refused with ErrTryAgainLater.
void SetMaxPeerTerminals(uint32_t n);
uint32_t MaxPeerTerminals();

// Tests shorten the handshake waits (the whole handshake's follows the
// message wait); zero restores them.
void SetHandshakeTimeoutsForTesting(foundation::concurrency::Duration msg,
                                    foundation::concurrency::Duration verification);

}  // namespace privnet::docks
