// The local hub's identity: its signing key and its own hub record.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/signet.hpp"
#include "foundation/errors/errors.hpp"
#include "privnet/hub/hub.hpp"

namespace privnet::cabin {

using foundation::Error;
using foundation::Result;

class Identity {
 public:
  std::string ID;
  std::string Map;
  std::shared_ptr<hub::Hub> Hub;
  std::shared_ptr<crypto::Signet> Signet;  // private signing key

  // Version 1, "sign_v1", the identity signet as the only sender.
  crypto::Envelope signingEnvelope() const;

  // Answers a verification request; see verification.hpp.
  Result<std::vector<uint8_t>> SignVerificationRequest(std::span<const uint8_t> request,
                                                       std::string_view purpose,
                                                       std::string_view clientReference,
                                                       std::string_view serverReference);
};

}  // namespace privnet::cabin
