// Owning handles for OpenSSL objects and the translation of OpenSSL's error
// queue into error values. Internal to the crypto tools.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace crypto::tools::ossl {

template <auto Free>
struct deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using BN = std::unique_ptr<BIGNUM, deleter<BN_clear_free>>;
using BNCtx = std::unique_ptr<BN_CTX, deleter<BN_CTX_free>>;
using ECPoint = std::unique_ptr<EC_POINT, deleter<EC_POINT_clear_free>>;
using PKey = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, deleter<EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, deleter<EVP_CIPHER_CTX_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, deleter<EVP_MD_CTX_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, deleter<EVP_MAC_CTX_free>>;

// Error returns "<what>: <OpenSSL's reason>" (or "<what>" alone when the
// queue is empty) and empties this thread's error queue.
foundation::Error Error(std::string_view what);

// Clear empties this thread's error queue after an expected failure.
void Clear();

}  // namespace crypto::tools::ossl
