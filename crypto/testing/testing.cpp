/*
 * Builds signets for tests and adds suites and tools to the process-wide registries. NewKeyPair
 * runs a real tool to make and store a key pair, while Key and Ref fill in signet fields by hand.
 * Once a signet is in a MapStore, GetSignet returns it as it is or derives a public-only copy.
 * Registrations are not undone here, so what one test adds is visible to later tests in the same
 * process.
 */
#include "crypto/testing/testing.hpp"

#include <algorithm>

namespace crypto::testing {

namespace errors = foundation::errors;

Result<std::shared_ptr<Signet>> MapStore::GetSignet(std::string_view id, bool recipient) {
  ++lookups;
  auto it = signets.find(id);
  if (it == signets.end()) return errors::Unexpected(ErrSignetNotFound());
  const auto& s = it->second;
  // These two schemes have no public half to split off, so even a recipient lookup gets the stored
  // signet itself.
  if (!recipient || s->Scheme == "key" || s->Scheme == "pw") return s;
  auto pub = s->AsRecipient();
  if (!pub) return pub;
  // The key must be stored before the loaded keys are dropped, since its bytes are written from
  // them; the caller then has to load the key again.
  if (Error err = (*pub)->StoreKey()) return errors::Unexpected(err);
  (*pub)->SetLoadedKeys(nullptr, nullptr);
  return pub;
}

Result<size_t> FixedRandom::Read(std::span<uint8_t> buf) {
  // With five bytes in all, three reads of three bytes return 3, 2 and 0.
  const size_t n = std::min(buf.size(), b_.size() - pos_);
  std::copy_n(b_.begin() + static_cast<long>(pos_), n, buf.begin());
  pos_ += n;
  return n;
}

std::shared_ptr<Signet> NewKeyPair(std::string_view scheme, std::string id) {
  auto tool = tools::Get(scheme);
  if (!tool) return nullptr;
  auto s = NewSignetBase(*tool);
  s->ID = std::move(id);
  if (s->GenerateKey() || s->StoreKey()) return nullptr;
  return s;
}

std::shared_ptr<Signet> Key(std::string id, Bytes key) {
  auto s = Ref(std::move(id), "key");
  s->Key = std::move(key);
  return s;
}

std::shared_ptr<Signet> Ref(std::string id, std::string scheme) {
  auto s = std::make_shared<Signet>();
  s->Version = 1;
  s->ID = std::move(id);
  s->Scheme = std::move(scheme);
  return s;
}

void RegisterSuite(std::string id, std::vector<std::string> tools, std::string_view provides) {
  Requirements r;
  // "CIR" adds three attributes; letters other than the four below are ignored.
  for (char c : provides) {
    switch (c) {
      case 'C':
        r.Add(Confidentiality);
        break;
      case 'I':
        r.Add(Integrity);
        break;
      case 'R':
        r.Add(RecipientAuthentication);
        break;
      case 'S':
        r.Add(SenderAuthentication);
        break;
      default:
        break;
    }
  }
  registerSuite(Suite{std::move(id), std::move(tools), std::move(r), 128, SuiteStatusRecommended});
}

void RegisterTestTools() {
  static const bool done = [] {
    InitComponent();
    auto add = [](tools::ToolInfo info) {
      tools::Register(new tools::Tool{
          new tools::ToolInfo(std::move(info)), nullptr,
          [] { return std::unique_ptr<tools::ToolLogic>(new tools::ToolLogicBase()); }});
    };
    // The three numbers are key size, nonce size and security level.
    add({"TEST-PASS", tools::PurposePassDerivation, {}, 0, 0, 0, "", ""});
    add({"TEST-KDF", tools::PurposeKeyDerivation, {}, 0, 0, 0, "", ""});
    add({"TEST-AEAD", tools::PurposeIntegratedCipher, {tools::OptionHasState}, 0, 0, 0, "", ""});
    add({"TEST-NEEDS-LEVEL", 0, {tools::OptionNeedsSecurityLevel}, 0, 0, 0, "", ""});
    add({"TEST-NEEDS-KEYSIZE", 0, {tools::OptionNeedsDefaultKeySize}, 0, 0, 0, "", ""});
    add({"TEST-MANAGED-CIPHER",
         tools::PurposeCipher,
         {tools::OptionNeedsManagedHasher},
         0,
         0,
         0,
         "",
         ""});
    add({"TEST-BROKEN", tools::PurposeCipher, {}, 0, 0, -1, "", ""});
    return true;
  }();
  (void)done;
}

}  // namespace crypto::testing
