// An OpenSSL library context whose random generator reads the helper's
// random source, so that RSA key generation, OAEP seeds, PSS salts and
// blinding draw from the source the tool was given. Internal to stdprims.
#pragma once

#include <openssl/types.h>

#include "crypto/tools/tools.hpp"

namespace crypto::tools::stdprims::detail {

// The library context for every RSA key and operation. Made once.
OSSL_LIB_CTX* LibCtx();

// While a RandomScope lives, OpenSSL's random requests in LibCtx() on this
// thread are served by the reader; outside any scope by SystemRandom().
class RandomScope {
 public:
  explicit RandomScope(RandomReader& reader);
  ~RandomScope();
  RandomScope(const RandomScope&) = delete;
  RandomScope& operator=(const RandomScope&) = delete;

  // The reader's error if it failed within the scope, else fallback.
  Error Failure(Error fallback) const;

 private:
  RandomReader* reader_;
  Error err_;
  RandomScope* outer_;
  friend struct scopeAccess;
};

}  // namespace crypto::tools::stdprims::detail
