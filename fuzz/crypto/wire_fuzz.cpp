// Open of arbitrary wire letters on a fresh answering end of a "w1" wire
// session whose long-term key is fixed. The first byte n makes the end seal
// its answer (with fixed random bytes, so that runs repeat) after its n-th
// opened letter; the rest is a stream of wire letters, opened in order
// until one does not read. Nothing may crash or leak, whatever the letters
// hold.
#include <cstdint>
#include <memory>

#include "crypto/session.hpp"
#include "crypto/testing/testing.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace container = foundation::container;
namespace testing_ = crypto::testing;

namespace {

constexpr int kMaxLetters = 64;

// The answering end's key pair: stored X25519 key, public then private.
testing_::MapStore& store() {
  static auto* s = [] {
    crypto::InitComponent();
    auto* st = new testing_::MapStore;
    auto k = testing_::Ref("srv", "ECDH-X25519");
    k->Key = crypto::tools::testing::FromHex(
        "01"
        "79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a"
        "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
    st->Add(k);
    return st;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_::MapStore& st = store();
  if (size == 0) return 0;
  const int answerAfter = data[0];
  auto c =
      container::Container::New({container::Slice::Copy(crypto::ByteView(data + 1, size - 1))});
  std::unique_ptr<crypto::Session> session;
  int opened = 0;
  for (int i = 0; i < kMaxLetters; ++i) {
    auto l = crypto::LetterFromWire(c);
    if (!l) break;
    if (!session) {
      auto s = l->WireCorrespondence(&st);
      if (!s) continue;
      session = std::move(*s);
    }
    if (!session->Open(*l)) continue;
    if (++opened == answerAfter) {
      crypto::tools::testing::CountingRandom random(7);
      testing_::ScopedRandom scoped(&random);
      (void)session->Close(crypto::Bytes{'o', 'k'});
    }
  }
  return 0;
}
