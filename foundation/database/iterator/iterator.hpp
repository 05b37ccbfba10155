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
// A storage that keeps records in the stored format can hand over groups of
// stored bytes that still lie in its read transaction (SendStored). The
// reader copies such a group out when it takes it and makes the records on
// its own thread, so the reader allocates and frees the records it gets;
// ReleaseStored copies out what the reader has not taken yet before the
// producer ends the transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::database::iterator {

using RecordPtr = std::shared_ptr<record::Record>;
using Batch = std::vector<RecordPtr>;

// StoredBatch is a group of stored records of one database: each entry is a
// key within the database and the record's stored bytes (record.hpp), both
// borrowed from the producer's read transaction.
class StoredBatch {
 public:
  explicit StoredBatch(std::string dbName);
  void Reserve(size_t n);
  // REQUIRES: key and value stay valid until the group is sent and the
  // producer called ReleaseStored.
  void Add(std::string_view key, std::span<const uint8_t> value);
  size_t Size() const;

 private:
  friend class Records;
  friend class Iterator;
  struct Entry {
    const char* key;
    const uint8_t* value;
    size_t keyLen, valueLen;
  };
  struct State {
    std::mutex mu;
    std::string dbName;
    std::vector<Entry> entries;  // guarded by mu
    std::string own;             // the bytes once copied out; guarded by mu
    bool borrowed = true;        // guarded by mu
    std::atomic<bool> taken{false};
    // Points the entries at own, copying what they point at.
    // REQUIRES: mu held.
    void copyOutLocked();
  };
  std::shared_ptr<State> s_;
};

class Iterator;

// Records is the reading end of an iterator: the results in the order the
// producer sent them, one record per receive. Its receives answer like those
// of a channel (concurrency::Received): an item, or closed once the producer
// finished and every record was taken, or the context's / deadline's error.
// Thread-safe; concurrent readers are served one after the other.
class Records {
 public:
  explicit Records(size_t capacity) : batches_(capacity) {}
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
  concurrency::Received<RecordPtr> receive(Wait w, const concurrency::Context* ctx,
                                           const concurrency::Signal* stop,
                                           concurrency::TimePoint deadline) const;
  // Makes the records of a group of stored records.
  // REQUIRES: mu_ held.
  void takeStoredLocked(StoredBatch::State& s) const;
  // REQUIRES: mu_ held.
  size_t sizeLocked() const;
  RecordPtr nextLocked() const;

  // One hand-over: ready records or stored ones.
  struct Group {
    Batch records;
    std::shared_ptr<StoredBatch::State> stored;
  };

  concurrency::Channel<Group> batches_;
  // Counts taken records so that a producer can tell a slow reader from a
  // stalled one while it waits.
  mutable std::atomic<uint64_t> taken_{0};
  mutable std::mutex mu_;  // serialises readers; guards the members below
  mutable Batch records_;  // the group being read
  mutable record::WrapperArena arena_;  // makes the records of stored groups
  mutable size_t pos_ = 0;  // next record of the current group
};

class Iterator {
 public:
  static constexpr size_t kNextCapacity = 10;

  // The results, in the order the producer sent them; closed by Finish.
  Records Next{kNextCapacity};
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
  // Producer: as SendBatch, for a group of stored records. A group that
  // went out borrows its bytes until ReleaseStored.
  Sent SendStored(StoredBatch batch, concurrency::Duration stall);
  // Producer: copies out every group of stored records the reader has not
  // taken yet; afterwards the borrowed bytes may go away.
  void ReleaseStored();

  // Called once by the producer after its last record or on failure.
  void Finish(Error err);
  // Called by the reader to stop early; Next stays open until Finish.
  void Cancel();
  // The final error; meaningful once Next is closed.
  Error Err() const;

 private:
  Sent send(Records::Group& g, concurrency::Duration stall);

  // Groups of stored records sent and maybe not taken yet; producer only.
  std::vector<std::shared_ptr<StoredBatch::State>> lent_;
  mutable std::mutex errLock_;
  Error err_;  // guarded by errLock_
  std::atomic<bool> doneClosed_{false};
};

// New makes an open iterator without error.
std::shared_ptr<Iterator> New();

}  // namespace foundation::database::iterator
