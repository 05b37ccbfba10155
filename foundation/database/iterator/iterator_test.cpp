#include "foundation/database/iterator/iterator.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "foundation/concurrency/select.hpp"

namespace foundation::database::iterator {
namespace {

namespace cc = foundation::concurrency;

RecordPtr rec(int i) {
  return record::NewWrapper("test:" + std::to_string(i), nullptr, record::dsd::JSON, "{}");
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

TEST(Iterator, ErrorReachesReaderAfterRecords) {
  auto it = New();
  Error boom = errors::New("boom");
  std::thread producer([&] {
    for (int i = 0; i < 25; i++) {
      RecordPtr r = rec(i);
      cc::Select({cc::SendCase(it->Next, std::move(r)), cc::SignalCase(it->Done)});
    }
    it->Finish(boom);
  });
  int n = 0;
  while (auto r = it->Next.Receive()) {
    EXPECT_EQ((*r.item)->DatabaseKey(), std::to_string(n));
    n++;
  }
  producer.join();
  EXPECT_EQ(n, 25);
  EXPECT_EQ(it->Err(), boom);
}

TEST(Iterator, CancelStopsBlockedProducer) {
  auto it = New();
  std::thread producer([&] {
    for (int i = 0;; i++) {
      RecordPtr r = rec(i);
      auto s = cc::Select({cc::SendCase(it->Next, std::move(r)), cc::SignalCase(it->Done)});
      if (s.index == 1) break;
    }
    it->Finish(Error{});
  });
  // Let the producer fill the queue and wait on it.
  while (it->Next.Len() < 10) std::this_thread::yield();
  it->Cancel();
  it->Cancel();  // twice changes nothing
  producer.join();
  int n = 0;
  while (auto r = it->Next.Receive()) n++;
  EXPECT_EQ(n, 10);
  EXPECT_TRUE(it->Err().IsNil());
  it->Cancel();  // after Finish changes nothing
}

}  // namespace
}  // namespace foundation::database::iterator
