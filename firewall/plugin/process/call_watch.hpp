// Cancels of calls whose handler runs on gRPC's own thread: the
// synchronous streams.
//
// Such a handler hears of its call's cancel only by asking gRPC. A
// CallWatch registers a running call with one process-wide watcher thread
// ("plugin-cancel") that asks on the handler's behalf and ends the call's
// context on a cancel. The watcher ticks only while calls run: every 5 ms
// while new calls keep coming, a quarter as often each tick in which only
// long calls run, up to every 2 s (a stream held open for hours leaves the
// process nearly idle), and not at all once no call has run for a while.
#pragma once

#include <grpcpp/server_context.h>

#include "foundation/concurrency/context.hpp"

namespace firewall::plugin::process {

class CallWatch {
 public:
  // Watches ctx's call until this goes: cancel runs (on the watcher's
  // thread) once gRPC reports the call cancelled. Construct on the handler's
  // thread and let it go before the handler returns. With thread_name the
  // thread bears that name meanwhile (threads it starts take it over), and
  // gRPC's name again afterwards.
  CallWatch(const grpc::ServerContextBase* ctx, foundation::concurrency::CancelFunc cancel,
            const char* thread_name = nullptr);
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // Makes the watcher look at every running call at once, and at its
  // shortest tick again: a server that is stopping has cancelled them all.
  static void LookNow();

 private:
  friend class CallWatcher;
  const grpc::ServerContextBase* ctx_;
  foundation::concurrency::CancelFunc cancel_;
  unsigned long since_ = 0;  // the watcher's tick when the call was registered
  CallWatch* prev_ = nullptr;
  CallWatch* next_ = nullptr;
  bool renamed_ = false;
};

}  // namespace firewall::plugin::process
