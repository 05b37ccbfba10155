// Fuzz target: what a peer hub sends, and transport definitions.
//
// Every input is opened and applied as an announcement and as a status,
// once for a hub looked up in an in-memory "cache" database (trust on first
// use for unknown signers) and once for a known hub given by the caller; it
// is also read as a transport and as a bootstrap definition. Applying must
// never change a hub that a reader already holds; a bootstrap hub's
// transport must parse again.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "crypto/crypto.hpp"
#include "crypto/envelope.hpp"
#include "crypto/lhash/lhash.hpp"
#include "crypto/tools/tools.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/storage.hpp"
#include "foundation/utils/dirs.hpp"
#include "privnet/hub/hub.hpp"
#include "privnet/hub/msg.hpp"
#include "privnet/hub/transport.hpp"

namespace database = foundation::database;
namespace errors = foundation::errors;
namespace hub = privnet::hub;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Keeps each record as marshalled bytes under its database key. Get builds a new wrapper from
// those bytes on each call, so a record returned earlier is not the object a later read gives out.
// The mutex covers each access to the map.
class MemStorage : public database::storage::InjectBase {
 public:
  bool ReadOnly() override { return false; }
  foundation::Result<database::RecordPtr> Get(std::string_view key) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = m_.find(std::string(key));
    if (it == m_.end()) {
      // A missing key is an error wrapping ErrNotFound, not a null record with success.
      return errors::Unexpected(errors::Wrap(database::storage::ErrNotFound(), "mem"));
    }
    auto w = database::record::NewRawWrapper("cache", key, it->second);
    if (!w) return errors::Unexpected(w.error());
    return database::RecordPtr(*w);
  }
  foundation::Result<database::RecordPtr> Put(const database::RecordPtr& r) override {
    // Marshals before taking the lock, so a failure leaves the map untouched; a second Put under
    // the same key replaces the bytes.
    auto b = r->MarshalRecord();
    if (!b) return errors::Unexpected(b.error());
    std::lock_guard<std::mutex> g(mu_);
    m_[r->DatabaseKey()] = std::move(*b);
    return r;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> m_;
};

// Must run once, before any hub call: the database root is initialized first, then "cache" is
// registered as an injected type, and only then does it get its storage.
bool setUp() {
  crypto::InitComponent();
  // mkdtemp overwrites the six X in place, so the template has to be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "hub-fuzz-XXXXXX").string();
  static std::string dir = mkdtemp(tmpl.data());
  // Released from its owner and never deleted, so the pointer handed to Initialize stays valid
  // until the process ends.
  static auto* root = foundation::utils::NewDirStructure(dir, 0755).release();
  check(!database::Initialize(root));
  auto db = std::make_shared<database::Database>();
  db->Name = "cache";
  db->Description = "fuzz cache";
  db->StorageType = database::kStorageTypeInjected;
  check(database::Register(db).has_value());
  check(database::InjectDatabase("cache", std::make_shared<MemStorage>()).has_value());
  // Registered after the static dir was constructed, so it runs before that string is destroyed.
  std::atexit([] { std::filesystem::remove_all(dir); });
  return true;
}

// A hub with its own key and announcement, stored.
std::shared_ptr<hub::Hub> knownHub() {
  auto tool = crypto::tools::Get("Ed25519");
  check(tool.has_value());
  auto signet = crypto::NewSignetBase(*tool);
  check(!signet->GenerateKey() && !signet->StoreKey());
  auto pub = signet->AsRecipient();
  check(pub.has_value() && !(*pub)->StoreKey());
  // The bytes the hub's ID is hashed from: name length 7, "Ed25519", key length, key. A 32-byte
  // key gives 1 + 7 + 1 + 32 = 41 bytes. The ID must be set before it is copied into the
  // announcement and before the signet signs it.
  std::vector<uint8_t> d;
  d.push_back(7);
  d.insert(d.end(), {'E', 'd', '2', '5', '5', '1', '9'});
  d.push_back(static_cast<uint8_t>((*pub)->Key.size()));
  d.insert(d.end(), (*pub)->Key.begin(), (*pub)->Key.end());
  signet->ID = crypto::lhash::LabeledHash::Digest(crypto::lhash::BLAKE2b_256, d).Base58();
  hub::Announcement a;
  a.ID = signet->ID;
  a.Timestamp = 1;
  a.Name = "known";
  a.IPv4 = firewall::network::netutils::IP::V4(10, 0, 0, 7);
  a.Transports = {"tcp:17"};
  crypto::Envelope e;
  e.Version = 1;
  e.SuiteID = "sign_v1";
  e.Senders.push_back(signet);
  auto msg = hub::Export(a, e);
  check(msg.has_value());
  auto r = hub::ApplyAnnouncement(nullptr, *msg, "main", hub::ScopeTest, false);
  if (r.err) std::fprintf(stderr, "%s\n", r.err.Message().c_str());
  check(!r.err && r.hub);
  check(!r.hub->Save());
  return r.hub;
}

// Holds the announcement and status a reader would have, plus copies of some of their values,
// across both calls. Swapping in new objects passes; editing the held ones in place aborts. With a
// null hub nothing is held, so those checks are skipped.
void applyBoth(std::span<const uint8_t> data, const std::shared_ptr<hub::Hub>& given) {
  std::shared_ptr<const hub::Announcement> info;
  std::shared_ptr<const hub::Status> status;
  std::string name;
  int64_t ts = 0;
  size_t lanes = 0;
  if (given) {
    info = given->GetInfo();
    status = given->GetStatus();
    if (info) name = info->Name, ts = info->Timestamp;
    if (status) lanes = status->Lanes.size();
  }
  auto a = hub::ApplyAnnouncement(given, data, "main", hub::ScopePublic, false);
  auto s = hub::ApplyStatus(given, data, "main", hub::ScopePublic, false);
  // Only a result without an error has to carry an announcement; refused input is fine.
  if (a.hub && !a.err) check(a.hub->GetInfo() != nullptr);
  if (info) check(info->Name == name && info->Timestamp == ts);
  if (status) check(status->Lanes.size() == lanes);
  (void)s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setUp();
  (void)ready;
  std::span<const uint8_t> in(data, size);

  applyBoth(in, nullptr);
  // Created on the first input, after the lookup pass, and kept for later ones, so whatever an
  // input changes in it is still there for the next.
  static std::shared_ptr<hub::Hub> known = knownHub();
  applyBoth(in, known);

  // Copied with its explicit size, so zero bytes inside the input reach the parsers.
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto t = hub::ParseTransport(text)) {
    check(t->Port != 0 && !t->Protocol.empty());
    (void)t->String();
  }
  if (auto b = hub::ParseBootstrapHub(text, "main")) {
    auto info = (*b)->GetInfo();
    check(info && info->Transports.size() == 1);
    check(hub::ParseTransport(info->Transports[0]).has_value());
  }
  return 0;
}
