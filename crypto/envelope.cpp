/*
 * Turns an envelope into a session in three steps: resolve the suite, complete each listed signet,
 * then build the session from the result. Signets are completed in place, from a password hook or
 * the trust store, so the envelope stays changed after the call, even when a later step fails. The
 * opening flag decides which form of each signet is fetched and whether a password is created or
 * asked for. The password hooks are process-wide and unlocked, and must be installed beforehand.
 */
#include "crypto/envelope.hpp"

#include <fmt/format.h>

#include "crypto/letter.hpp"
#include "crypto/session.hpp"

namespace crypto {

namespace errors = foundation::errors;
namespace structs = foundation::structs;

namespace {

struct passwordHooks {
  CreatePasswordFunc create;
  GetPasswordFunc get;
};

passwordHooks& hooks() {
  static auto* h = new passwordHooks;
  return *h;
}

Error loop(const SignetList& list, std::string_view scheme, const Envelope::SignetFunc& fn) {
  for (const auto& s : list) {
    if (!s) continue;
    if (!scheme.empty() && s->Scheme != scheme) continue;
    if (Error err = fn(*s)) return err;
  }
  return {};
}

// fillPassword asks the matching hook for the password of signet. Without
// a name of its own, the signet borrows the trust store's description
// first, so that the hook can tell the user which password it wants.
Error fillPassword(Signet& signet, bool create, TrustStore* store, int minSecurityLevel) {
  const passwordHooks& h = hooks();
  // A missing hook counts as success and leaves the key empty.
  if (create ? !h.create : !h.get) return {};
  if ((!signet.Info || signet.Info->Name.empty()) && !signet.ID.empty() && store != nullptr) {
    // The lookup only supplies a name for the prompt, so a failure is ignored and the hook still
    // runs.
    auto stored = store->GetSignet(signet.ID, false);
    if (stored && *stored && (*stored)->Info) {
      // Existing info keeps its other fields and gains just the name; without any, the stored info
      // is taken whole.
      if (signet.Info) {
        signet.Info->Name = (*stored)->Info->Name;
      } else {
        signet.Info = (*stored)->Info;
      }
    }
  }
  return create ? h.create(signet, minSecurityLevel) : h.get(signet);
}

Error prepSignets(SignetList& list, bool recipient, TrustStore* store, int minSecurityLevel) {
  for (auto& entry : list) {
    // Unlike the loops, which skip empty entries, preparation treats one as an error.
    if (!entry) return errors::New("envelope holds an empty signet entry");
    // An entry that already has its key skips both hook and store, so preparing an envelope again
    // does not fetch it twice.
    if (entry->Key.empty()) {
      if (entry->Scheme == "pw") {
        // For Secrets the flag equals opening, so its negation means create when closing and get
        // when opening.
        if (Error err = fillPassword(*entry, !recipient, store, minSecurityLevel)) {
          return errors::New(fmt::format("failed to get password for \"{}\": {}", entry->ID, err));
        }
        continue;
      }
      // A pre-shared key is always needed in full.
      const bool asRecipient = entry->Scheme == "key" ? false : recipient;
      if (entry->ID.empty()) return errors::New("signets must have a scheme+key or an ID");
      if (store == nullptr) {
        return errors::New(
            fmt::format("failed to get signet with ID \"{}\": no truststore provided", entry->ID));
      }
      auto fetched = store->GetSignet(entry->ID, asRecipient);
      // A store may succeed yet return no signet; mapping that to an error lets one branch handle
      // both cases.
      if (fetched && !*fetched) fetched = errors::Unexpected(ErrSignetNotFound());
      if (!fetched) {
        return errors::WithMessage(
            fetched.error(), fmt::format("failed to get signet with ID \"{}\" from truststore: {}",
                                         entry->ID, fetched.error()));
      }
      // An entry with an ID but no scheme accepts whatever type the store holds.
      if (!entry->Scheme.empty() && (*fetched)->Scheme != entry->Scheme) {
        return errors::New(fmt::format(
            "failed to apply signet with ID \"{}\" from truststore: was expected to be of type "
            "{}, but is {}",
            entry->ID, entry->Scheme, (*fetched)->Scheme));
      }
      // entry is a reference into the list, so this replaces the envelope's own element.
      entry = std::move(*fetched);
    }
    // Placed after the fetch so that it covers stored signets as well as those listed with a key.
    if (entry->Protection) return errors::New("protected signets are not yet supported");
    // Passwords and pre-shared keys are used as plain bytes; other schemes need their key loaded.
    if (entry->Scheme == "pw" || entry->Scheme == "key") continue;
    if (Error err = entry->LoadKey()) return err;
  }
  return {};
}

}  // namespace

void SetPasswordCallbacks(CreatePasswordFunc create, GetPasswordFunc get) {
  hooks().create = std::move(create);
  hooks().get = std::move(get);
}

structs::StructType<Envelope> Envelope::Describe() {
  using structs::Field;
  return structs::Struct<Envelope>(
      "crypto.Envelope", Field("Version", &Envelope::Version), Field("Name", &Envelope::Name),
      Field("SuiteID", &Envelope::SuiteID), Field("Secrets", &Envelope::Secrets),
      Field("Senders", &Envelope::Senders), Field("Recipients", &Envelope::Recipients),
      Field("SecurityLevel", &Envelope::SecurityLevel));
}

Error Envelope::LoadSuite() {
  // A later change to SuiteID has no effect here until ReloadSuite is called.
  if (suite_ != nullptr) return {};
  const crypto::Suite* s = GetSuite(SuiteID);
  if (s == nullptr) return errors::New(fmt::format("suite {} does not exist", SuiteID));
  suite_ = s;
  return {};
}

Error Envelope::ReloadSuite() {
  // Cleared first, so a failed reload leaves no suite instead of the previous one.
  suite_ = nullptr;
  return LoadSuite();
}

Error Envelope::LoopSecrets(std::string_view scheme, const SignetFunc& fn) const {
  return loop(Secrets, scheme, fn);
}

Error Envelope::LoopSenders(std::string_view scheme, const SignetFunc& fn) const {
  return loop(Senders, scheme, fn);
}

Error Envelope::LoopRecipients(std::string_view scheme, const SignetFunc& fn) const {
  return loop(Recipients, scheme, fn);
}

Error Envelope::PrepareSignets(TrustStore* store) {
  if (suite_ == nullptr) return errors::New("suite not loaded");
  // Password hooks receive the suite's level, not the envelope's own SecurityLevel.
  const int level = suite_->SecurityLevel;
  if (Error err = prepSignets(Secrets, opening_, store, level)) return err;
  if (Error err = prepSignets(Senders, opening_, store, level)) return err;
  // Negated because the roles are reversed: closing seals to the recipients' public form, opening
  // needs the full one.
  return prepSignets(Recipients, !opening_, store, level);
}

Result<std::unique_ptr<Session>> Envelope::initCorrespondence(TrustStore* store, bool verifying) {
  (void)verifying;
  if (Error err = LoadSuite()) return errors::Unexpected(err);
  if (Error err = PrepareSignets(store)) return errors::Unexpected(err);
  return newSession(*this);
}

Result<std::unique_ptr<Session>> Envelope::Correspondence(TrustStore* store) {
  return initCorrespondence(store, false);
}

Result<std::unique_ptr<Session>> Envelope::WireCorrespondence(TrustStore* store) {
  auto s = initCorrespondence(store, false);
  if (!s) return s;
  // If this fails, the session already built is destroyed on return.
  if (Error err = (*s)->initWireSession()) return errors::Unexpected(err);
  return s;
}

Error Envelope::Check(TrustStore* store) {
  // Real preparation, not a dry run: hooks may be called and the signets stay filled in after the
  // session is dropped.
  auto s = initCorrespondence(store, false);
  return s ? Error() : s.error();
}

}  // namespace crypto
