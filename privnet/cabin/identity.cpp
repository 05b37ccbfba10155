#include "privnet/cabin/identity.hpp"

namespace privnet::cabin {

crypto::Envelope Identity::signingEnvelope() const {
  crypto::Envelope e;
  e.Version = 1;
  e.SuiteID = "sign_v1";
  e.Senders.push_back(Signet);
  return e;
}

}  // namespace privnet::cabin
