/*
 * Builds identities with fresh keys and swaps process-wide settings, clock, navigator lookup and
 * random source for controlled ones. The Scoped types install a replacement in the constructor and
 * set null in the destructor, without remembering an earlier replacement, so two of one type must
 * not overlap. CurrentRole and SetRole instead save and restore by value.
 */
#include "privnet/cabin/testing/nodectl.hpp"

#include "crypto/lhash/lhash.hpp"
#include "crypto/tools/tools.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "privnet/cabin/verification.hpp"
#include "privnet/conf/conf.hpp"

namespace privnet::cabin::nodectl {

namespace errors = foundation::errors;
namespace varint = foundation::formats::varint;

// Hashes scheme and key, each behind its length, so that different splits can't collide: "ab" with
// key "c" gives 2 a b 1 c, while "a" with key "bc" gives 1 a 2 b c.
std::string MakeHubID(std::string_view scheme, std::span<const uint8_t> publicKey) {
  std::vector<uint8_t> d;
  uint8_t buf[varint::kMaxLen64];
  size_t n = varint::PutUvarint(buf, scheme.size());
  d.insert(d.end(), buf, buf + n);
  d.insert(d.end(), scheme.begin(), scheme.end());
  n = varint::PutUvarint(buf, publicKey.size());
  d.insert(d.end(), buf, buf + n);
  d.insert(d.end(), publicKey.begin(), publicKey.end());
  return crypto::lhash::LabeledHash::Digest(crypto::lhash::BLAKE2b_256, d).Base58();
}

foundation::Result<std::shared_ptr<Identity>> NewIdentity(const IdentityOptions& opts) {
  auto tool = crypto::tools::Get(opts.scheme);
  if (!tool) return errors::Unexpected(tool.error());
  auto signet = crypto::NewSignetBase(*tool);
  if (Error err = signet->GenerateKey()) return errors::Unexpected(err);
  if (Error err = signet->StoreKey()) return errors::Unexpected(err);
  auto pub = signet->AsRecipient();
  if (!pub) return errors::Unexpected(pub.error());
  if (Error err = (*pub)->StoreKey()) return errors::Unexpected(err);
  // Derived from the public key, so it can only be set once the key exists. Signet, recipient, hub
  // and identity all get this same string and have to agree.
  const std::string id = MakeHubID(signet->Scheme, (*pub)->Key);
  // Signatures name their signer by the signet's ID.
  signet->ID = id;
  (*pub)->ID = id;

  auto h = std::make_shared<hub::Hub>();
  h->ID = id;
  h->Map = opts.map;
  h->PublicKey = *pub;

  auto ident = std::make_shared<Identity>();
  ident->ID = id;
  ident->Map = opts.map;
  ident->Hub = std::move(h);
  ident->Signet = std::move(signet);
  if (!opts.recordKey.empty()) {
    if (Error err = ident->SetKey(opts.recordKey)) return errors::Unexpected(err);
  }
  return ident;
}

Role CurrentRole() {
  Role r;
  r.publicHub = conf::PublicHub();
  r.client = conf::Client();
  r.hubHasIPv4 = conf::HubHasIPv4();
  r.hubHasIPv6 = conf::HubHasIPv6();
  r.mainMapName = conf::MainMapName();
  r.mainMapScope = conf::MainMapScope();
  return r;
}

void SetRole(const Role& r) {
  conf::SetPublicHub(r.publicHub);
  conf::SetClient(r.client);
  conf::SetHubHasIPv4(r.hubHasIPv4);
  conf::SetHubHasIPv6(r.hubHasIPv6);
  conf::SetMainMapName(r.mainMapName);
  conf::SetMainMapScope(r.mainMapScope);
}

namespace {

// One value for the process, because the installed clockNow is a plain function that carries no
// state of its own.
std::atomic<int64_t> clockNanos{0};

hub::Clock::time_point clockNow() {
  return hub::Clock::time_point(std::chrono::duration_cast<hub::Clock::duration>(
      std::chrono::nanoseconds(clockNanos.load())));
}

int64_t nanosOf(hub::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ScopedClock::ScopedClock(hub::Clock::time_point start) {
  // Stored before the hook is installed, so the first reader already gets the start time.
  clockNanos.store(nanosOf(start));
  hub::SetNowForTesting(&clockNow);
}

ScopedClock::~ScopedClock() { hub::SetNowForTesting(nullptr); }

hub::Clock::time_point ScopedClock::Now() const { return clockNow(); }

void ScopedClock::Set(hub::Clock::time_point t) { clockNanos.store(nanosOf(t)); }

// A negative d moves the clock back.
void ScopedClock::Step(std::chrono::nanoseconds d) { clockNanos.fetch_add(d.count()); }

ScopedNavigatorLookup::ScopedNavigatorLookup(hub::NavigatorLookup fn) {
  hub::SetNavigatorLookup(std::move(fn));
}

ScopedNavigatorLookup::~ScopedNavigatorLookup() { hub::SetNavigatorLookup(nullptr); }

ScopedRandom::ScopedRandom(Func fn) {
  if (!fn) {
    // Held by shared_ptr because std::function needs a copyable callable and an atomic can't be
    // copied; copies continue one sequence.
    auto counter = std::make_shared<std::atomic<uint64_t>>(1);
    fn = [counter](size_t n) -> foundation::Result<std::vector<uint8_t>> {
      uint64_t c = counter->fetch_add(1);
      std::vector<uint8_t> b(n);
      // Writes c low byte first and repeats it every 8 bytes: the first call with n = 10 gives 1,
      // seven zeros, 1, 0. Short requests can recur, as with n = 1 both c = 1 and c = 257 give 1.
      for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(c >> (8 * (i % 8)));
      return b;
    };
  }
  SetRandomSourceForTesting(std::move(fn));
}

ScopedRandom::~ScopedRandom() { SetRandomSourceForTesting(nullptr); }

}  // namespace privnet::cabin::nodectl
