// Iterator: the stream of a query's results with a final error.
//
// A producer sends records into Next (room for 10, so it runs at most ten
// records ahead of its reader) and calls Finish exactly once when it is done;
// Finish stores the error, closes Next and then closes Done. A reader takes
// records from Next until it is closed and then asks Err. A reader that wants
// no more calls Cancel, which closes Done; a producer waiting to send sees it
// and finishes.
//
//   auto it = iterator::New();
//   ... producer: while (...) { Select({SendCase(it->Next, r), SignalCase(it->Done)}); }
//                 it->Finish(err);
//   ... reader:   while (auto r = it->Next.Receive()) { use(*r.item); }
//                 Error err = it->Err();
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::database::iterator {

using RecordPtr = std::shared_ptr<record::Record>;

class Iterator {
 public:
  static constexpr size_t kNextCapacity = 10;

  // The results, in storage order; closed by Finish.
  concurrency::Channel<RecordPtr> Next{kNextCapacity};
  // Closed to tell the producer to stop; at the latest by Finish.
  concurrency::Signal Done;

  // Called once by the producer after its last record or on failure.
  void Finish(Error err);
  // Called by the reader to stop early; Next stays open until Finish.
  void Cancel();
  // The final error; meaningful once Next is closed.
  Error Err() const;

 private:
  mutable std::mutex errLock_;
  Error err_;  // guarded by errLock_
  std::atomic<bool> doneClosed_{false};
};

// New makes an open iterator without error.
std::shared_ptr<Iterator> New();

}  // namespace foundation::database::iterator
