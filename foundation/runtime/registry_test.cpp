/*
 * Exercises the registry mostly through a real database controller, so that routing, permission
 * checks and error texts are seen as a database user would see them. The fixture sets up a
 * database of the injected type but leaves the registry uninjected; a test adds its providers and
 * then calls inject to get the controller. Small fake providers return fixed records or a fixed
 * error and note which keys they were asked for, which shows not only what a caller receives but
 * also which provider was reached. Query results are collected by drain, which reads the iterator
 * to its end before taking the error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/runtime/runtime.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::runtime {
namespace {

namespace db = foundation::database;
namespace record = db::record;
using namespace std::chrono_literals;

struct Value final : record::Typed<Value> {
  std::string Text;
  static auto Describe() {
    return structs::Struct<Value>("runtime.testValue", structs::Field("Text", &Value::Text));
  }
};

// Keys are given without the database name, which is added here. UpdateMeta matters as well: a
// record without metadata is not delivered by a query.
std::shared_ptr<Value> makeValue(std::string_view key, std::string text) {
  auto v = std::make_shared<Value>();
  (void)v->SetKey(fmt::format("runtime:{}", key));
  v->Text = std::move(text);
  v->UpdateMeta();
  return v;
}

// A provider serving fixed records and noting the keys it was asked for.
class Fixed final : public ValueProvider {
 public:
  explicit Fixed(RecordList recs, Error err = {}) : recs_(std::move(recs)), err_(std::move(err)) {}
  Result<RecordList> Get(std::string_view keyOrPrefix) override {
    {
      // Queries call providers from other threads while the test may read the notes, so both lists
      // are guarded. The key is noted before the error is considered, so a failing provider also
      // counts as asked.
      std::lock_guard l(mu_);
      asked_.emplace_back(keyOrPrefix);
    }
    if (err_) return errors::Unexpected(err_);
    return recs_;
  }
  // Accepts any record, so an error from a write to this provider's key must come from somewhere
  // else.
  Result<RecordPtr> Set(const RecordPtr& r) override {
    std::lock_guard l(mu_);
    set_.push_back(r->DatabaseKey());
    return r;
  }
  std::vector<std::string> Asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }
  std::vector<std::string> SetKeys() const {
    std::lock_guard l(mu_);
    return set_;
  }

 private:
  RecordList recs_;
  Error err_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_, set_;
};

class RuntimeRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/runtimetest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db::ResetForTesting();
    root_ = utils::NewDirStructure(dir_, 0755);
    ASSERT_FALSE(db::Initialize(root_.get()));
    auto d = std::make_shared<db::Database>();
    d->Name = "runtime";
    d->Description = "Runtime database";
    d->StorageType = db::kStorageTypeInjected;
    // Injection requires a registered database of the injected type, so this has to precede any
    // call of inject.
    ASSERT_TRUE(db::Register(d));
    reg_ = Registry::New();
  }
  // The database system is reset before the directory it was initialized with is removed.
  void TearDown() override {
    db::ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

  // Returns null after a failed lookup, so callers assert the result before using it.
  db::ControllerPtr inject() {
    EXPECT_FALSE(reg_->InjectAsDatabase("runtime"));
    auto c = db::getController("runtime");
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }

  // Hands back the provider so that a test can later check what it was asked for. The push
  // function is dropped; tests that push call Register themselves.
  std::shared_ptr<Fixed> add(std::string_view key, RecordList recs, Error err = {}) {
    auto p = std::make_shared<Fixed>(std::move(recs), std::move(err));
    auto push = reg_->Register(key, p);
    EXPECT_TRUE(push) << key;
    return p;
  }

  // Drains a query; the keys in arrival order and the final error.
  static std::pair<std::vector<std::string>, Error> drain(const IteratorPtr& it) {
    // The error is read only after Receive has nothing more to give, when the iterator has been
    // finished and its result is final.
    std::vector<std::string> keys;
    while (auto r = it->Next.Receive()) keys.push_back((*r.item)->DatabaseKey());
    return {keys, it->Err()};
  }

  std::string dir_;
  std::unique_ptr<utils::DirStructure> root_;
  RegistryPtr reg_;
};

TEST_F(RuntimeRegistry, RegistrationConflictsBothWays) {
  // The pairs try both orders, since a prefix must neither be placed over an existing key nor a
  // key below an existing prefix. "system/status" and "system/statusX" may coexist in either order
  // because neither ends in a slash.
  struct Case {
    std::string first, second;
    std::string err;  // empty: both succeed
  } cases[] = {
      {"system/", "system/status", "runtime key or prefix already used: found provider on system/"},
      {"system/status", "system/",
       "runtime key or prefix already used: found provider on system/status"},
      {"system/status", "system/status",
       "runtime key or prefix already used: found provider on system/status"},
      {"system/", "system/", "runtime key or prefix already used: found provider on system/"},
      {"system/", "sys/", ""},
      {"system/status", "system/statusX", ""},
      {"system/statusX", "system/status", ""},
      {"a/b/", "a/", "runtime key or prefix already used: found provider on a/b/"},
  };
  for (const auto& c : cases) {
    // A registry per case keeps earlier pairs from causing conflicts in later ones.
    auto reg = Registry::New();
    ASSERT_TRUE(reg->Register(c.first, std::make_shared<Fixed>(RecordList{})));
    auto got = reg->Register(c.second, std::make_shared<Fixed>(RecordList{}));
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.first << " then " << c.second;
      continue;
    }
    ASSERT_FALSE(got) << c.first << " then " << c.second;
    EXPECT_EQ(got.error().Message(), c.err);
    // The longer message must not hide the sentinel, as callers tell the kind of error by
    // errors::Is and not by its text.
    EXPECT_TRUE(errors::Is(got.error(), ErrKeyTaken()));
  }
  auto reg = Registry::New();
  EXPECT_FALSE(reg->Register("x", nullptr));
}

TEST_F(RuntimeRegistry, RegistrationKeysInOrder) {
  // Registered out of order on purpose; the walk over the tree must return the keys sorted, with
  // "system/status" before the longer "system/status/more".
  for (const char* k : {"system/status", "subsystems/", "modules/", "system/status/more", "a"}) {
    add(k, {});
  }
  EXPECT_EQ(reg_->GetRegistrationKeys(),
            (std::vector<std::string>{"a", "modules/", "subsystems/", "system/status",
                                      "system/status/more"}));
}

TEST_F(RuntimeRegistry, GetRoutesByKey) {
  auto status = add("system/status", {makeValue("system/status", "ok")});
  auto subs = add("subsystems/", {makeValue("subsystems/a", "A"), makeValue("subsystems/b", "B")});
  add("writeonly/", {}, ErrWriteOnly());
  add("broken/", {}, errors::New("provider broke"));
  // A provider that always answers not found, as the one for module events does; its error must
  // reach the reader unchanged.
  ASSERT_TRUE(reg_->Register("modules/", std::make_shared<SimpleValueGetterFunc>(
                                             [](std::string_view) -> Result<RecordList> {
                                               return errors::Unexpected(db::ErrNotFound());
                                             })));
  auto c = inject();
  ASSERT_TRUE(c);

  struct Case {
    std::string key;
    std::string text;  // expected record text, or the error text
    bool ok;
  } cases[] = {
      {"system/status", "ok", true},
      {"subsystems/b", "B", true},
      {"subsystems/c", "database entry not found", false},
      {"system/status/more", "database entry not found", false},  // exact keys cover nothing else
      {"system/statu", "database entry not found", false},
      {"writeonly/x", "database entry not found", false},
      {"broken/x", "provider broke", false},
      {"modules/base/event/x", "database entry not found", false},
      {"other", "database entry not found", false},
  };
  for (const auto& tc : cases) {
    auto got = c->Get(tc.key);
    if (tc.ok) {
      ASSERT_TRUE(got) << tc.key << ": " << got.error().Message();
      EXPECT_EQ(std::dynamic_pointer_cast<Value>(*got)->Text, tc.text);
    } else {
      ASSERT_FALSE(got) << tc.key;
      EXPECT_EQ(got.error().Message(), tc.text) << tc.key;
    }
  }
  // A single entry proves that "system/status/more" and "system/statu" were turned away by the
  // registry without asking this provider.
  EXPECT_EQ(status->Asked(), (std::vector<std::string>{"system/status"}));
  // The request for "subsystems/c" does reach the provider, but neither returned record has that
  // key, so the result is still not found.
  EXPECT_EQ(subs->Asked(), (std::vector<std::string>{"subsystems/b", "subsystems/c"}));
}

TEST_F(RuntimeRegistry, PutGoesToTheProviderOfTheKey) {
  // Shared between the test and the lambda, which the registry keeps inside its provider.
  auto setter = std::make_shared<std::vector<std::string>>();
  ASSERT_TRUE(reg_->Register("control/", std::make_shared<SimpleValueSetterFunc>(
                                             [setter](const RecordPtr& r) -> Result<RecordPtr> {
                                               setter->push_back(r->DatabaseKey());
                                               return r;
                                             })));
  add("system/status", {makeValue("system/status", "ok")});
  auto c = inject();
  ASSERT_TRUE(c);

  auto put = [&](std::string_view key) {
    auto v = makeValue(key, "new");
    // The caller holds the record's lock during the write; Registry::Put reads the key without
    // taking the lock itself.
    v->Lock();
    Error err = c->Put(v);
    v->Unlock();
    return err;
  };
  EXPECT_FALSE(put("control/restart"));
  EXPECT_EQ(*setter, (std::vector<std::string>{"control/restart"}));
  EXPECT_EQ(put("nowhere").Message(), "runtime key not managed by any provider");

  // A read-only provider refuses; the setter's own provider cannot be read.
  auto ro = Registry::New();
  // A separate registry that is never injected, so Put is called on it directly and the provider's
  // own refusal is seen without the database in between.
  ASSERT_TRUE(ro->Register("ro", std::make_shared<SimpleValueGetterFunc>(
                                     [](std::string_view) { return Result<RecordList>{}; })));
  auto v = makeValue("ro", "x");
  v->Lock();
  auto res = ro->Put(v);
  v->Unlock();
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), ErrReadOnly()));
  EXPECT_EQ(c->Get("control/restart").error().Message(), "database entry not found");

  // Deleting a runtime record fails.
  auto d = makeValue("system/status", "gone");
  // Writing a record marked as deleted ends in the storage's Delete. The provider for this key
  // would have accepted a Set, so the error shows that it was not used.
  d->GetMeta()->Delete();
  d->Lock();
  Error err = c->Put(d);
  d->Unlock();
  EXPECT_EQ(err.Message(), "not implemented");
}

TEST_F(RuntimeRegistry, QueryRoutesByPrefix) {
  auto subs = add("subsystems/", {makeValue("subsystems/a", "A"), makeValue("subsystems/b", "B")});
  auto status = add("system/status", {makeValue("system/status", "ok")});
  auto load = add("system/load", {makeValue("system/load", "1")});
  auto mods = std::make_shared<SimpleValueGetterFunc>(
      [](std::string_view) -> Result<RecordList> { return errors::Unexpected(db::ErrNotFound()); });
  ASSERT_TRUE(reg_->Register("modules/", mods));
  add("control/", {}, ErrWriteOnly());
  auto c = inject();
  ASSERT_TRUE(c);

  {  // only the covering prefix provider, with the query's prefix
    auto q = db::query::New("runtime:subsystems/");
    auto it = c->Query(q, true, true);
    ASSERT_TRUE(it);
    auto [keys, err] = drain(*it);
    EXPECT_FALSE(err);
    EXPECT_EQ(keys, (std::vector<std::string>{"subsystems/a", "subsystems/b"}));
    // One entry means the provider was asked once, with the query's prefix and not once per
    // record.
    EXPECT_EQ(subs->Asked(), (std::vector<std::string>{"subsystems/"}));
  }
  {  // a longer prefix below the provider: filtered by key
    auto q = db::query::New("runtime:subsystems/b");
    auto [keys, err] = drain(*c->Query(q, true, true));
    EXPECT_FALSE(err);
    EXPECT_EQ(keys, (std::vector<std::string>{"subsystems/b"}));
    EXPECT_EQ(subs->Asked().back(), "subsystems/b");
  }
  {  // a prefix that covers exact keys asks each of them with its own key
    auto q = db::query::New("runtime:system/");
    auto [keys, err] = drain(*c->Query(q, true, true));
    EXPECT_FALSE(err);
    // Two providers feed the iterator concurrently, so their order of arrival is not fixed and the
    // keys are sorted before comparing.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"system/load", "system/status"}));
    EXPECT_EQ(status->Asked(), (std::vector<std::string>{"system/status"}));
    EXPECT_EQ(load->Asked(), (std::vector<std::string>{"system/load"}));
  }
  {  // the empty prefix asks everyone; the modules provider's not-found ends it
    auto q = db::query::New("runtime:");
    auto [keys, err] = drain(*c->Query(q, true, true));
    // One failing provider does not hold back the others: all four records arrive and the error
    // follows at the end. The write-only provider adds neither a record nor an error.
    EXPECT_EQ(err.Message(), "database entry not found");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"subsystems/a", "subsystems/b", "system/load",
                                              "system/status"}));
  }
  {  // conditions apply
    // The provider returns both of its records; the condition on the text removes the first one.
    auto q = db::query::New("runtime:subsystems/")
                 .Where(db::query::Where("Text", db::query::SameAs, "B"));
    auto [keys, err] = drain(*c->Query(q, true, true));
    EXPECT_FALSE(err);
    EXPECT_EQ(keys, (std::vector<std::string>{"subsystems/b"}));
  }
  {
    auto q = db::query::New("runtime:nothing/");
    auto it = c->Query(q, true, true);
    // With no provider at or below the prefix, the query fails at once instead of returning an
    // empty iterator.
    ASSERT_FALSE(it);
    EXPECT_EQ(it.error().Message(), "runtime key not managed by any provider: for key nothing/");
    EXPECT_TRUE(errors::Is(it.error(), ErrKeyUnmanaged()));
  }
  {
    auto q = db::query::New("runtime:subsystems/")
                 .Where(db::query::Where("Text", db::query::Exists + 1, "x"));
    auto it = c->Query(q, true, true);
    ASSERT_FALSE(it);
    EXPECT_EQ(it.error().Message(), "invalid query: no operator with ID 18");
  }
  {  // write-only providers count as no records
    auto q = db::query::New("runtime:control/");
    auto [keys, err] = drain(*c->Query(q, true, true));
    EXPECT_FALSE(err);
    EXPECT_TRUE(keys.empty());
  }
}

// Each record differs from the plain one in a single respect: a secret one needs internal access,
// a crown jewel needs local access, and the expired one and the one without metadata are never
// delivered.
TEST_F(RuntimeRegistry, QueryChecksValidityAndPermission) {
  auto secret = makeValue("v/secret", "s");
  secret->GetMeta()->MakeSecret();
  auto jewel = makeValue("v/jewel", "j");
  jewel->GetMeta()->MakeCrownJewel();
  auto expired = makeValue("v/expired", "e");
  // An expiry time of 1 lies far in the past, so the record counts as expired from the start.
  expired->GetMeta()->SetAbsoluteExpiry(1);
  auto noMeta = std::make_shared<Value>();
  (void)noMeta->SetKey("runtime:v/nometa");
  // The null entry at the end checks that feeding skips it instead of using it.
  add("v/", {makeValue("v/plain", "p"), secret, jewel, expired, noMeta, nullptr});
  auto c = inject();
  ASSERT_TRUE(c);

  struct Case {
    bool local, internal;
    std::vector<std::string> keys;
  } cases[] = {
      {false, false, {"v/plain"}},
      {true, false, {"v/plain", "v/jewel"}},
      {false, true, {"v/plain", "v/secret"}},
      {true, true, {"v/plain", "v/secret", "v/jewel"}},
  };
  for (const auto& tc : cases) {
    auto q = db::query::New("runtime:v/");
    auto [keys, err] = drain(*c->Query(q, tc.local, tc.internal));
    EXPECT_FALSE(err);
    // No sorting is needed here: a single provider's records are sent one after the other in the
    // order of its list.
    EXPECT_EQ(keys, tc.keys) << tc.local << tc.internal;
  }
}

// An exception in one provider must neither end the process nor suppress the records of another.
// The empty prefix makes both providers take part in the same query.
TEST_F(RuntimeRegistry, QueryTurnsProviderPanicIntoError) {
  ASSERT_TRUE(reg_->Register(
      "p/", std::make_shared<SimpleValueGetterFunc>([](std::string_view) -> Result<RecordList> {
        throw std::runtime_error("provider exploded");
      })));
  add("q/", {makeValue("q/a", "a")});
  auto c = inject();
  ASSERT_TRUE(c);
  auto q = db::query::New("runtime:");
  auto [keys, err] = drain(*c->Query(q, true, true));
  EXPECT_EQ(err.Message(), "provider exploded");
  EXPECT_EQ(keys, (std::vector<std::string>{"q/a"}));
}

TEST_F(RuntimeRegistry, CancelledQueryEndsItsThreads) {
  RecordList many;
  // Many more records than the single one read before the cancellation, so the feeder can still
  // have some left to send. Padding the numbers to three digits gives keys such as "m/007".
  for (int i = 0; i < 100; ++i) many.push_back(makeValue(fmt::format("m/{:03}", i), "x"));
  add("m/", many);
  auto c = inject();
  ASSERT_TRUE(c);
  auto q = db::query::New("runtime:m/");
  auto it = *c->Query(q, true, true);
  auto first = it->Next.Receive();
  ASSERT_TRUE(first.item);
  it->Cancel();
  // The loop ends only once the iterator has nothing more to give, so a query that failed to end
  // after the cancellation would hang the test here.
  while (it->Next.Receive()) {
  }
  // Cancelling is the reader's own choice and leaves no error, because a refused Send ends the
  // feeding normally.
  EXPECT_FALSE(it->Err());
}

TEST_F(RuntimeRegistry, PushReachesSubscribersOnlyAfterInjection) {
  ASSERT_TRUE(reg_->Register("v/", std::make_shared<Fixed>(RecordList{})));
  // This push function is kept from before the injection; the same one must work afterwards, since
  // it looks up the controller on each call.
  auto push = reg_->Register("w", std::make_shared<Fixed>(RecordList{}));
  ASSERT_TRUE(push);
  (*push)({makeValue("w", "before")});  // nobody to tell; no failure

  auto c = inject();
  ASSERT_TRUE(c);
  EXPECT_EQ(reg_->DatabaseName(), "runtime");
  // The second attempt is refused even though it uses the same name.
  EXPECT_EQ(reg_->InjectAsDatabase("runtime"), ErrInjected());

  // The empty key prefix covers the whole database, so the subscription is not tied to one
  // provider.
  auto q = std::make_shared<db::query::Query>(db::query::New("runtime:"));
  q->MustBeValid();
  auto sub = std::make_shared<db::Subscription>(q, true, true);
  c->addSubscription(sub);
  (*push)({makeValue("w", "one"), nullptr, makeValue("w", "two")});
  for (const char* want : {"one", "two"}) {
    // Does not wait, so this also requires that a push has placed its records in the feed, in
    // order, by the time it returns. The null between them must have been skipped.
    auto got = sub->Feed.TryReceive();
    ASSERT_TRUE(got.item) << want;
    EXPECT_EQ(std::dynamic_pointer_cast<Value>(*got.item)->Text, want);
  }
  EXPECT_FALSE(sub->Feed.TryReceive().item);
  (void)sub->Cancel();
}

// A failed injection must leave the name empty, because a stored name would make each later
// attempt fail as already injected.
TEST_F(RuntimeRegistry, InjectionNeedsARegisteredInjectedDatabase) {
  auto reg = Registry::New();
  EXPECT_EQ(reg->InjectAsDatabase("unknown").Message(), "database \"unknown\" not registered");
  EXPECT_EQ(reg->DatabaseName(), "");
}

}  // namespace
}  // namespace foundation::runtime
