// The file-backed storage, storage type "bbolt": the records of one database
// in one file, "db.bbolt" (mode 0600) in the storage's directory.
//
// The file is an LMDB environment opened with MDB_NOSUBDIR (LMDB keeps its
// reader table beside it in "db.bbolt-lock"). Its main database is the one
// bucket: key = the record's key within the database, value = the record in
// the stored record format (record.hpp). Keys are kept in byte order, the
// order of queries, maintenance and purges.
//
// Opening takes an exclusive flock on the file, polled until the open
// time-out; an attempt that fails is repeated at once, up to OpenAttempts in
// all. The map is address space, not disk: the file (written without
// MDB_WRITEMAP) grows only with the pages in use, so the map is made far
// larger than any expected database (InitialMapSize, halved at open while
// the address space cannot take it). Under a limit on the address space
// (RLIMIT_AS) it starts small instead: at most 64 MiB and a sixteenth of
// what the limit leaves, but never less than the file. It doubles when a
// write finds it full, once the address space is seen to take the step and
// kAddressReserve beside it (LMDB unmaps the map before it maps the new
// size, so a growth adds only the step), and grows by less (down to 1 MiB)
// when it cannot take the double: under a limit a database takes the room
// the limit leaves less the reserve. When others take the room between
// that trial and the remapping, LMDB is left without a map: every
// transaction ends, the environment closes and is opened again at the size
// it had, at once and then by each next caller (one attempt per call),
// and until then every call is answered with a clear error; an open walk
// then goes on in the new environment after its last key, or ends with
// that error.
// LMDB takes keys of 1 to 511 bytes; longer or empty keys are refused with a
// clear error.
//
// Concurrency: reads run side by side and beside the one write transaction;
// writes (puts, deletes, batch chunks, maintenance, purges) run one at a
// time. A query's walk keeps its read transaction between the reader's
// steps, but a resize of the map never waits for a reader (who may be the
// writer that needs it): it resets the open walks' transactions, and each
// walk goes on after its last key in a new snapshot. A batch encodes each record under the record's
// lock before any transaction opens and commits every BatchSize records, so no transaction waits on
// a record lock or on the batch's caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "foundation/database/storage/storage.hpp"

namespace foundation::database::storage::bbolt {

inline constexpr const char* kStorageType = "bbolt";
inline constexpr const char* kFileName = "db.bbolt";

// The address space a growth of the map leaves free beside it: room for 16
// thread stacks of glibc's default 8 MiB, or for one more malloc arena (64
// MiB, mapped twice that while it is aligned). Under a limit on the address
// space a database takes the room the limit leaves less this.
inline constexpr size_t kAddressReserve = size_t{128} << 20;

struct Options {
  // How long one open attempt waits for the file lock, and how many attempts.
  std::chrono::milliseconds OpenTimeout{1000};
  int OpenAttempts = 6;
  // How long a query waits for its reader to take a record.
  std::chrono::milliseconds QueryTimeout{1000};
  // The map size at open (address space, reserved but not used); under a
  // limit on the address space, a small share of what it leaves, when that
  // is less. It doubles whenever it is full.
  size_t InitialMapSize = size_t{16} << 30;
  // Records a batch encodes before it writes them in one transaction. Each
  // commit syncs the file, which costs far more than a thousand puts.
  size_t BatchSize = 1000;
  // Records a purge removes per transaction.
  int PurgeCommitEvery = 1000;
};

// The options NewBBolt uses; tests shorten the time-outs. Not thread-safe
// against concurrent NewBBolt calls.
Options DefaultOptions();
void SetDefaultOptions(const Options& o);

// NewBBolt opens or creates the storage of database name in the directory
// location, with DefaultOptions().
Result<InterfacePtr> NewBBolt(const std::string& name, const std::string& location);
// Open is NewBBolt with explicit options.
Result<InterfacePtr> Open(const std::string& name, const std::string& location,
                          const Options& opts);

// Registers the storage type "bbolt"; idempotent.
void InitComponent();

namespace detail {
// Tests only: hook(size, from) gets each size the storage is about to map:
// in a growth's remapping (after its trial) from a map of from bytes, or,
// with from 0, in an attempt to map the file again after a failed one. It
// answers the size to ask for; one beyond the address space fails as a
// full address space does. An empty hook maps the sizes as they are.
void SetMapSizeForTesting(std::function<size_t(size_t, size_t)> hook);
}  // namespace detail

}  // namespace foundation::database::storage::bbolt
