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

// The stored form of a record "test:<i>" with body {"i":<i>}.
std::vector<uint8_t> stored(int i) {
  auto meta = std::make_shared<record::Meta>();
  meta->Created = 100 + i;
  auto w = record::NewWrapper("test:" + std::to_string(i), meta, record::dsd::JSON,
                              "{\"i\":" + std::to_string(i) + "}");
  return *w->MarshalRecord();
}

void expectStored(const RecordPtr& r, int i) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DatabaseName(), "test");
  EXPECT_EQ(r->DatabaseKey(), std::to_string(i));
  auto* w = dynamic_cast<record::Wrapper*>(r.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Format, record::dsd::JSON);
  EXPECT_EQ(w->Data, "{\"i\":" + std::to_string(i) + "}");
  ASSERT_TRUE(r->GetMeta());
  EXPECT_EQ(r->GetMeta()->Created, 100 + i);
}

// Borrowed bytes as a storage's read transaction would hold them.
struct Source {
  std::vector<std::string> keys;
  std::vector<std::vector<uint8_t>> values;
  explicit Source(int n) {
    for (int i = 0; i < n; i++) {
      keys.push_back(std::to_string(i));
      values.push_back(stored(i));
    }
  }
  StoredBatch group(int from, int n) {
    StoredBatch b("test");
    for (int i = from; i < from + n; i++) b.Add(keys[i], values[i]);
    return b;
  }
  // What the transaction's end does to the memory.
  void scribble() {
    for (auto& k : keys) std::fill(k.begin(), k.end(), '#');
    for (auto& v : values) std::fill(v.begin(), v.end(), 0xEE);
  }
};

TEST(Iterator, StoredGroupsBecomeRecordsInOrder) {
  Source src(60);
  auto it = New();
  std::thread producer([&] {
    int i = 0;
    for (int n : {1, 2, 4, 8, 16, 29}) {
      EXPECT_EQ(it->SendStored(src.group(i, n), std::chrono::seconds(10)), Iterator::Sent::kSent);
      i += n;
    }
    it->ReleaseStored();
    src.scribble();
    it->Finish(Error{});
  });
  int n = 0;
  while (auto r = it->Next.Receive()) expectStored(*r.item, n++);
  producer.join();
  EXPECT_EQ(n, 60);
}

TEST(Iterator, ReleaseCopiesOutWhatTheReaderHasNotTaken) {
  Source src(40);
  auto it = New();
  ASSERT_EQ(it->SendStored(src.group(0, 10), milliseconds(50)), Iterator::Sent::kSent);
  ASSERT_EQ(it->SendStored(src.group(10, 30), milliseconds(50)), Iterator::Sent::kSent);
  // The reader is in the middle of the first group.
  for (int i = 0; i < 3; i++) {
    auto r = it->Next.Receive();
    ASSERT_TRUE(r.ok());
    expectStored(*r.item, i);
  }
  it->ReleaseStored();
  src.scribble();
  it->Finish(Error{});
  int n = 3;
  while (auto r = it->Next.Receive()) expectStored(*r.item, n++);
  EXPECT_EQ(n, 40);
}

TEST(Iterator, StoredGroupNotSentIsDropped) {
  Source src(11);
  auto it = New();
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(it->SendStored(src.group(i, 1), milliseconds(50)), Iterator::Sent::kSent);
  }
  it->Cancel();
  EXPECT_EQ(it->SendStored(src.group(10, 1), milliseconds(50)), Iterator::Sent::kDone);
  it->ReleaseStored();
  src.scribble();
  it->Finish(Error{});
  int n = 0;
  while (auto r = it->Next.Receive()) expectStored(*r.item, n++);
  EXPECT_EQ(n, 10);
}

}  // namespace
}  // namespace foundation::database::iterator
