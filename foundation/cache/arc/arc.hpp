// Adaptive replacement cache with per-entry expiry.
//
// A fixed number of entries split between T1 (seen once recently) and T2 (seen
// at least twice), with the ghost lists B1 and B2 remembering the keys lately
// dropped from each. A hit on a ghost moves the target size of T1: up for a B1
// ghost (recency pays), down for a B2 ghost (frequency pays). Ghosts hold no
// values.
//
// Every entry the cache drops on its own or on request goes to the eviction
// handler with its key and value: replaced under the size limit, found expired
// on access, or removed by key. Updating a present key in place and Purge
// call no handler. Handlers run after the cache's lock is released, in the
// order the entries were dropped, on the thread whose call dropped them, so
// a handler may use the cache.
//
// Thread-safe. REQUIRES: size > 0.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/concurrency/adaptive_mutex.hpp"

namespace foundation::cache::arc {

using TimePoint = std::chrono::steady_clock::time_point;
// Clock gives the current time; tests inject their own.
using Clock = std::function<TimePoint()>;
// SystemClock reads std::chrono::steady_clock.
Clock SystemClock();

template <typename K, typename V, typename Hash = std::hash<K>>
class Cache {
 public:
  using EvictFunc = std::function<void(const K&, const V&)>;

  explicit Cache(size_t size, EvictFunc onEvict = nullptr, Clock clock = SystemClock())
      : size_(std::max<size_t>(size, 1)), onEvict_(std::move(onEvict)), clock_(std::move(clock)) {}

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Get answers the value under key and marks it as used again. An expired
  // entry is dropped (handler runs) and answers nothing.
  std::optional<V> Get(const K& key) {
    TimePoint now = clock_();
    Dropped dropped;
    std::optional<V> out;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end() || !resident(it->second)) return std::nullopt;
      Entry& e = it->second;
      if (e.expires <= now) {
        dropped.emplace_back(e.key, std::move(*e.value));
        eraseLocked(it);
      } else {
        moveToLocked(e, List::kT2);
        out = *e.value;
      }
    }
    runHandlers(dropped);
    return out;
  }

  // Set enters value under key without expiry.
  void Set(const K& key, V value) { set(key, std::move(value), TimePoint::max()); }

  // SetWithExpiry enters value under key for ttl; a ttl <= 0 is expired at once.
  void SetWithExpiry(const K& key, V value, std::chrono::nanoseconds ttl) {
    set(key, std::move(value), expiryAfter(ttl));
  }

  // Add enters value under key like Set (without ttl) or SetWithExpiry,
  // unless key holds a value already; answers whether it entered.
  // Fills from a slower source use it so they never replace a newer value.
  bool Add(const K& key, V value, std::optional<std::chrono::nanoseconds> ttl = std::nullopt) {
    TimePoint expires = ttl ? expiryAfter(*ttl) : TimePoint::max();
    Dropped dropped;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && resident(it->second)) return false;
      setLocked(key, std::move(value), expires, dropped);
    }
    runHandlers(dropped);
    return true;
  }

  // Remove drops key; answers whether it was present (the handler ran).
  bool Remove(const K& key) {
    Dropped dropped;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return false;
      if (resident(it->second)) dropped.emplace_back(it->second.key, std::move(*it->second.value));
      eraseLocked(it);
    }
    runHandlers(dropped);
    return !dropped.empty();
  }

  // Purge empties the cache, ghosts included, without calling the handler.
  void Purge() {
    std::unordered_map<K, Entry, Hash> old;
    {
      std::lock_guard lock(mu_);
      old.swap(entries_);
      t1_.clear();
      t2_.clear();
      b1_.clear();
      b2_.clear();
      target_ = 0;
    }
  }

  // Len counts the entries holding values, expired ones not yet found
  // included.
  size_t Len() const {
    std::lock_guard lock(mu_);
    return t1_.size() + t2_.size();
  }

  size_t Size() const { return size_; }

  // Sizes of the four lists and the target size of T1, for tests and metrics.
  struct Stats {
    size_t t1, t2, b1, b2, target;
  };
  Stats GetStats() const {
    std::lock_guard lock(mu_);
    return {t1_.size(), t2_.size(), b1_.size(), b2_.size(), target_};
  }

 private:
  enum class List { kT1, kT2, kB1, kB2 };
  struct Entry {
    K key;
    std::optional<V> value;  // empty in a ghost
    TimePoint expires;
    List list;
    typename std::list<K>::iterator pos;
  };
  using Dropped = std::vector<std::pair<K, V>>;
  using EntryIt = typename std::unordered_map<K, Entry, Hash>::iterator;

  TimePoint expiryAfter(std::chrono::nanoseconds ttl) const {
    TimePoint now = clock_();
    if (ttl <= std::chrono::nanoseconds::zero()) return now;
    return TimePoint::max() - now > ttl ? now + ttl : TimePoint::max();
  }

  static bool resident(const Entry& e) { return e.list == List::kT1 || e.list == List::kT2; }

  std::list<K>& listOf(List l) {
    switch (l) {
      case List::kT1:
        return t1_;
      case List::kT2:
        return t2_;
      case List::kB1:
        return b1_;
      default:
        return b2_;
    }
  }

  // moveToLocked puts e at the most recent end of list l.
  void moveToLocked(Entry& e, List l) {
    std::list<K>& to = listOf(l);
    to.splice(to.begin(), listOf(e.list), e.pos);
    e.list = l;
    e.pos = to.begin();
  }

  void eraseLocked(EntryIt it) {
    listOf(it->second.list).erase(it->second.pos);
    entries_.erase(it);
  }

  void dropOldestGhostLocked(std::list<K>& ghosts) {
    if (ghosts.empty()) return;
    entries_.erase(ghosts.back());
    ghosts.pop_back();
  }

  // replaceLocked moves the oldest entry of T1 or T2 to its ghost list,
  // handing its value to dropped.
  void replaceLocked(bool ghostOfT2, Dropped& dropped) {
    bool fromT1 = !t1_.empty() &&
                  (t1_.size() > target_ || (ghostOfT2 && t1_.size() == target_) || t2_.empty());
    if (!fromT1 && t2_.empty()) return;
    Entry& e = entries_.find(fromT1 ? t1_.back() : t2_.back())->second;
    dropped.emplace_back(e.key, std::move(*e.value));
    e.value.reset();
    moveToLocked(e, fromT1 ? List::kB1 : List::kB2);
  }

  void insertLocked(const K& key, V value, TimePoint expires, List l) {
    std::list<K>& to = listOf(l);
    to.push_front(key);
    entries_.insert_or_assign(key, Entry{key, std::move(value), expires, l, to.begin()});
  }

  void set(const K& key, V value, TimePoint expires) {
    Dropped dropped;
    {
      std::lock_guard lock(mu_);
      setLocked(key, std::move(value), expires, dropped);
    }
    runHandlers(dropped);
  }

  void setLocked(const K& key, V value, TimePoint expires, Dropped& dropped) {
    auto it = entries_.find(key);
    if (it != entries_.end() && resident(it->second)) {
      // Updated in place: nothing leaves the cache.
      Entry& e = it->second;
      e.value = std::move(value);
      e.expires = expires;
      moveToLocked(e, List::kT2);
      return;
    }
    if (it != entries_.end()) {
      Entry& e = it->second;
      bool inB2 = e.list == List::kB2;
      if (!inB2) {
        size_t delta = std::max<size_t>(b2_.size() / b1_.size(), 1);
        target_ = std::min(size_, target_ + delta);
      } else {
        size_t delta = std::max<size_t>(b1_.size() / b2_.size(), 1);
        target_ = target_ > delta ? target_ - delta : 0;
      }
      if (t1_.size() + t2_.size() >= size_) replaceLocked(inB2, dropped);
      e.value = std::move(value);
      e.expires = expires;
      moveToLocked(e, List::kT2);
      return;
    }
    // A new key.
    if (t1_.size() + b1_.size() >= size_) {
      if (t1_.size() < size_) {
        dropOldestGhostLocked(b1_);
        if (t1_.size() + t2_.size() >= size_) replaceLocked(false, dropped);
      } else {
        // T1 fills the cache alone: its oldest leaves without a ghost.
        auto old = entries_.find(t1_.back());
        dropped.emplace_back(old->second.key, std::move(*old->second.value));
        eraseLocked(old);
      }
    } else if (t1_.size() + t2_.size() + b1_.size() + b2_.size() >= size_) {
      if (t1_.size() + t2_.size() + b1_.size() + b2_.size() >= 2 * size_)
        dropOldestGhostLocked(b2_);
      if (t1_.size() + t2_.size() >= size_) replaceLocked(false, dropped);
    }
    insertLocked(key, std::move(value), expires, List::kT1);
  }

  void runHandlers(Dropped& dropped) {
    if (!onEvict_) return;
    for (auto& [k, v] : dropped) onEvict_(k, v);
  }

  const size_t size_;
  const EvictFunc onEvict_;
  const Clock clock_;

  mutable foundation::concurrency::AdaptiveMutex mu_;
  std::unordered_map<K, Entry, Hash> entries_;  // guarded by mu_; residents and ghosts
  std::list<K> t1_, t2_, b1_, b2_;              // guarded by mu_; most recent first
  size_t target_ = 0;                           // guarded by mu_; target size of T1
};

}  // namespace foundation::cache::arc
