// Shared fixtures of the database tests.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::database::testutil {

// Describe() ties each stored field name to its member, so a field added to Item must be listed
// there too.
struct Item final : record::Typed<Item> {
  std::string Name;
  int64_t N = 0;
  static auto Describe() {
    using structs::Field;
    return structs::Struct<Item>("db.Item", Field("Name", &Item::Name), Field("N", &Item::N));
  }
};

inline std::shared_ptr<Item> item(const std::string& key, int64_t n = 0) {
  auto it = std::make_shared<Item>();
  (void)it->SetKey(key);
  it->N = n;
  it->UpdateMeta();
  return it;
}

// An injected storage in memory.
class MemStorage : public storage::InjectBase {
 public:
  // Plain fields without a lock: set readOnly and shutdownErr before other threads use the
  // storage. The shutdowns counter is atomic and may be read at any time.
  bool readOnly = false;
  Error shutdownErr;
  std::atomic<int> shutdowns{0};

  bool ReadOnly() override { return readOnly; }
  Result<RecordPtr> Get(std::string_view key) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = m_.find(std::string(key));
    // Wrapping keeps the sentinel in the cause chain, so errors::Is() still matches ErrNotFound()
    // although the text starts with "mem: ".
    if (it == m_.end()) return errors::Unexpected(errors::Wrap(storage::ErrNotFound(), "mem"));
    return it->second;
  }
  Result<RecordPtr> Put(const RecordPtr& r) override {
    std::lock_guard<std::mutex> g(mu_);
    // Keeps the pointer it was given and replaces an earlier entry under the same key.
    m_[r->DatabaseKey()] = r;
    return r;
  }
  Error Delete(std::string_view key) override {
    std::lock_guard<std::mutex> g(mu_);
    // Erasing a key that is not there removes nothing and still counts as success.
    m_.erase(std::string(key));
    return Error{};
  }
  Error Shutdown() override {
    shutdowns++;
    return shutdownErr;
  }

 private:
  std::mutex mu_;
  std::map<std::string, RecordPtr> m_;
};

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    storage::bbolt::InitComponent();
    auto o = storage::bbolt::Options{};
    o.OpenTimeout = std::chrono::milliseconds(50);
    o.QueryTimeout = std::chrono::milliseconds(100);
    storage::bbolt::SetDefaultOptions(o);
    // mkdtemp overwrites the six X in place, so it needs a writable buffer and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "db-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    root_ = utils::NewDirStructure(dir_, 0755);
  }
  void TearDown() override {
    // The reset runs here as well as in SetUp, so registrations do not leak into the next test.
    ResetForTesting();
    storage::bbolt::SetDefaultOptions(storage::bbolt::Options{});
    record::SetNowForTesting(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // A failed ASSERT returns from init() alone; the calling test runs on unless it checks for a
  // fatal failure.
  void init() { ASSERT_TRUE(Initialize(root_.get()).IsNil()); }
  std::shared_ptr<Database> reg(const std::string& name, const std::string& type,
                                bool shadow = false) {
    auto db = std::make_shared<Database>();
    db->Name = name;
    db->Description = "test " + name;
    db->StorageType = type;
    db->ShadowDelete = shadow;
    auto res = Register(db);
    // The message after << is evaluated when the check fails, which is when res holds an error to
    // read. The database is returned in either case.
    EXPECT_TRUE(res.has_value()) << res.error().Message();
    return db;
  }
  ControllerPtr controller(const std::string& name) {
    auto c = getController(name);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    // Gives nullptr after a failed lookup, so the test goes on with a null controller.
    return c.value_or(nullptr);
  }
  static Error put(const ControllerPtr& c, const RecordPtr& r) {
    r->Lock();
    // Put runs with the record locked, and the result is kept in a local so that the lock is
    // released before returning.
    Error err = c->Put(r);
    r->Unlock();
    return err;
  }

  std::string dir_;
  std::unique_ptr<utils::DirStructure> root_;
};

}  // namespace foundation::database::testutil
