// KeyTurns: writers of one key take turns, first come first served, while
// writers of other keys never wait for them. The controller holds a key's
// turn over the key's store and its push to the subscribers, so that the
// pushes of one key reach the subscribers in the order of its stores.
//
// A key has an entry only while a writer holds or waits for its turn.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace foundation::database {

class KeyTurns {
  struct Line {
    uint64_t next = 0;     // the ticket the next comer draws
    uint64_t serving = 0;  // the ticket whose turn it is
  };
  struct Shard {
    std::mutex mu;
    std::condition_variable cv;                   // a turn ended while others wait
    std::unordered_map<std::string, Line> lines;  // guarded by mu
  };

 public:
  // A held turn; ends with the object.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : shard_(o.shard_), entry_(o.entry_) { o.shard_ = nullptr; }
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        End();
        shard_ = o.shard_;
        entry_ = o.entry_;
        o.shard_ = nullptr;
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { End(); }
    // Hands the key to the next writer; nothing when no turn is held.
    void End();

   private:
    friend class KeyTurns;
    Turn(Shard* s, std::pair<const std::string, Line>* e) : shard_(s), entry_(e) {}
    Shard* shard_ = nullptr;
    std::pair<const std::string, Line>* entry_ = nullptr;
  };

  KeyTurns() = default;
  KeyTurns(const KeyTurns&) = delete;
  KeyTurns& operator=(const KeyTurns&) = delete;

  // Waits for key's turn. REQUIRES: this thread holds no turn of key.
  Turn Take(std::string_view key);
  // Keys with a writer now.
  size_t Keys();

 private:
  static constexpr size_t kShards = 16;
  std::array<Shard, kShards> shards_;
};

}  // namespace foundation::database
