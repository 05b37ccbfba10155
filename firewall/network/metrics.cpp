// The connection metrics: a gauge of the active IP connections and counters
// of the outgoing connections by outcome. A connection is counted once.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "firewall/network/connection.hpp"
#include "firewall/network/internal.hpp"
#include "firewall/process/process.hpp"
#include "foundation/metrics/metrics.hpp"

namespace firewall::network {

namespace metrics = foundation::metrics;

namespace {

// A pointer here stays null until registerMetrics has created its metric, so addToMetrics tests
// the one it picked before it counts.
struct Counters {
  std::shared_ptr<metrics::Gauge> active;
  std::shared_ptr<metrics::Counter> blockedOutConnCounter;
  std::shared_ptr<metrics::Counter> encryptedAndTunneledOutConnCounter;
  std::shared_ptr<metrics::Counter> encryptedOutConnCounter;
  std::shared_ptr<metrics::Counter> tunneledOutConnCounter;
  std::shared_ptr<metrics::Counter> outConnCounter;
};

std::mutex countersMu;
// Set once by registerMetrics; read without the lock afterwards.
std::atomic<Counters*> counters{nullptr};

}  // namespace

// A repeated call returns success at once. The lock lets two callers come here at the same time
// without registering the metrics twice.
Error registerMetrics() {
  std::lock_guard l(countersMu);
  // The registry keeps metrics for the life of the process.
  if (counters.load() != nullptr) return {};
  auto* c = new Counters();  // lives for the process
  metrics::Options gaugeOpts;
  gaugeOpts.Permission = metrics::PermitUser;
  // The gauge holds no number of its own: the lambda asks the connection store for its active
  // count when it is called.
  auto g = metrics::NewGauge(
      "network/connections/active/total", {}, [] { return static_cast<double>(conns().active()); },
      &gaugeOpts);
  // Nothing has been published yet, so the struct can be freed, and a later call starts again from
  // the gauge.
  if (!g) {
    delete c;
    return g.error();
  }
  c->active = *g;
  metrics::Options opts;
  opts.Name = "Connections";
  opts.Permission = metrics::PermitUser;
  opts.Persist = true;
  struct Entry {
    std::shared_ptr<metrics::Counter>* target;
    metrics::Labels labels;
  };
  // The series share one name and differ by labels. A connection goes to exactly one of them: an
  // encrypted and tunneled one is not also part of the encrypted series.
  for (auto& e : std::vector<Entry>{
           {&c->blockedOutConnCounter, {{"direction", "out"}, {"blocked", "true"}}},
           {&c->encryptedAndTunneledOutConnCounter,
            {{"direction", "out"}, {"encrypted", "true"}, {"tunneled", "true"}}},
           {&c->encryptedOutConnCounter, {{"direction", "out"}, {"encrypted", "true"}}},
           {&c->tunneledOutConnCounter, {{"direction", "out"}, {"tunneled", "true"}}},
           {&c->outConnCounter, {{"direction", "out"}}},
       }) {
    auto r = metrics::NewCounter("network/connections/total", e.labels, &opts);
    if (!r) {
      // The metrics made so far stay registered and in use.
      counters.store(c);
      return r.error();
    }
    *e.target = *r;
  }
  // The pointer is stored last because addToMetrics reads it without the lock and must find the
  // fields filled.
  counters.store(c);
  return {};
}

// The flag is set only after a count. A connection that leaves early, for instance without a
// decided verdict, can still be counted by a later call.
void Connection::addToMetrics() {
  if (addedToMetrics_) return;
  Counters* c = counters.load();
  if (c == nullptr) return;
  if ((process_ && process_->Pid == process::NetworkHostProcessID) || Inbound) return;
  std::shared_ptr<metrics::Counter> counter;
  switch (Verdict) {
    case VerdictAccept:
    case VerdictRerouteToTunnel:
      // An allowed DNS request is left out here. A blocked one is counted, because the block cases
      // below do not look at the type.
      if (Type == ConnectionType::DNSRequest) return;
      if (Encrypted && Tunneled) {
        counter = c->encryptedAndTunneledOutConnCounter;
      } else if (Encrypted) {
        counter = c->encryptedOutConnCounter;
      } else if (Tunneled) {
        counter = c->tunneledOutConnCounter;
      } else {
        counter = c->outConnCounter;
      }
      break;
    case VerdictBlock:
    case VerdictDrop:
      counter = c->blockedOutConnCounter;
      break;
    default:
      return;
  }
  if (!counter) return;
  counter->Inc();
  addedToMetrics_ = true;
}

}  // namespace firewall::network
