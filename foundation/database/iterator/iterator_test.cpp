#include "foundation/database/iterator/iterator.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace foundation::database::iterator {
namespace {

namespace cc = foundation::concurrency;
using std::chrono::milliseconds;

RecordPtr rec(int i) {
  return record::NewWrapper("test:" + std::to_string(i), nullptr, record::dsd::JSON, "{}");
}

Batch group(int from, int n) {
  Batch b;
  for (int i = from; i < from + n; i++) b.push_back(rec(i));
  return b;
}

TEST(Iterator, EmptyQueryClosesAtOnce) {
  auto it = New();
  EXPECT_EQ(it->Next.Cap(), 10u);
  it->Finish(Error{});
  auto r = it->Next.Receive();
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(it->Err().IsNil());
  EXPECT_TRUE(it->Done.IsClosed());
}

TEST(Iterator, RecordsKeepOrderAcrossSingleAndGroupSends) {
  auto it = New();
  Error boom = errors::New("boom");
  std::thread producer([&] {
    int i = 0;
    for (int n : {1, 1, 3, 7, 40, 1, 64}) {
      if (n == 1) {
        EXPECT_TRUE(it->Send(rec(i)));
      } else {
        EXPECT_EQ(it->SendBatch(group(i, n), std::chrono::seconds(10)), Iterator::Sent::kSent);
      }
      i += n;
    }
    it->Finish(boom);
  });
  int n = 0;
  while (auto r = it->Next.Receive()) {
    EXPECT_EQ((*r.item)->DatabaseKey(), std::to_string(n));
    n++;
  }
  producer.join();
  EXPECT_EQ(n, 117);
  EXPECT_EQ(it->Err(), boom);
  // Closed and drained stays so.
  EXPECT_TRUE(it->Next.Receive().closed);
}

TEST(Iterator, ReceiveFormsWithoutRecords) {
  auto it = New();
  auto r = it->Next.TryReceive();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.closed);
  r = it->Next.ReceiveFor(milliseconds(5));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err, cc::ErrDeadlineExceeded());
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  cancel();
  r = it->Next.Receive(ctx);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.err.IsNil());
  cc::Signal stop;
  stop.Close();
  r = it->Next.Receive(stop);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(r.err, cc::ErrCanceled());
  ASSERT_TRUE(it->Send(rec(0)));
  r = it->Next.TryReceive();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r.item)->DatabaseKey(), "0");
  it->Finish(Error{});
}

TEST(Iterator, CancelStopsBlockedProducer) {
  auto it = New();
  int sent = 0;
  std::thread producer([&] {
    for (int i = 0;; i++) {
      if (!it->Send(rec(i))) break;
      sent++;
    }
    it->Finish(Error{});
  });
  // The producer fills the queue (ten hand-overs) and waits on it.
  auto first = it->Next.Receive();
  ASSERT_TRUE(first.ok());
  it->Cancel();
  it->Cancel();  // twice changes nothing
  producer.join();
  int n = 1;
  while (auto r = it->Next.Receive()) n++;
  EXPECT_EQ(n, sent);
  EXPECT_LE(sent, 11);
  EXPECT_TRUE(it->Err().IsNil());
  it->Cancel();  // after Finish changes nothing
}

