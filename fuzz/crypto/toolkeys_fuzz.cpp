// LoadKey of every tool on arbitrary stored bytes, with and without the
// public flag. A key that loads must store again, and the stored form must
// load and store to the same bytes; a failed load leaves no keys behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/tools/all/all.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace tools = crypto::tools;
using tools::testing::Instance;
using tools::testing::TestSignet;

namespace {

[[noreturn]] void fail(const char* tool, const char* what) {
  std::fprintf(stderr, "%s: %s\n", tool, what);
  std::abort();
}

const std::vector<Instance>& instances() {
  static auto* all = [] {
    tools::all::InitComponent();
    auto* v = new std::vector<Instance>;
    for (const tools::Tool* t : tools::AsList()) {
      v->push_back(tools::testing::NewInstance(t->Info->Name));
    }
    return v;
  }();
  return *all;
}

void check(const Instance& in, const tools::Bytes& data, bool isPublic) {
  const char* name = in->Info().Name.c_str();
  TestSignet s(data, isPublic);
  if (in->LoadKey(s)) {
    if (s.publicKey || s.privateKey) fail(name, "failed load left keys");
    return;
  }
  if (!s.publicKey) fail(name, "load gave no public key");
  if (isPublic && s.privateKey) fail(name, "public load gave a private key");

  TestSignet first;
  first.publicKey = s.publicKey;
  first.privateKey = s.privateKey;
  if (in->StoreKey(first)) fail(name, "loaded key does not store");
  if (first.isPublic != (s.privateKey == nullptr)) fail(name, "wrong public flag");

  TestSignet back(first.key, first.isPublic);
  if (in->LoadKey(back)) fail(name, "stored key does not load");
  TestSignet second;
  second.publicKey = back.publicKey;
  second.privateKey = back.privateKey;
  if (in->StoreKey(second) || second.key != first.key) fail(name, "stored form changes");

  if (in->BurnKey(s)) fail(name, "burn failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tools::Bytes bytes(data, data + size);
  for (const Instance& in : instances()) {
    check(in, bytes, false);
    check(in, bytes, true);
  }
  return 0;
}
