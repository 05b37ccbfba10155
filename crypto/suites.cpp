/*
 * Holds the process-wide table of suites, indexed by ID and also listed in registration order.
 * Whichever entry point is called first builds the table and fills in the built-in suites before
 * doing its own work, so a later registration cannot take over one of their IDs. GetSuite and
 * Suites hand out pointers into the table, which stay valid because entries are neither removed
 * nor moved.
 */
#include "crypto/suites.hpp"

#include <map>
#include <memory>

namespace crypto {

namespace {

struct registry {
  // Owns the suites; each sits in its own heap object, so the pointers in list survive later
  // insertions.
  std::map<std::string, std::unique_ptr<Suite>, std::less<>> map;
  std::vector<const Suite*> list;

  void add(Suite s) {
    if (map.contains(s.ID)) return;
    auto owned = std::make_unique<Suite>(std::move(s));
    list.push_back(owned.get());
    // The key is a copy, so the suite keeps its own ID when this string is moved into the map.
    std::string id = owned->ID;
    map.emplace(std::move(id), std::move(owned));
  }
};

Requirements reqs(std::initializer_list<SecurityAttribute> attrs) {
  Requirements r;
  for (SecurityAttribute a : attrs) r.Add(a);
  return r;
}

registry& suites() {
  static auto* r = [] {
    // Never deleted, so suite pointers still hold during static destruction.
    auto* reg = new registry;
    const auto cirs =
        reqs({Confidentiality, Integrity, RecipientAuthentication, SenderAuthentication});
    const auto cir = reqs({Confidentiality, Integrity, RecipientAuthentication});
    const auto s = reqs({SenderAuthentication});
    auto suite = [](std::string_view id, std::vector<std::string> tools, Requirements provides) {
      return Suite{std::string(id), std::move(tools), std::move(provides), 128,
                   SuiteStatusRecommended};
    };
    reg->add(suite(SuiteKeyV1, {"HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"}, cirs));
    reg->add(suite(SuitePasswordV1, {"SCRYPT-20", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"}, cirs));
    reg->add(
        suite(SuiteRcptOnlyV1, {"ECDH-X25519", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"}, cir));
    reg->add(suite(SuiteSignV1, {"Ed25519(BLAKE2b-256)"}, s));
    reg->add(suite(
        SuiteCompleteV1,
        {"ECDH-X25519", "Ed25519(BLAKE2b-256)", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"}, cirs));
    reg->add(suite(SuiteWireV1, {"ECDH-X25519", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"}, cir));
    return reg;
  }();
  return *r;
}

}  // namespace

const Suite* GetSuite(std::string_view id) {
  const registry& r = suites();
  auto it = r.map.find(id);
  return it == r.map.end() ? nullptr : it->second.get();
}

const std::vector<const Suite*>& Suites() { return suites().list; }

void registerSuite(Suite suite) { suites().add(std::move(suite)); }

}  // namespace crypto
