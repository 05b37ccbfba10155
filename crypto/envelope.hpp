// Envelopes: the recipe of a correspondence (suite, secrets, senders,
// recipients) and the preparation of its signets before a session is built.
//
// Preparing fetches signets that are listed by ID alone from the caller's
// trust store, asks the password hooks for passwords and loads keys. Which
// form is fetched (recipient flag of TrustStore::GetSignet):
//
//   list        closing              opening
//   Secrets     full                 public ("key" signets: full)
//   Senders     full (to sign)       public (to verify)
//   Recipients  public (to seal)     full (to open)
//
// A "pw" secret without a password asks createPasswordCallback when
// closing and getPasswordCallback when opening; unset hooks leave it empty.
//
// JSON form (only as a signet's Protection): "Version", "Name", "SuiteID",
// "Secrets", "Senders", "Recipients", "SecurityLevel", none left out.
//
// An envelope is not locked: one caller prepares and uses it at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/signet.hpp"
#include "crypto/suites.hpp"

namespace crypto {

// Password hooks: put the password's bytes into the signet's Key.
using CreatePasswordFunc = std::function<Error(Signet& signet, int minSecurityLevel)>;
using GetPasswordFunc = std::function<Error(Signet& signet)>;

// SetPasswordCallbacks installs the hooks (empty functions unset them).
// REQUIRES: called before the library is used.
void SetPasswordCallbacks(CreatePasswordFunc create, GetPasswordFunc get);

using SignetList = std::vector<std::shared_ptr<Signet>>;

class Session;

class Envelope {
 public:
  uint8_t Version = 0;
  std::string Name;
  std::string SuiteID;
  SignetList Secrets;
  SignetList Senders;
  SignetList Recipients;
  // Minimum security level of every tool and signet; 0 or less is unset.
  int SecurityLevel = 0;

  // Suite returns the resolved suite, or nullptr before LoadSuite.
  const crypto::Suite* Suite() const { return suite_; }
  // LoadSuite resolves SuiteID unless a suite is resolved already: "suite
  // <id> does not exist".
  Error LoadSuite();
  // ReloadSuite forgets the resolved suite and resolves it again.
  Error ReloadSuite();

  // The loops call fn for each signet of the list whose Scheme equals
  // scheme (every signet for an empty scheme), in order, and stop at the
  // first error, which they return. Empty list entries are skipped.
  using SignetFunc = std::function<Error(Signet&)>;
  Error LoopSecrets(std::string_view scheme, const SignetFunc& fn) const;
  Error LoopSenders(std::string_view scheme, const SignetFunc& fn) const;
  Error LoopRecipients(std::string_view scheme, const SignetFunc& fn) const;

  // PrepareSignets prepares Secrets and Senders with the recipient flag
  // equal to opening(), then Recipients with its negation; store may be
  // null. List entries are replaced by the store's signets.
  // REQUIRES: LoadSuite succeeded.
  Error PrepareSignets(TrustStore* store);

  // Correspondence loads the suite, prepares the signets (store may be
  // null) and assembles a session; the first error is returned unchanged.
  Result<std::unique_ptr<Session>> Correspondence(TrustStore* store);
  // initCorrespondence is Correspondence; verifying changes nothing that
  // is prepared.
  Result<std::unique_ptr<Session>> initCorrespondence(TrustStore* store, bool verifying);
  // WireCorrespondence is Correspondence, then turns the session into the
  // initiating end of a wire session.
  Result<std::unique_ptr<Session>> WireCorrespondence(TrustStore* store);
  // Check runs Correspondence and discards the session.
  Error Check(TrustStore* store);

  // Set for envelopes rebuilt from a received letter.
  bool opening() const { return opening_; }
  void setOpening(bool opening) { opening_ = opening; }

  static foundation::structs::StructType<Envelope> Describe();

 private:
  const crypto::Suite* suite_ = nullptr;
  bool opening_ = false;
};

}  // namespace crypto
