// Test support: an in-memory "cache" database and a signing identity.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "crypto/envelope.hpp"
#include "crypto/tools/tools.hpp"
#include "crypto/lhash/lhash.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/storage.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/utils/dirs.hpp"
#include "privnet/hub/hub.hpp"

namespace privnet::hub::testutil {

namespace database = foundation::database;
namespace errors = foundation::errors;

// Keeps records in their stored form, so reads go through unwrapping.
class MemStorage : public database::storage::InjectBase {
 public:
  bool ReadOnly() override { return false; }
  Result<database::RecordPtr> Get(std::string_view key) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = m_.find(std::string(key));
    if (it == m_.end()) {
      // Wrapped, so callers have to recognise a missing record with errors::Is and not by its
      // message.
      return errors::Unexpected(errors::Wrap(database::storage::ErrNotFound(), "mem"));
    }
    // A new wrapper is made from the stored bytes on each read, so a caller gets a record that
    // still has to be unwrapped, not the object passed to Put.
    auto w = database::record::NewRawWrapper("cache", key, it->second);
    if (!w) return errors::Unexpected(w.error());
    return database::RecordPtr(*w);
  }
  Result<database::RecordPtr> Put(const database::RecordPtr& r) override {
    // Marshalled before the lock is taken; if that fails, the map keeps what it had.
    auto b = r->MarshalRecord();
    if (!b) return errors::Unexpected(b.error());
    std::lock_guard<std::mutex> g(mu_);
    // A record marked as deleted is removed here, so a later Get reports it as not found.
    if (r->GetMeta() && r->GetMeta()->IsDeleted()) {
      m_.erase(r->DatabaseKey());
    } else {
      m_[r->DatabaseKey()] = std::move(*b);
    }
    return r;
  }
  // Deleting a key that is not there also succeeds.
  Error Delete(std::string_view key) override {
    std::lock_guard<std::mutex> g(mu_);
    m_.erase(std::string(key));
    return Error{};
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(mu_);
    return m_.size();
  }
  bool Has(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    return m_.count(key) > 0;
  }

 private:
  // Guards m_ in the methods that touch it, since tests may save from several threads.
  std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> m_;
};

// A fresh database system with "cache" in memory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::InitComponent();
    // Clears what an earlier test may have left, and so must come before Initialize.
    database::ResetForTesting();
    std::string tmpl = (std::filesystem::temp_directory_path() / "hub-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place and returns a pointer into tmpl. Assigning it to
    // dir_ copies the path before tmpl goes away.
    dir_ = mkdtemp(tmpl.data());
    root_ = foundation::utils::NewDirStructure(dir_, 0755);
    ASSERT_FALSE(database::Initialize(root_.get()));
    auto db = std::make_shared<database::Database>();
    db->Name = "cache";
    db->Description = "test cache";
    db->StorageType = database::kStorageTypeInjected;
    ASSERT_TRUE(database::Register(db).has_value());
    // The database is registered as injected first and given its storage second. Keeping mem_ lets
    // a test look at the stored records directly.
    mem_ = std::make_shared<MemStorage>();
    ASSERT_TRUE(database::InjectDatabase("cache", mem_).has_value());
  }
  void TearDown() override {
    // The lookup and the clock are process-wide hooks, so they are removed here or they would
    // reach the next test. The database is reset before its directory is deleted.
    SetNavigatorLookup(nullptr);
    SetNowForTesting(nullptr);
    database::ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<foundation::utils::DirStructure> root_;
  std::shared_ptr<MemStorage> mem_;
};

// The hub ID of a public key.
inline std::string MakeHubID(std::string_view scheme, const std::vector<uint8_t>& key) {
  // For "Ed25519" and a 32-byte key the hashed data is the byte 7, the 7 letters, the byte 32 and
  // the key, 41 bytes in total. The length prefixes fix where the scheme ends and the key begins.
  std::vector<uint8_t> d;
  uint8_t buf[foundation::formats::varint::kMaxLen64];
  size_t n = foundation::formats::varint::PutUvarint(buf, scheme.size());
  d.insert(d.end(), buf, buf + n);
  d.insert(d.end(), scheme.begin(), scheme.end());
  n = foundation::formats::varint::PutUvarint(buf, key.size());
  d.insert(d.end(), buf, buf + n);
  d.insert(d.end(), key.begin(), key.end());
  return crypto::lhash::LabeledHash::Digest(crypto::lhash::BLAKE2b_256, d).Base58();
}

// A hub's signing identity.
struct Identity {
  std::shared_ptr<crypto::Signet> signet;
  // The key in the stored form that the hub ID is hashed over.
  std::vector<uint8_t> publicKey;
  std::string id;
};

// Makes a new random key pair. The ID depends on the public key, so the order is fixed: generate,
// store, derive the public half, hash it, then name the signet.
inline Identity NewIdentity() {
  Identity id;
  auto tool = crypto::tools::Get("Ed25519");
  EXPECT_TRUE(tool.has_value());
  id.signet = crypto::NewSignetBase(*tool);
  EXPECT_FALSE(id.signet->GenerateKey());
  EXPECT_FALSE(id.signet->StoreKey());
  auto pub = id.signet->AsRecipient();
  EXPECT_TRUE(pub.has_value());
  // Key is read on the next line, so the public signet's key has to be put into its stored form
  // first.
  EXPECT_FALSE((*pub)->StoreKey());
  id.publicKey = (*pub)->Key;
  id.id = MakeHubID("Ed25519", id.publicKey);
  // The signature takes over this ID, and receivers use it to find the hub.
  id.signet->ID = id.id;
  return id;
}

// Makes a fresh envelope with one sender and no recipients, so the message is signed but not
// encrypted. The signet is shared with the identity, not copied.
inline crypto::Envelope SigningEnvelope(const Identity& id) {
  crypto::Envelope e;
  e.Version = 1;
  e.SuiteID = "sign_v1";
  e.Senders.push_back(id.signet);
  return e;
}

}  // namespace privnet::hub::testutil
