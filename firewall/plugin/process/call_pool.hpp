// Where the plugin's unary calls run, on a bounded number of threads.
//
// A quick handler runs right on the call loop's thread that received its
// call (call_loop.hpp): no hand-over to another thread and back, which is
// what a call costs most. A few such handlers at a time only, so that a
// thread is always left to receive calls even when they block. The other
// calls (and those that may wait long, such as Configure) wait in a bounded
// queue for one of a fixed set of workers.
// A call is refused (RESOURCE_EXHAUSTED) only when the queue is full or when
// it has waited too long for a worker; a burst of quick calls is served.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include <grpcpp/support/status.h>

namespace firewall::plugin::process {

struct CallPoolLimits {
  // Handlers running at once on the call loop's threads.
  int inline_calls = 0;
  // Threads that run the calls that do not run inline.
  int workers = 0;
  // Calls waiting for a worker, and the bytes of their requests.
  int queue_calls = 0;
  size_t queue_bytes = 0;
  // How long a call may wait for a worker.
  std::chrono::nanoseconds max_wait{};

  // The defaults: inline calls half the cores, less one (1 to 15; the call
  // loop has one thread more), workers max(4, cores), 1024 calls or 32 MiB
  // waiting, 5 s at most.
  static CallPoolLimits Default();
};

class CallPool {
 public:
  // A call that waits for a worker. Exactly one of Run and Refuse is called,
  // once; neither under a lock of the pool.
  class Call {
   public:
    virtual ~Call() = default;
    // On a worker: serve the call.
    virtual void Run() = 0;
    // Anywhere: the call ends unserved with status.
    virtual void Refuse(const grpc::Status& status) = 0;

   private:
    friend class CallPool;
    std::chrono::steady_clock::time_point since_;
    size_t bytes_ = 0;
    bool queued_ = false;  // guarded by the pool's mutex
    std::list<Call*>::iterator pos_;
  };

  // The process's pool; its threads start as calls need them.
  static CallPool& Get();

  // For calls that arrive from now on. Call it before serving.
  void SetLimits(const CallPoolLimits& limits);
  CallPoolLimits Limits();

  // EnterInline claims one of the inline slots; false when all are taken.
  // LeaveInline gives it back.
  bool EnterInline();
  void LeaveInline();

  // Submit queues call (its request has request_bytes) for a worker, or
  // refuses it at once when the queue is full or no worker can be had.
  void Submit(Call* call, size_t request_bytes);
  // Withdraw takes a cancelled call out of the queue: when it was still
  // waiting it is refused (CANCELLED) now; else its run goes on.
  void Withdraw(Call* call);

  struct Counts {
    int inline_running = 0;
    int waiting = 0;
    int workers = 0;
  };
  Counts Snapshot();

 private:
  CallPool();
  void Work();
  void Expire();

  std::atomic<int> inline_max_;
  std::atomic<int> inline_running_{0};
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable expire_cv_;
  CallPoolLimits limits_;    // guarded by mu_
  std::list<Call*> queue_;   // guarded by mu_
  size_t queued_bytes_ = 0;  // guarded by mu_
  int workers_ = 0;          // guarded by mu_
  int idle_ = 0;             // guarded by mu_
  bool expirer_ = false;     // guarded by mu_
};

}  // namespace firewall::plugin::process
