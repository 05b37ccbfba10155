/*
 * Checks the defaults of InjectBase, the registry's handling of known, duplicate and unknown
 * types, and the texts of the sentinel errors. The registry test runs in order: register a type,
 * try to replace it, then start a database and see which factory answered. The registry is shared
 * by the whole process, so its entries outlive the test that adds them.
 */
#include "foundation/database/storage/storage.hpp"

#include <gtest/gtest.h>

namespace foundation::database::storage {
namespace {

// Overrides nothing, so the answers checked below come from InjectBase itself.
class Bare final : public InjectBase {};

TEST(Storage, InjectBaseDefaults) {
  Bare b;
  EXPECT_TRUE(b.ReadOnly());
  EXPECT_TRUE(b.Injected());
  EXPECT_EQ(b.Get("a").error(), ErrNotImplemented());
  auto r = record::NewWrapper("x:a", nullptr, record::dsd::JSON, "{}");
  EXPECT_EQ(b.Put(r).error(), ErrNotImplemented());
  EXPECT_EQ(b.Delete("a"), ErrNotImplemented());
  // Query takes a non-const reference, so the query has to be a named variable.
  auto q = query::New("x:");
  EXPECT_EQ(b.Query(q, true, true).error(), ErrNotImplemented());
  EXPECT_EQ(b.Get("a").error().Message(), "not implemented");
  EXPECT_TRUE(b.MaintainRecordStates(Context::Background(), {}, true).IsNil());
  EXPECT_TRUE(b.Shutdown().IsNil());
}

TEST(Storage, Registry) {
  // These record what the factory receives, to show that name and location arrive unswapped.
  int calls = 0;
  std::string gotName, gotLoc;
  Factory f = [&](const std::string& name, const std::string& loc) -> Result<InterfacePtr> {
    calls++;
    gotName = name;
    gotLoc = loc;
    return std::make_shared<Bare>();
  };
  ASSERT_TRUE(Register("storage-test-type", f).IsNil());
  // Fails when called, so a successful start below also proves it was not stored.
  Factory other = [](const std::string&, const std::string&) -> Result<InterfacePtr> {
    return errors::Unexpected(errors::New("second factory"));
  };
  EXPECT_EQ(Register("storage-test-type", other).Message(), "factory for this type already exists");

  auto s = StartDatabase("db1", "storage-test-type", "/tmp/loc");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(calls, 1);  // the first factory stayed
  EXPECT_EQ(gotName, "db1");
  EXPECT_EQ(gotLoc, "/tmp/loc");

  // Only the type differs from the successful start, so the error comes from the lookup.
  auto missing = StartDatabase("db1", "never-registered", "/tmp/loc");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "storage type never-registered not registered");
}

TEST(Storage, SentinelTexts) {
  EXPECT_EQ(ErrNotFound().Message(), "storage entry not found");
  EXPECT_EQ(ErrNotImplemented().Message(), "not implemented");
}

}  // namespace
}  // namespace foundation::database::storage
