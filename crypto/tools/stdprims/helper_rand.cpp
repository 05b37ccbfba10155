/*
 * Plugs a small built-in provider into a private OpenSSL context so that its random requests end
 * in a RandomReader. A request passes from OpenSSL through randGenerate to scopeAccess::generate,
 * which picks the reader of the innermost scope on the calling thread. OpenSSL can only be told
 * that generation failed, so the reader's own error is kept in the scope, and the caller fetches
 * it with Failure while the scope still lives.
 */
#include "crypto/tools/stdprims/helper_rand.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace crypto::tools::stdprims::detail {

namespace {

// The innermost living scope of this thread; the scopes form a stack through outer_. Work that
// OpenSSL does on another thread does not see it.
thread_local RandomScope* current = nullptr;

// OpenSSL splits larger requests by this limit: 100000 bytes arrive as 65536 and then 34464.
constexpr size_t kMaxRequest = 1 << 16;
constexpr unsigned int kStrength = 256;

}  // namespace

// Returns 1 or 0 as OpenSSL expects, and never a partly filled buffer as success.
struct scopeAccess {
  static int generate(unsigned char* out, size_t n) {
    RandomScope* s = current;
    RandomReader& r = s != nullptr ? *s->reader_ : SystemRandom();
    Error err = ReadFull(r, std::span<uint8_t>(out, n));
    if (!err) return 1;
    // The first error is kept, as later ones may only follow from it. Outside a scope there is
    // nowhere to keep one, and OpenSSL's general failure is all the caller sees.
    if (s != nullptr && !s->err_) s->err_ = std::move(err);
    return 0;
  }
};

namespace {

// The generator keeps no state: every request goes to the scope's reader.
int randCtxMarker;

// Every context is the same marker address: OpenSSL needs a non-null pointer here, and null would
// mean failure. Nothing is allocated, so freeing does nothing.
void* randNewCtx(void*, void*, const OSSL_DISPATCH*) { return &randCtxMarker; }
void randFreeCtx(void*) {}
int randInstantiate(void*, unsigned int, int, const unsigned char*, size_t, const OSSL_PARAM[]) {
  return 1;
}
int randUninstantiate(void*) { return 1; }
int randGenerate(void*, unsigned char* out, size_t outlen, unsigned int, int, const unsigned char*,
                 size_t) {
  return scopeAccess::generate(out, outlen);
}
// Success without a lock, because the context holds no data that threads could share.
int randEnableLocking(void*) { return 1; }

const OSSL_PARAM* randGettableCtxParams(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
      OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
      OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
      OSSL_PARAM_END,
  };
  return params;
}

// OpenSSL asks for some of these values at a time; locate returns null for one not asked for,
// which is no error. The state must read as ready, or OpenSSL will not treat the generator as
// usable.
int randGetCtxParams(void*, OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
  if (p != nullptr && OSSL_PARAM_set_int(p, EVP_RAND_STATE_READY) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
  if (p != nullptr && OSSL_PARAM_set_uint(p, kStrength) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
  if (p != nullptr && OSSL_PARAM_set_size_t(p, kMaxRequest) != 1) return 0;
  return 1;
}

using fn = void (*)();

const OSSL_DISPATCH randFunctions[] = {
    {OSSL_FUNC_RAND_NEWCTX, reinterpret_cast<fn>(randNewCtx)},
    {OSSL_FUNC_RAND_FREECTX, reinterpret_cast<fn>(randFreeCtx)},
    {OSSL_FUNC_RAND_INSTANTIATE, reinterpret_cast<fn>(randInstantiate)},
    {OSSL_FUNC_RAND_UNINSTANTIATE, reinterpret_cast<fn>(randUninstantiate)},
    {OSSL_FUNC_RAND_GENERATE, reinterpret_cast<fn>(randGenerate)},
    {OSSL_FUNC_RAND_ENABLE_LOCKING, reinterpret_cast<fn>(randEnableLocking)},
    {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, reinterpret_cast<fn>(randGettableCtxParams)},
    {OSSL_FUNC_RAND_GET_CTX_PARAMS, reinterpret_cast<fn>(randGetCtxParams)},
    {0, nullptr},
};

constexpr const char* kRandName = "GW-HELPER-RAND";
constexpr const char* kProviderName = "gw-helper-rand";

const OSSL_ALGORITHM randAlgorithms[] = {
    {kRandName, "provider=gw-helper-rand", randFunctions, "random source of the crypto tools"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* providerQuery(void*, int operation, int* noCache) {
  *noCache = 0;
  // Null for other operations lets OpenSSL find ciphers, digests and RSA in the default provider.
  return operation == OSSL_OP_RAND ? randAlgorithms : nullptr;
}

const OSSL_DISPATCH providerFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<fn>(providerQuery)},
    {0, nullptr},
};

int providerInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** provctx) {
  *out = providerFunctions;
  *provctx = const_cast<OSSL_CORE_HANDLE*>(handle);
  return 1;
}

}  // namespace

// Made on first use, with concurrent first callers waiting for one result, and kept until the
// process ends. If the setup throws, the next call tries again.
OSSL_LIB_CTX* LibCtx() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    // The order matters: a built-in provider must be added before it can be loaded, and the
    // generator type must be set before the context first makes random bytes. The default provider
    // is loaded by name because loading any provider explicitly turns off its automatic loading.
    if (c == nullptr || OSSL_PROVIDER_add_builtin(c, kProviderName, providerInit) != 1 ||
        OSSL_PROVIDER_load(c, "default") == nullptr ||
        OSSL_PROVIDER_load(c, kProviderName) == nullptr ||
        RAND_set_DRBG_type(c, kRandName, nullptr, nullptr, nullptr) != 1) {
      throw std::runtime_error("cannot set up the OpenSSL context of the crypto tools");
    }
    return c;
  }();
  return ctx;
}

RandomScope::RandomScope(RandomReader& reader) : reader_(&reader), outer_(current) {
  current = this;
}

// Restores the enclosing scope, so scopes must end in reverse order of creation and on the thread
// that made them.
RandomScope::~RandomScope() { current = outer_; }

Error RandomScope::Failure(Error fallback) const {
  if (err_) {
    // The failed request also left entries in OpenSSL's queue; they are dropped because the
    // reader's error replaces them.
    ERR_clear_error();
    return err_;
  }
  return fallback;
}

}  // namespace crypto::tools::stdprims::detail