TEST(Iterator, StalledReaderEndsGroupSends) {
  auto it = New();
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(it->SendBatch(group(i * 3, 3), milliseconds(20)), Iterator::Sent::kSent);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(it->SendBatch(group(30, 3), milliseconds(20)), Iterator::Sent::kStalled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
  it->Cancel();
  EXPECT_EQ(it->SendBatch(group(30, 3), milliseconds(20)), Iterator::Sent::kDone);
  it->Finish(Error{});
}

TEST(Iterator, SlowReaderIsNotStalled) {
  // The reader takes a record every few milliseconds but needs far longer
  // than the stall time for all of them: the producer must wait, not fail.
  auto it = New();
  std::thread producer([&] {
    for (int i = 0; i < 12; i++) {
      if (it->SendBatch(group(i * 4, 4), milliseconds(250)) != Iterator::Sent::kSent) {
        it->Finish(errors::New("query timeout"));
        return;
      }
    }
    it->Finish(Error{});
  });
  int n = 0;
  while (auto r = it->Next.Receive()) {
    n++;
    // Short against the stall time even on a loaded machine, long in sum.
    std::this_thread::sleep_for(milliseconds(8));
  }
  producer.join();
  EXPECT_EQ(n, 48);
  EXPECT_TRUE(it->Err().IsNil());
}

// A walk over records 0..n-1 that fails after `failAt` records when set;
// counts its steps and tells when it is gone.
struct CountingWalk : Walk {
  int n, next = 0, failAt;
  std::atomic<int>* steps;
  std::atomic<bool>* gone;
  CountingWalk(int n, std::atomic<int>* steps, std::atomic<bool>* gone, int failAt = -1)
      : n(n), failAt(failAt), steps(steps), gone(gone) {}
  ~CountingWalk() override { gone->store(true); }
  bool Next(Batch& out, size_t want, Error& err) override {
    steps->fetch_add(1);
    for (size_t made = 0; made < want; made++) {
      if (next == failAt) {
        err = errors::New("walk failed");
        return false;
      }
      if (next == n) return false;
      out.push_back(rec(next++));
    }
    return true;
  }
};

// Runs Drive on its own thread, as a storage's producer does.
struct Driver {
  std::shared_ptr<Iterator> it = New();
  std::atomic<int> steps{0};
  std::atomic<bool> gone{false};
  std::thread producer;
  Driver(int n, milliseconds stall, int failAt = -1) {
    auto walk = std::make_unique<CountingWalk>(n, &steps, &gone, failAt);
    producer = std::thread([this, stall, w = std::move(walk)]() mutable {
      it->Drive(std::move(w), stall, errors::New("query timeout"));
      // The walk's snapshot may end once Drive returned.
      EXPECT_TRUE(gone.load());
    });
  }
  ~Driver() { producer.join(); }
  int drain(int from = 0) {
    int i = from;
    while (auto r = it->Next.Receive()) EXPECT_EQ((*r.item)->DatabaseKey(), std::to_string(i++));
    return i;
  }
};

TEST(IteratorWalk, ReaderWalksToTheEndInOrder) {
  Driver d(300, milliseconds(10000));
  EXPECT_EQ(d.drain(), 300);
  EXPECT_TRUE(d.it->Err().IsNil());
  EXPECT_TRUE(d.gone.load());
  // Steps grow: far fewer than one per record.
  EXPECT_LT(d.steps.load(), 20);
}

TEST(IteratorWalk, WalkErrorEndsTheIterator) {
  Driver d(300, milliseconds(10000), 75);
  EXPECT_EQ(d.drain(), 75);
  EXPECT_EQ(d.it->Err().Message(), "walk failed");
}

TEST(IteratorWalk, CancelEndsTheWalkWithoutError) {
  Driver d(1000000, milliseconds(10000));
  auto r = d.it->Next.Receive();
  ASSERT_TRUE(r.ok());
  d.it->Cancel();
  // Readers get what was made before the walk ended, then the end.
  int n = 1;
  while (auto more = d.it->Next.Receive()) n++;
  EXPECT_LT(n, 1000);
  EXPECT_TRUE(d.it->Err().IsNil());
  EXPECT_TRUE(d.it->Done.IsClosed());
}

TEST(IteratorWalk, CancelBeforeAnyReceive) {
  auto it = New();
  it->Cancel();
  std::atomic<int> steps{0};
  std::atomic<bool> gone{false};
  it->Drive(std::make_unique<CountingWalk>(10, &steps, &gone), milliseconds(10000), Error{});
  EXPECT_TRUE(gone.load());
  EXPECT_TRUE(it->Next.Receive().closed);
  EXPECT_EQ(steps.load(), 0);
}

TEST(IteratorWalk, StalledReaderGetsTheTimeoutAndWhatWasKept) {
  const int total = static_cast<int>(Iterator::kStallKeep) * 3;
  // The stall begins once the producer has filled what it keeps, which on
  // a busy machine may be before this reader took its first record.
  auto start = std::chrono::steady_clock::now();
  Driver d(total, milliseconds(30));
  auto first = d.it->Next.Receive();
  ASSERT_TRUE(first.ok());
  d.it->Done.Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
  int n = d.drain(1);
  EXPECT_GE(n, static_cast<int>(Iterator::kStallKeep));
  EXPECT_LT(n, total);
  EXPECT_EQ(d.it->Err().Message(), "query timeout");
}

TEST(IteratorWalk, ShortWalkOfAStalledReaderEndsWithoutError) {
  // Everything fits in what a stalled reader is kept: nothing is lost and
  // nothing timed out.
  Driver d(100, milliseconds(20));
  d.it->Done.Wait();
  EXPECT_EQ(d.drain(), 100);
  EXPECT_TRUE(d.it->Err().IsNil());
}

TEST(IteratorWalk, SlowReaderIsNotStalled) {
  Driver d(40, milliseconds(250));
  int n = 0;
  while (auto r = d.it->Next.Receive()) {
    EXPECT_EQ((*r.item)->DatabaseKey(), std::to_string(n++));
    std::this_thread::sleep_for(milliseconds(8));
  }
  EXPECT_EQ(n, 40);
  EXPECT_TRUE(d.it->Err().IsNil());
}

TEST(IteratorWalk, ConcurrentReadersShareTheResults) {
  constexpr int kTotal = 20000;
  Driver d(kTotal, milliseconds(10000));
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread> readers;
  for (auto& g : got) {
    readers.emplace_back([&d, &g] {
      // Each reader alternates between the receive forms.
      for (int i = 0;; i++) {
        auto r = i % 2 ? d.it->Next.Receive() : d.it->Next.ReceiveFor(std::chrono::seconds(10));
        if (!r.ok()) {
          EXPECT_TRUE(r.closed);
          return;
        }
        g.push_back(std::stoi((*r.item)->DatabaseKey()));
      }
    });
  }
  for (auto& t : readers) t.join();
  std::vector<int> all;
  for (auto& g : got) {
    // Each reader sees its records in order.
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kTotal));
  for (int i = 0; i < kTotal; i++) ASSERT_EQ(all[i], i);
  EXPECT_TRUE(d.it->Err().IsNil());
}

}  // namespace
}  // namespace foundation::database::iterator
