// Buffered channel throughput against a plain mutex + deque queue.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/concurrency/channel.hpp"

namespace fc = foundation::concurrency;

namespace {

// The baseline: a bounded blocking queue with one mutex and two condition variables.
class MutexQueue {
 public:
  // cap must be at least 1: with 0 the wait in Send could never end, as no size is below 0.
  explicit MutexQueue(std::size_t cap) : cap_(cap) {}
  void Send(int v) {
    std::unique_lock<std::mutex> lk(mu_);
    // The condition is checked under mu_ before sleeping and after each wake-up, so a spurious
    // wake-up just sends the thread back to sleep.
    notFull_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(v);
    notEmpty_.notify_one();
  }
  int Receive() {
    std::unique_lock<std::mutex> lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    // One item out frees one slot, so waking one sender is enough; Send does the same for
    // receivers.
    notFull_.notify_one();
    return v;
  }

 private:
  const std::size_t cap_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<int> q_;  // guarded by mu_
};

constexpr int kBatch = 64;

// One thread: fill the buffer, then drain it.
void BM_ChannelSingleThread(benchmark::State& state) {
  // Capacity equals the batch, so the 64 sends of a round fit without blocking. A 65th would wait
  // for good, since this same thread does the receiving.
  fc::Channel<int> ch(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) (void)ch.Send(i);
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(ch.Receive());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ChannelSingleThread);

void BM_MutexDequeSingleThread(benchmark::State& state) {
  MutexQueue q(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) q.Send(i);
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(q.Receive());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MutexDequeSingleThread);

constexpr int kItems = 20000;

// One producer thread, the benchmark thread receives; capacity from the argument.
void BM_ChannelProducerConsumer(benchmark::State& state) {
  const auto cap = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    fc::Channel<int> ch(cap);
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) (void)ch.Send(i);
    });
    // Receive before joining: 20000 items overfill even the largest capacity, 1024, and a producer
    // waiting for room could not finish. The join must still come before ch, which the producer
    // uses by reference, goes out of scope.
    for (int i = 0; i < kItems; ++i) benchmark::DoNotOptimize(ch.Receive());
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
// Real time, because the benchmark thread's CPU time would leave out the producer's share.
BENCHMARK(BM_ChannelProducerConsumer)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

void BM_MutexDequeProducerConsumer(benchmark::State& state) {
  const auto cap = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    MutexQueue q(cap);
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) q.Send(i);
    });
    for (int i = 0; i < kItems; ++i) benchmark::DoNotOptimize(q.Receive());
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_MutexDequeProducerConsumer)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
