#include "foundation/lazycurl/lazycurl.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace foundation::lazycurl {
namespace {

std::atomic<bool> loaded{false};

// The library's functions, looked up once; a missing library or function
// leaves its entry null and makes the call fail as libcurl reports failures.
struct Api {
  void* lib = nullptr;
#define GW_CURL_FN(name) decltype(&::name) name = nullptr;
#include "foundation/lazycurl/functions.inc"
#undef GW_CURL_FN

  Api() {
    lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
#define GW_CURL_FN(name) name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name));
#include "foundation/lazycurl/functions.inc"
#undef GW_CURL_FN
    loaded.store(true);
  }
};

const Api& api() {
  static const Api a;
  return a;
}

constexpr const char* kNotLoaded = "libcurl could not be loaded";

}  // namespace

bool Loaded() { return loaded.load(); }

}  // namespace foundation::lazycurl

using foundation::lazycurl::api;
using foundation::lazycurl::kNotLoaded;

extern "C" {

CURLcode curl_global_init(long flags) {
  auto f = api().curl_global_init;
  return f ? f(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  if (p == nullptr) return;  // releasing nothing loads nothing
  if (auto f = api().curl_free) f(p);
}

CURL* curl_easy_init(void) {
  auto f = api().curl_easy_init;
  return f ? f() : nullptr;
}

// The argument's type follows from the option's range: long, a pointer
// (object, function or blob), or curl_off_t.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  auto f = api().curl_easy_setopt;
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  // The last named parameter is an enum, as libcurl declares it (and takes
  // it itself); clang reports that as undefined since enums promote.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
  va_start(ap, option);
#pragma GCC diagnostic pop
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = f(curl, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = f(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = f(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  auto f = api().curl_easy_getinfo;
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  // An enum before the arguments, as libcurl declares it (see above).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
  va_start(ap, info);
#pragma GCC diagnostic pop
  CURLcode rc = f(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  auto f = api().curl_easy_perform;
  return f ? f(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  if (curl == nullptr) return;  // releasing nothing loads nothing
  if (auto f = api().curl_easy_cleanup) f(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  auto f = api().curl_easy_strerror;
  return f ? f(code) : kNotLoaded;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  auto f = api().curl_easy_pause;
  return f ? f(handle, bitmask) : CURLE_FAILED_INIT;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  auto f = api().curl_slist_append;
  return f ? f(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (list == nullptr) return;  // releasing nothing loads nothing
  if (auto f = api().curl_slist_free_all) f(list);
}

CURLSH* curl_share_init(void) {
  auto f = api().curl_share_init;
  return f ? f() : nullptr;
}

// CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take an int, the rest pointers.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  auto f = api().curl_share_setopt;
  if (!f) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  // An enum before the arguments, as libcurl declares it (see above).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
  va_start(ap, option);
#pragma GCC diagnostic pop
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = f(share, option, va_arg(ap, int));
  } else {
    rc = f(share, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  auto f = api().curl_share_cleanup;
  return f ? f(share) : CURLSHE_INVALID;
}

CURLM* curl_multi_init(void) {
  auto f = api().curl_multi_init;
  return f ? f() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  auto f = api().curl_multi_add_handle;
  return f ? f(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  auto f = api().curl_multi_remove_handle;
  return f ? f(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  auto f = api().curl_multi_poll;
  return f ? f(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto f = api().curl_multi_wakeup;
  return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto f = api().curl_multi_perform;
  return f ? f(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  auto f = api().curl_multi_info_read;
  return f ? f(multi, msgs_in_queue) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto f = api().curl_multi_cleanup;
  return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLU* curl_url(void) {
  auto f = api().curl_url;
  return f ? f() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (handle == nullptr) return;  // releasing nothing loads nothing
  if (auto f = api().curl_url_cleanup) f(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  auto f = api().curl_url_get;
  return f ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  auto f = api().curl_url_set;
  return f ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  auto f = api().curl_url_strerror;
  return f ? f(code) : kNotLoaded;
}

}  // extern "C"
