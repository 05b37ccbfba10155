/*
 * Checks that libpsl is mapped only after a call needs it, then tries the forwarded functions on
 * the built-in list and on a small list written to a temporary file. The record of the starting
 * state is taken during static initialization, before any test can load the library.
 */
#include "foundation/lazypsl/lazypsl.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <libpsl.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace foundation::lazypsl {
namespace {

bool MappedInProcess(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// Taken before any test runs.
const bool kMappedAtStart = MappedInProcess("libpsl.so");

TEST(LazyPslTest, LoadsOnFirstUseAndForwardsCalls) {
  EXPECT_FALSE(kMappedAtStart);
  psl_free(nullptr);

  const psl_ctx_t* builtin = psl_builtin();
  ASSERT_NE(builtin, nullptr);
  EXPECT_TRUE(Loaded());
  EXPECT_TRUE(MappedInProcess("libpsl.so"));
  const char* suffix = psl_unregistrable_domain(builtin, "www.example.co.uk");
  ASSERT_NE(suffix, nullptr);
  EXPECT_STREQ(suffix, "co.uk");
  // "co.uk" is itself a suffix, while "example.co.uk" is a name registered under it.
  EXPECT_NE(psl_is_public_suffix2(builtin, "co.uk", PSL_TYPE_ICANN), 0);
  EXPECT_EQ(psl_is_public_suffix2(builtin, "example.co.uk", PSL_TYPE_ICANN), 0);

  char path[] = "/tmp/lazypslXXXXXX";
  std::FILE* f = ::fdopen(::mkstemp(path), "w");
  ASSERT_NE(f, nullptr);
  // The markers place the single rule "test" in the ICANN section, so the suffix of "a.b.test" is
  // "test".
  std::fputs("// ===BEGIN ICANN DOMAINS===\ntest\n// ===END ICANN DOMAINS===\n", f);
  std::fclose(f);
  psl_ctx_t* own = psl_load_file(path);
  ASSERT_NE(own, nullptr);
  EXPECT_STREQ(psl_unregistrable_domain(own, "a.b.test"), "test");
  psl_free(own);
  ::remove(path);

  // The result depends on the lists available on the machine, so null is accepted as well.
  psl_ctx_t* latest = psl_latest(nullptr);
  if (latest != nullptr) psl_free(latest);
}

}  // namespace
}  // namespace foundation::lazypsl
