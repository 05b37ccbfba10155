// The location traceroute. One runs at a time, on a thread of its own: its
// callers, the one that started it and those that came while it runs, wait
// for it (each as long as its context lets it) and share its result, so a
// burst of requests costs one traceroute, one listener and one raw socket,
// whatever its size.
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "firewall/netenv/icmp.hpp"
#include "firewall/netenv/location.hpp"
#include "firewall/netenv/location_internal.hpp"
#include "firewall/network/netutils/netutils.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/rng/rng.hpp"

namespace firewall::netenv {

namespace errors = foundation::errors;
namespace cc = foundation::concurrency;

namespace {

constexpr int kMaxTTL = 4;
constexpr int kProbesPerTTL = 2;

struct Received {
  netutils::IP sender;
  ICMPReply reply;
};

// The next ICMP reply from the queue, or nullopt once the deadline passed.
// Packets that do not fit do not move the deadline, so a stream of them
// cannot keep the probe waiting.
std::optional<Received> receiveReply(const PacketQueue& q,
                                     foundation::concurrency::TimePoint deadline) {
  for (;;) {
    auto r = q.ReceiveUntil(deadline);
    if (!r.item) return std::nullopt;
    const PacketPtr& p = *r.item;
    if (!p || p->IsOutbound()) continue;
    const packet::Layers* layers = p->Layers();
    if (layers == nullptr || !layers->ICMPv4) continue;
    auto reply = decodeICMPReply(*layers->ICMPv4);
    if (!reply) continue;
    const packet::Info* info = p->Info();
    if (info == nullptr) continue;
    return Received{info->Src, *reply};
  }
}

// One traceroute into dl.
Result<DeviceLocationPtr> runTraceroute(DeviceLocations& dl, GeoLookup& geo) {
  LocationHooks hooks = locationHooks();
  auto target = locationTestAddress();
  if (!target) return errors::Unexpected(target.error());

  // The listener first: the socket is opened only once it is our turn.
  auto listener = ListenToICMP(*target);  // done on every way out

  auto conn = hooks.openICMP ? hooks.openICMP() : openRawICMPConn();
  if (!conn) return errors::Unexpected(errors::Wrap(conn.error(), "failed to open icmp conn"));

  auto n = hooks.randomNumber ? hooks.randomNumber(0xffff) : foundation::rng::Number(0xffff);
  if (!n) return errors::Unexpected(errors::Wrap(n.error(), "failed to generate icmp msg ID"));
  const auto id = static_cast<uint16_t>(*n);

  uint16_t seq = 0;
  for (int ttl = 1; ttl <= kMaxTTL; ttl++) {
    const uint16_t firstSeq = static_cast<uint16_t>(seq + 1);
    const auto wait = hooks.probeWait + hooks.probeWaitPerTTL * ttl;
    bool nextTTL = false;
    for (int probe = 0; probe < kProbesPerTTL && !nextTTL; probe++) {
      seq++;
      std::vector<uint8_t> msg = buildEchoRequest(id, seq);
      if (Error err = (*conn)->SetTTL(ttl)) {
        return errors::Unexpected(errors::Wrap(err, "failed to set icmp packet TTL"));
      }
      if (Error err = (*conn)->WriteTo(msg, *target)) {
        // The kernel's queue is full: try the next probe straight away.
        if (IsErrno(err, ENOBUFS)) continue;
        return errors::Unexpected(errors::Wrap(err, "failed to send icmp packet"));
      }

      // One deadline per probe, whatever arrives meanwhile.
      const auto deadline = foundation::concurrency::Clock::now() + wait;
      while (auto got = receiveReply(listener->packets(), deadline)) {
        const ICMPReply& r = got->reply;
        if (r.id != id || r.seq < firstSeq) continue;
        if (r.type == kICMPEchoReply) {
          return errors::Unexpected(
              errors::New("received final echo reply without time exceeded messages"));
        }
        if (r.type == kICMPDestinationUnreachable) {
          return errors::Unexpected(errors::New("destination unreachable"));
        }
        // Time exceeded: a router inside a private network says nothing
        // about where we are; go further out.
        if (netutils::GetIPScope(got->sender) != netutils::IPScope::Global) {
          nextTTL = true;
          break;
        }
        auto [entry, ok] = addIP(dl, got->sender, SourceTraceroute, geo);
        if (!ok) return errors::Unexpected(errors::New("invalid IP address"));
        return entry;
      }
    }
  }
  return errors::Unexpected(errors::New("did not receive any actionable ICMP reply"));
}

// The traceroute running now and what it found, for those who wait for it.
struct Flight {
  cc::Signal done;                                 // closed once result is set
  std::optional<Result<DeviceLocationPtr>> result;  // written before done closes
};

struct Flights {
  std::mutex mu;
  std::shared_ptr<Flight> running;  // guarded by mu
  std::atomic<size_t> waiting{0};   // callers waiting for the running one
};

Flights& F() {
  static Flights* f = new Flights();
  return *f;
}

// Ends the flight with r: the next caller starts a new one.
void land(const std::shared_ptr<Flight>& flight, Result<DeviceLocationPtr> r) {
  flight->result = std::move(r);
  {
    std::lock_guard l(F().mu);
    F().running.reset();
  }
  flight->done.Close();
}

}  // namespace

Result<DeviceLocationPtr> traceroute(DeviceLocations& dl, const cc::Context& ctx, GeoLookup& geo) {
  auto& f = F();
  std::shared_ptr<Flight> flight;
  bool lead = false;
  {
    std::lock_guard l(f.mu);
    if (!f.running) {
      f.running = std::make_shared<Flight>();
      lead = true;
    }
    flight = f.running;
  }
  if (lead) {
    // The traceroute runs on a thread of its own, to its end whatever
    // becomes of this caller (within its probes' waits): the others wait
    // for it, and this caller, like them, only as long as its context lasts.
    // The lookups it makes start from what this caller's computation knows.
    Error err = cc::TrySpawn([flight, geo]() mutable {
      DeviceLocations found;
      land(flight, runTraceroute(found, geo));
    });
    if (err) land(flight, errors::Unexpected(errors::Wrap(err, "cannot start traceroute")));
  }
  f.waiting++;
  bool ended = cc::Select({cc::SignalCase(flight->done), cc::DoneCase(ctx)}).index == 0;
  f.waiting--;
  if (!ended) return errors::Unexpected(ctx.Err());
  const auto& r = *flight->result;
  if (!r) return errors::Unexpected(r.error());
  dl.AddLocation(*r);
  return *r;
}

size_t tracerouteWaitersForTesting() { return F().waiting.load(); }

bool tracerouteRunningForTesting() {
  std::lock_guard l(F().mu);
  return F().running != nullptr;
}

Result<DeviceLocationPtr> getLocationFromTraceroute(DeviceLocations& dl) {
  GeoLookup geo;
  return traceroute(dl, cc::Context::Background(), geo);
}

}  // namespace firewall::netenv
