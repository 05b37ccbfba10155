/*
 * Defines sd-bus functions under their own names and forwards them through a pointer table filled
 * from libsystemd on first need. The table is built once and kept, whether or not the library
 * could be opened. Most functions report an absent pointer as -ELIBACC, in keeping with sd-bus's
 * negative error codes; those returning a pointer give null. Release functions check for empty
 * input before touching the table, so cleaning up unused objects never triggers loading.
 */
#include "foundation/lazysdbus/lazysdbus.hpp"

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

namespace foundation::lazysdbus {
namespace {

std::atomic<bool> loaded{false};

// The library's functions, looked up once; a missing library or function
// leaves its entry null and makes the call fail with -ELIBACC.
struct Api {
// The list is included twice with different macro meanings: here each entry declares a pointer,
// and in the constructor it looks that pointer up. One list thus keeps both in step, and a
// function used through api() must appear in it.
#define GW_SDBUS_FN(name) decltype(&::name) name = nullptr;
#include "foundation/lazysdbus/functions.inc"
#undef GW_SDBUS_FN

  Api() {
    void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
// Inside the constructor the plain name is the member, while ::name is the header's declaration.
// The entry sd_bus_new, for example, assigns the member sd_bus_new from the symbol "sd_bus_new".
#define GW_SDBUS_FN(name) name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name));
#include "foundation/lazysdbus/functions.inc"
#undef GW_SDBUS_FN
    loaded.store(true);
  }
};

// Initialization of the static is thread-safe: the first caller loads, concurrent callers wait,
// and later ones get the finished table.
const Api& api() {
  static const Api a;
  return a;
}

}  // namespace

bool Loaded() { return loaded.load(); }

}  // namespace foundation::lazysdbus

using foundation::lazysdbus::api;

extern "C" {

int sd_bus_new(sd_bus** ret) {
  auto f = api().sd_bus_new;
  return f ? f(ret) : -ELIBACC;
}

int sd_bus_open_system(sd_bus** ret) {
  auto f = api().sd_bus_open_system;
  return f ? f(ret) : -ELIBACC;
}

int sd_bus_set_address(sd_bus* bus, const char* address) {
  auto f = api().sd_bus_set_address;
  return f ? f(bus, address) : -ELIBACC;
}

int sd_bus_set_bus_client(sd_bus* bus, int b) {
  auto f = api().sd_bus_set_bus_client;
  return f ? f(bus, b) : -ELIBACC;
}

int sd_bus_set_method_call_timeout(sd_bus* bus, uint64_t usec) {
  auto f = api().sd_bus_set_method_call_timeout;
  return f ? f(bus, usec) : -ELIBACC;
}

int sd_bus_start(sd_bus* bus) {
  auto f = api().sd_bus_start;
  return f ? f(bus) : -ELIBACC;
}

// Failure is negative and so not zero; callers must test for a result above 0, not just for a
// nonzero one.
int sd_bus_is_open(sd_bus* bus) {
  auto f = api().sd_bus_is_open;
  return f ? f(bus) : -ELIBACC;
}

// Releasing nothing loads nothing.
sd_bus* sd_bus_unref(sd_bus* bus) {
  if (bus == nullptr) return nullptr;
  auto f = api().sd_bus_unref;
  return f ? f(bus) : nullptr;
}

sd_bus* sd_bus_flush_close_unref(sd_bus* bus) {
  if (bus == nullptr) return nullptr;
  auto f = api().sd_bus_flush_close_unref;
  return f ? f(bus) : nullptr;
}

// This is a yes-or-no answer, so an absent function reads as "not valid" and not as an error code.
int sd_bus_object_path_is_valid(const char* p) {
  auto f = api().sd_bus_object_path_is_valid;
  return f ? f(p) : 0;
}

// An error still equal to SD_BUS_ERROR_NULL has neither name nor message and holds nothing to
// free.
void sd_bus_error_free(sd_bus_error* e) {
  if (e == nullptr || (e->name == nullptr && e->message == nullptr)) return;
  if (auto f = api().sd_bus_error_free) f(e);
}

int sd_bus_call_method(sd_bus* bus, const char* destination, const char* path,
                       const char* interface, const char* member, sd_bus_error* ret_error,
                       sd_bus_message** reply, const char* types, ...) {
  // C offers no way to pass on "..." itself, so the arguments are gathered in a va_list and given
  // to the variant that accepts one. That makes sd_bus_call_methodv the entry the table needs
  // here.
  auto f = api().sd_bus_call_methodv;
  if (!f) return -ELIBACC;
  va_list ap;
  va_start(ap, types);
  // The callee consumes ap, so afterwards it may only be ended, not read again.
  int r = f(bus, destination, path, interface, member, ret_error, reply, types, ap);
  va_end(ap);
  return r;
}

sd_bus_message* sd_bus_message_unref(sd_bus_message* m) {
  if (m == nullptr) return nullptr;
  auto f = api().sd_bus_message_unref;
  return f ? f(m) : nullptr;
}

int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
  // As with method calls, the va_list variant is used; here the variable arguments are pointers
  // that receive the values described by types.
  auto f = api().sd_bus_message_readv;
  if (!f) return -ELIBACC;
  va_list ap;
  va_start(ap, types);
  int r = f(m, types, ap);
  va_end(ap);
  return r;
}

int sd_bus_message_read_array(sd_bus_message* m, char type, const void** ptr, size_t* size) {
  auto f = api().sd_bus_message_read_array;
  return f ? f(m, type, ptr, size) : -ELIBACC;
}

int sd_bus_message_read_strv(sd_bus_message* m, char*** l) {
  auto f = api().sd_bus_message_read_strv;
  return f ? f(m, l) : -ELIBACC;
}

int sd_bus_message_enter_container(sd_bus_message* m, char type, const char* contents) {
  auto f = api().sd_bus_message_enter_container;
  return f ? f(m, type, contents) : -ELIBACC;
}

int sd_bus_message_exit_container(sd_bus_message* m) {
  auto f = api().sd_bus_message_exit_container;
  return f ? f(m) : -ELIBACC;
}

int sd_bus_message_peek_type(sd_bus_message* m, char* type, const char** contents) {
  auto f = api().sd_bus_message_peek_type;
  return f ? f(m, type, contents) : -ELIBACC;
}

int sd_bus_message_at_end(sd_bus_message* m, int complete) {
  auto f = api().sd_bus_message_at_end;
  return f ? f(m, complete) : -ELIBACC;
}

}  // extern "C"
