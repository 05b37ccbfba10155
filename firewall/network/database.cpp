// The read-only database "network": its records are the live process and
// connection records, read from their in-memory stores.
#include <charconv>
#include <vector>

#include "firewall/network/connection.hpp"
#include "firewall/network/internal.hpp"
#include "firewall/process/process.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/iterator/iterator.hpp"
#include "foundation/modules/modules.hpp"

namespace firewall::network {

namespace database = foundation::database;
namespace storage = foundation::database::storage;
namespace errors = foundation::errors;

namespace {

// Get takes keys with or without this prefix and cuts it off before parsing.
constexpr std::string_view kDBPrefix = "network:";

// A decimal integer with an optional sign.
bool parsePID(std::string_view s, int64_t& out) {
  // from_chars takes a leading minus but no plus, so the plus is cut off by hand. The check below
  // then refuses "+-5", which would otherwise be read as -5.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The number must fill the whole text: "12a" fails here, and so does a value too large for
  // int64_t, through ec.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Splits the key at its slashes into a first part, which is not looked at, then pid, scope and id:
// "tree/123/ip/abc" gives pid 123, scope "ip" and id "abc". Trailing parts may be missing, since
// Query passes key prefixes. Callers must check ok before they use the other fields.
DBKey parseDBKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(key.substr(start));
      break;
    }
    parts.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.size() > 4) return {};
  DBKey k;
  // Stands for "no pid given". Get answers such a key with not found, while Query takes it as a
  // wish for the processes too.
  k.pid = -1;
  if (parts.size() >= 2 && !parts[1].empty() && !parsePID(parts[1], k.pid)) return {};
  if (parts.size() >= 3) {
    if (parts[2] != "" && parts[2] != "ip" && parts[2] != "dns") return {};
    k.scope = std::string(parts[2]);
  }
  if (parts.size() == 4) k.id = std::string(parts[3]);
  k.ok = true;
  return k;
}

Result<storage::RecordPtr> StorageInterface::Get(std::string_view key) {
  if (key.starts_with(kDBPrefix)) key.remove_prefix(kDBPrefix.size());
  DBKey k = parseDBKey(key);
  if (!k.ok || k.pid == -1) return errors::Unexpected(storage::ErrNotFound());
  // Without a scope the key names the process itself. With one, the pid has done its part and the
  // connection is looked up by id alone.
  if (k.scope.empty()) {
    if (auto [p, ok] = process::GetProcessFromStorage(k.pid); ok) return storage::RecordPtr(p);
  } else if (k.scope == "ip") {
    if (auto [c, ok] = conns().get(k.id); ok) return storage::RecordPtr(c);
  } else if (k.scope == "dns") {
    if (auto [c, ok] = dnsConns().get(k.id); ok) return storage::RecordPtr(c);
  }
  return errors::Unexpected(storage::ErrNotFound());
}

Result<storage::IteratorPtr> StorageInterface::Query(database::query::Query& q, bool, bool) {
  auto it = database::iterator::New();
  auto* m = module();
  if (m == nullptr) return errors::Unexpected(errors::New("cannot start query: no module"));
  const auto timeout = detail::queryTimeout();
  // The worker outlives this call, so it holds its own copy of q and shares the iterator with the
  // reader.
  Error err = m->TryStartWorker("connection query", [it, q, timeout](const Context&) -> Error {
    // A reader that takes nothing for the time-out (one that dropped the
    // iterator without cancelling, or stalled) ends the query, so that no
    // worker waits for it for ever.
    bool stalled = false;
    // Sends r when it matches; false once the reader cancelled or stalled.
    auto offer = [&](const storage::RecordPtr& r) {
      // The record is locked just for the match. SendBatch can wait as long as the time-out, and
      // holding the lock over it would block others who need the record.
      r->Lock();
      bool match = q.Matches(*r);
      r->Unlock();
      if (!match) return true;
      switch (it->SendBatch({r}, timeout)) {
        case database::iterator::Iterator::Sent::kSent:
          return true;
        case database::iterator::Iterator::Sent::kStalled:
          stalled = true;
          return false;
        case database::iterator::Iterator::Sent::kDone:
          return false;
      }
      return false;
    };
    DBKey k = parseDBKey(q.DatabaseKeyPrefix());
    bool goOn = k.ok;
    // A key with a pid skips the processes. The connection loops below do not look at the pid, so
    // there q.Matches alone decides.
    if (goOn && k.pid == -1) {
      for (const auto& [pid, p] : process::All()) {
        // The assignment is intended: a false from offer ends this loop and also keeps the later
        // ones from starting.
        if (!(goOn = offer(p))) break;
      }
    }
    if (goOn && (k.scope.empty() || k.scope == "dns")) {
      for (const auto& [id, c] : dnsConns().clone()) {
        if (!(goOn = offer(c))) break;
      }
    }
    if (goOn && (k.scope.empty() || k.scope == "ip")) {
      for (const auto& [id, c] : conns().clone()) {
        if (!(goOn = offer(c))) break;
      }
    }
    // Reached on each way through the worker, also for a key that does not parse, so the reader
    // sees an end. A cancelled query ends without an error.
    it->Finish(stalled ? errors::New("query timeout") : Error{});
    return {};
  });
  if (err) return errors::Unexpected(errors::Wrap(err, "cannot start query"));
  return it;
}

}  // namespace firewall::network
