// Iterator: the stream of a query's results with a final error.
//
// A producer hands records over with Send (one) or SendBatch (a group, in
// order) and calls Finish exactly once when it is done; Finish stores the
// error, closes Next and then closes Done. A reader takes records from Next
// one at a time until it is closed and then asks Err. A reader that wants no
// more calls Cancel, which closes Done; a producer waiting to hand over sees
// it and finishes.
//
//   auto it = iterator::New();
//   ... producer: while (...) { if (!it->Send(r)) break; }
//                 it->Finish(err);
//   ... reader:   while (auto r = it->Next.Receive()) { use(*r.item); }
//                 Error err = it->Err();
//
// Records travel in groups: the queue holds up to 10 hand-overs (a Send is
// one hand-over, a SendBatch another), so a producer that sends single
// records runs at most ten records ahead of its reader, and one that sends
// groups pays one wake-up per group instead of one per record.
//
// A storage that reads from a snapshot it can keep open (a read
// transaction) can let the readers make the results themselves instead
// (Drive with a Walk): each receive then walks on in the snapshot on the
// reader's thread, so a record is made, used and freed on one thread and
// nothing crosses threads per record. The producer stays to end the walk
// when the reader cancels or stalls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/concurrency/biased_mutex.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::database::iterator {

using RecordPtr = std::shared_ptr<record::Record>;
using Batch = std::vector<RecordPtr>;

// Walk makes a query's results from a snapshot that stays open while the
// walk lives; destroying it releases the snapshot. A storage that must give
// the snapshot up between steps (its file's map grows) goes on after the
// last key it looked at in a newer snapshot: keys stay in order, none comes
// twice, and records deleted meanwhile no longer come.
class Walk {
 public:
  virtual ~Walk() = default;
  // Appends up to n further results to out, in order; false once none are
  // left, with err set when the walk failed. A step looks at a bounded
  // number of entries (kStepEntries), so it may end with fewer results, or
  // none, and true: the reader checks its deadline, context or signal
  // between steps. Called with the iterator's reader lock held, so never by
  // two threads at once.
  static constexpr size_t kStepEntries = 1024;
  virtual bool Next(Batch& out, size_t n, Error& err) = 0;
};

class Iterator;

// Records is the reading end of an iterator: the results in the order the
// producer sent them, one record per receive. Its receives answer like those
// of a channel (concurrency::Received): an item, or closed once the producer
// finished and every record was taken, or the context's / deadline's error.
// Thread-safe; concurrent readers are served one after the other.
class Records {
 public:
  Records(size_t capacity, Iterator* owner) : batches_(capacity), owner_(owner) {}
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // Blocks until a record arrives or the producer finished.
  concurrency::Received<RecordPtr> Receive() const;
  // As Receive; err = ctx.Err() when ctx ends first.
  concurrency::Received<RecordPtr> Receive(const concurrency::Context& ctx) const;
  // As Receive; err = ErrCanceled when stop closes first.
  concurrency::Received<RecordPtr> Receive(const concurrency::Signal& stop) const;
  // As Receive; err = ErrDeadlineExceeded when the deadline passes first.
  concurrency::Received<RecordPtr> ReceiveUntil(concurrency::TimePoint deadline) const;
  concurrency::Received<RecordPtr> ReceiveFor(concurrency::Duration timeout) const;
  // Without blocking; neither item nor closed when nothing is ready.
  concurrency::Received<RecordPtr> TryReceive() const;
  // The producer finished (records may still be waiting to be taken).
  bool IsClosed() const { return batches_.IsClosed(); }
  // Hand-overs the queue holds.
  size_t Cap() const { return batches_.Cap(); }

 private:
  friend class Iterator;
  enum class Wait { kBlock, kContext, kSignal, kDeadline, kNone };
  // Inlined into each receive form: it runs once per record.
  [[gnu::always_inline]] concurrency::Received<RecordPtr> receive(
      Wait w, const concurrency::Context* ctx, const concurrency::Signal* stop,
      concurrency::TimePoint deadline) const;
  // receive once no record of the current group is at hand.
  // REQUIRES: mu_ held.
  [[gnu::noinline]] concurrency::Received<RecordPtr> receiveLocked(
      Wait w, const concurrency::Context* ctx, const concurrency::Signal* stop,
      concurrency::TimePoint deadline) const;
  // Makes the next results of the walk into records_; ends the walk and
  // finishes the iterator once it has no more.
  // REQUIRES: mu_ held, walk_ set.
  void walkLocked() const;

  // One hand-over: ready records, or the sign that the readers walk.
  struct Group {
    Batch records;
    bool walk = false;
  };

  concurrency::Channel<Group> batches_;
  // Counts taken records so that a producer can tell a slow reader from a
  // stalled one while it waits.
  mutable std::atomic<uint64_t> taken_{0};
  Iterator* const owner_;
  // Serialises readers; guards the members below. Mostly one thread reads
  // an iterator, and then taking a record costs no atomic operation.
  mutable concurrency::BiasedMutex mu_;
  mutable Batch records_;   // the group being read
  mutable size_t pos_ = 0;  // next record of the current group
  // The walk the readers drive, set by the producer before it hands over
  // the sign; readers use it once they took the sign.
  mutable std::unique_ptr<Walk> walk_;
  mutable bool walking_ = false;  // a reader took the sign
  // Set once the walk is gone, so that the producer need not take the
  // readers' lock (and the first reader's ownership of it) to see that.
  mutable std::atomic<bool> walkOver_{false};
  mutable size_t want_ = 1;  // results the next walk step makes
};

class Iterator {
 public:
  static constexpr size_t kNextCapacity = 10;

  // The results, in the order the producer sent them; closed by Finish.
  Records Next{kNextCapacity, this};
  // Closed to tell the producer to stop; at the latest by Finish.
  concurrency::Signal Done;

  // Producer: hands one record over, waiting while the queue is full; false
  // (record dropped) once Done is closed.
  bool Send(RecordPtr r);

  enum class Sent { kSent, kDone, kStalled };
  // Producer: hands a non-empty group over, in order. Waits while the queue
  // is full: kDone when Done closes; kStalled when the reader took no record
  // for `stall` in a row meanwhile.
  Sent SendBatch(Batch batch, concurrency::Duration stall);
  // Producer: lets the readers make the results through walk instead of
  // sending them, and returns once the walk is over: walked to its end (the
  // reader then finished the iterator with the walk's error), Done closed
  // (finished without error), or the readers took no record for `stall` in
  // a row (finished with onStall, after making up to kStallKeep more
  // results for them to read). Finishes the iterator in every case; the
  // walk is destroyed before Drive returns.
  static constexpr size_t kStallKeep = 1024;
  void Drive(std::unique_ptr<Walk> walk, concurrency::Duration stall, Error onStall);

  // Called once by the producer after its last record or on failure (Drive
  // calls it itself).
  void Finish(Error err);
  // Called by the reader to stop early; Next stays open until Finish.
  void Cancel();
  // The final error; meaningful once Next is closed.
  Error Err() const;

 private:
  Sent send(Records::Group& g, concurrency::Duration stall);
  mutable std::mutex errLock_;
  Error err_;  // guarded by errLock_
  std::atomic<bool> doneClosed_{false};
};

// New makes an open iterator without error.
std::shared_ptr<Iterator> New();

}  // namespace foundation::database::iterator
