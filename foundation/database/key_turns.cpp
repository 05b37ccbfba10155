/*
 * Ticket queue for each key: Take draws a ticket and sleeps until the line serves it, and End
 * serves the next ticket or drops the entry once no ticket is outstanding.
 */
#include "foundation/database/key_turns.hpp"

#include <functional>

namespace foundation::database {

KeyTurns::Turn KeyTurns::Take(std::string_view key) {
  Shard& s = shards_[std::hash<std::string_view>{}(key) % kShards];
  std::unique_lock<std::mutex> l(s.mu);
  // Node-based: the entry stays where it is while other keys come and go.
  auto& entry = *s.lines.try_emplace(std::string(key)).first;
  const uint64_t ticket = entry.second.next++;
  while (entry.second.serving != ticket) s.cv.wait(l);
  return Turn(&s, &entry);
}

void KeyTurns::Turn::End() {
  if (shard_ == nullptr) return;
  Shard& s = *shard_;
  shard_ = nullptr;
  std::lock_guard<std::mutex> l(s.mu);
  Line& line = entry_->second;
  if (++line.serving == line.next) {
    s.lines.erase(s.lines.find(entry_->first));
    return;
  }
  // All keys of the shard share one condition variable, so waking a single waiter could pick the
  // wrong ticket.
  s.cv.notify_all();
}

size_t KeyTurns::Keys() {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard<std::mutex> l(s.mu);
    n += s.lines.size();
  }
  return n;
}

}  // namespace foundation::database
