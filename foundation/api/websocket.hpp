// The WebSocket database API at "/api/database/v1" (read and write need
// PermitAdmin).
//
// Messages in both directions are fields separated by "|"; the first field is
// the client's operation identifier, repeated in every reply.
//
//   requests                          replies (always binary frames)
//   <op>|cancel                       <op>|ok|<full key>|J<record JSON with "_meta">
//   <op>|get|<full key>               <op>|done
//   <op>|query|<query text>           <op>|error|<text>
//   <op>|sub|<query text>             <op>|warning|<text>
//   <op>|qsub|<query text>            <op>|success
//   <op>|create|<key>|<format><data>  <op>|new|<full key>|J<record>
//   <op>|update|<key>|<format><data>  <op>|upd|<full key>|J<record>
//   <op>|insert|<key>|<JSON object>   <op>|del|<full key>
//   <op>|delete|<key>
//
// Each request runs on a thread of its own; one reader and one writer serve
// the connection. Limits: a message may be at most maxMessageSize bytes (a
// larger one closes the connection with code 1009, "message too big"), a
// session runs at most maxOperations operations at a time (more are answered
// "<op>|error|too many concurrent operations"), and at most maxSessions
// sessions are open at once (an opening request beyond is answered 503
// "could not upgrade: too many open sessions"). Sessions do not count against
// the HTTP server's connection cap. A reply that the client does not take
// within the server's write time-out ends the session as a failed write
// does; a session that reads has no idle time-out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace foundation::api {

struct WebSocketLimits {
  size_t maxMessageSize = 4 << 20;
  size_t maxOperations = 256;
  size_t maxSessions = 64;
};
void SetWebSocketLimits(WebSocketLimits l);
WebSocketLimits GetWebSocketLimits();

// Open sessions (tests).
int64_t OpenDatabaseAPISessions();

}  // namespace foundation::api
