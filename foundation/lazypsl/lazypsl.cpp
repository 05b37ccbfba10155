/*
 * Stands in for libpsl at link time and passes calls on through a table of function pointers. The
 * first call that needs the table opens the library and fills it; later calls reuse it, and
 * nothing closes the library again. A call whose pointer is null returns null or 0, or does
 * nothing when it only releases.
 */
#include "foundation/lazypsl/lazypsl.hpp"

#include <dlfcn.h>
#include <libpsl.h>

#include <atomic>

namespace foundation::lazypsl {
namespace {

std::atomic<bool> loaded{false};

// The library's functions, looked up once; a missing library or function
// leaves its entry null, and the call answers as for an unknown list.
struct Api {
  // decltype takes each signature from libpsl's header without calling the function, so the
  // pointers follow the header's declarations.
  decltype(&::psl_free) free = nullptr;
  decltype(&::psl_load_file) load_file = nullptr;
  decltype(&::psl_builtin) builtin = nullptr;
  decltype(&::psl_latest) latest = nullptr;
  decltype(&::psl_unregistrable_domain) unregistrable_domain = nullptr;
  decltype(&::psl_is_public_suffix2) is_public_suffix2 = nullptr;

  Api() {
    // RTLD_LOCAL keeps libpsl's symbols out of the global scope, apart from the functions of the
    // same names defined below. RTLD_NOW resolves symbols at once, so an unresolved function fails
    // here and not in a later call.
    void* lib = ::dlopen("libpsl.so.5", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    free = reinterpret_cast<decltype(free)>(::dlsym(lib, "psl_free"));
    load_file = reinterpret_cast<decltype(load_file)>(::dlsym(lib, "psl_load_file"));
    builtin = reinterpret_cast<decltype(builtin)>(::dlsym(lib, "psl_builtin"));
    latest = reinterpret_cast<decltype(latest)>(::dlsym(lib, "psl_latest"));
    unregistrable_domain = reinterpret_cast<decltype(unregistrable_domain)>(
        ::dlsym(lib, "psl_unregistrable_domain"));
    is_public_suffix2 =
        reinterpret_cast<decltype(is_public_suffix2)>(::dlsym(lib, "psl_is_public_suffix2"));
    // Set once the library is open, even if a lookup above returned null.
    loaded.store(true);
  }
};

// The static is constructed once, and threads arriving meanwhile wait for it. A failed load is
// kept too, not retried.
const Api& api() {
  static const Api a;
  return a;
}

}  // namespace

bool Loaded() { return loaded.load(); }

}  // namespace foundation::lazypsl

using foundation::lazypsl::api;

extern "C" {

void psl_free(psl_ctx_t* psl) {
  if (psl == nullptr) return;  // releasing nothing loads nothing
  if (auto f = api().free) f(psl);
}

psl_ctx_t* psl_load_file(const char* fname) {
  auto f = api().load_file;
  return f ? f(fname) : nullptr;
}

const psl_ctx_t* psl_builtin(void) {
  auto f = api().builtin;
  return f ? f() : nullptr;
}

psl_ctx_t* psl_latest(const char* fname) {
  auto f = api().latest;
  return f ? f(fname) : nullptr;
}

const char* psl_unregistrable_domain(const psl_ctx_t* psl, const char* domain) {
  auto f = api().unregistrable_domain;
  return f ? f(psl, domain) : nullptr;
}

// Without the library the answer is 0, the same as for a domain that is not a public suffix.
int psl_is_public_suffix2(const psl_ctx_t* psl, const char* domain, int type) {
  auto f = api().is_public_suffix2;
  return f ? f(psl, domain, type) : 0;
}

}  // extern "C"
