#include "foundation/utils/heap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/utils/eventually_test.hpp"

namespace foundation::utils {
namespace {

using testing::eventually;

// Resident memory of the process in KiB.
long residentKiB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * 4 : -1;
}

// Memory a thread freed inside its arena, between blocks it keeps, stays
// resident until a trim; the trimmer's thread gives it back, and ends with
// the trimmer.
TEST(MallocTrimmerTest, GivesFreedMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#endif
  std::vector<void*> kept;
  // 64 MiB in blocks below the mmap threshold, every 32nd kept, so that
  // no free space is left at the top of the heap for free() to give back.
  std::thread t([&kept] {
    std::vector<void*> all;
    for (int i = 0; i < 32768; i++) {
      void* p = std::malloc(2048);
      static_cast<char*>(p)[0] = 1;
      for (int j = 0; j < 2048; j += 512) static_cast<char*>(p)[j] = 1;
      all.push_back(p);
    }
    for (size_t i = 0; i < all.size(); i++) {
      if (i % 32 == 31) {
        kept.push_back(all[i]);
      } else {
        std::free(all[i]);
      }
    }
  });
  t.join();
  const long freed = residentKiB();
  ASSERT_GT(freed, 48 * 1024) << "the freed blocks are still resident";

  {
    MallocTrimmer trimmer(std::chrono::milliseconds(20));
    ASSERT_TRUE(trimmer.Running());
    EXPECT_TRUE(eventually([&] { return residentKiB() < freed - 32 * 1024; }))
        << residentKiB() << " KiB resident, " << freed << " before";
    EXPECT_TRUE(eventually([&] { return trimmer.Trims() > 0; }));
  }
  for (void* p : kept) std::free(p);
}

}  // namespace
}  // namespace foundation::utils
