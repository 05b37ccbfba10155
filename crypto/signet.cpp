/*
 * Implements key holders that keep a key in two forms: serialized in Key and Public, and as parsed
 * objects in loadedPublicKey_ and loadedPrivateKey_. Generating, loading, storing and burning
 * resolve the tool from Scheme, then pass the signet itself to the tool's static instance, which
 * can write results back through SetLoadedKeys and SetStoredKey. A new key therefore needs
 * GenerateKey and then StoreKey before Key holds anything to serialize, and a stored key needs
 * LoadKey before its key objects exist.
 */
#include "crypto/signet.hpp"

#include <array>

#include <fmt/format.h>

#include "crypto/envelope.hpp"
#include "crypto/letter.hpp"
#include "foundation/utils/uuid.hpp"

namespace crypto {

namespace errors = foundation::errors;
namespace structs = foundation::structs;
namespace utils = foundation::utils;

std::string DateTime::MarshalText() const { return utils::FormatRFC3339Nano(ts); }

Error DateTime::UnmarshalText(std::string_view s) {
  auto t = utils::ParseRFC3339(s);
  if (!t) return t.error();
  // ts is assigned only after a successful parse, so bad text leaves the old value in place.
  ts = *t;
  return {};
}

structs::StructType<SignetInfo> SignetInfo::Describe() {
  using structs::Field;
  return structs::Struct<SignetInfo>(
      "crypto.SignetInfo", Field("Name", &SignetInfo::Name), Field("Owner", &SignetInfo::Owner),
      Field("Created", &SignetInfo::Created), Field("Expires", &SignetInfo::Expires),
      Field("Details", &SignetInfo::Details));
}

structs::StructType<Signet> Signet::Describe() {
  using structs::Field;
  return structs::Struct<Signet>("crypto.Signet", Field("Version", &Signet::Version),
                                 Field("ID", &Signet::ID), Field("Scheme", &Signet::Scheme),
                                 Field("Key", &Signet::Key),
                                 Field("Public", &Signet::Public, ",omitempty"),
                                 Field("Protection", &Signet::Protection, ",omitempty"),
                                 Field("Info", &Signet::Info, ",omitempty"),
                                 Field("Signature", &Signet::Signature, ",omitempty"));
}

// tool must not be null, since its Info is read here. Presetting tool_ spares Tool() the registry
// lookup; the signet does not own the pointer.
std::shared_ptr<Signet> NewSignetBase(tools::Tool* tool) {
  auto s = std::make_shared<Signet>();
  s->Version = 1;
  s->Scheme = tool->Info->Name;
  s->tool_ = tool;
  return s;
}

Result<tools::Tool*> Signet::Tool() {
  if (tool_ == nullptr) {
    auto t = tools::Get(Scheme);
    if (!t) return t;
    // Only a successful lookup is cached: a failed one is tried again on the next call, while
    // changing Scheme after this point no longer changes the tool.
    tool_ = *t;
  }
  return tool_;
}

Result<tools::ToolLogic*> Signet::staticLogic() {
  auto t = Tool();
  if (!t) return errors::Unexpected(t.error());
  if (!(*t)->StaticLogic) {
    // Only InitComponent gives tools their static instance.
    return errors::Unexpected(errors::New(
        fmt::format("tool {} has no static instance: crypto library not initialised", Scheme)));
  }
  return (*t)->StaticLogic.get();
}

Error Signet::GenerateKey() {
  if (!Key.empty() || loadedPublicKey_ || loadedPrivateKey_) {
    return errors::New("cannot generate key: key already present");
  }
  auto t = Tool();
  if (!t) return t.error();
  // The purpose is checked before the static instance is asked for, so a tool such as HKDF is
  // refused with the message below even when it has no instance.
  switch ((*t)->Info->Purpose) {
    case tools::PurposeKeyExchange:
    case tools::PurposeKeyEncapsulation:
    case tools::PurposeSigning:
      break;
    default:
      return errors::New(fmt::format("tool {} does not use signets", (*t)->Info->Name));
  }
  auto logic = staticLogic();
  if (!logic) return logic.error();
  return (*logic)->GenerateKey(*this);
}

Error Signet::LoadKey() {
  if (loadedPublicKey_) return {};
  if (Protection) return tools::ErrProtected();
  auto logic = staticLogic();
  if (!logic) return logic.error();
  return (*logic)->LoadKey(*this);
}

Error Signet::StoreKey() {
  if (!Key.empty()) return {};
  auto logic = staticLogic();
  if (!logic) return logic.error();
  return (*logic)->StoreKey(*this);
}

Result<std::shared_ptr<Signet>> Signet::AsRecipient() {
  if (Error err = LoadKey()) return errors::Unexpected(err);
  auto r = std::make_shared<Signet>();
  r->Version = Version;
  r->ID = ID;
  r->Scheme = Scheme;
  r->Public = true;
  r->Info = Info;
  r->tool_ = tool_;
  r->loadedPublicKey_ = loadedPublicKey_;
  return r;
}

Error Signet::Burn() {
  auto logic = staticLogic();
  if (!logic) return logic.error();
  return (*logic)->BurnKey(*this);
}

Error Signet::Verify() { return errors::New("signet verification not yet implemented"); }

Error Signet::AssignUUID() {
  utils::UUID u;
  if (Error err = tools::ReadFull(Random(), u.bytes)) return err;
  // The top four bits become 0100 for version 4, so 0x06 turns into 0x46. On the next line the top
  // two bits become 10 for the variant, so 0x08 turns into 0x88.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  ID = u.String();
  return {};
}

void Signet::SetLoadedKeys(tools::KeyPtr publicKey, tools::KeyPtr privateKey) {
  loadedPublicKey_ = std::move(publicKey);
  loadedPrivateKey_ = std::move(privateKey);
}

void Signet::SetStoredKey(Bytes key, bool isPublic) {
  Key = std::move(key);
  Public = isPublic;
}

}  // namespace crypto
