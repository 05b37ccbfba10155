/*
 * Keeps the node's settings in one process-wide state created on first use. The map name has two
 * sources, the flag and the setter, and is guarded by a mutex; the scope and the role switches are
 * separate atomics, so a reader can see one of them changed before the next.
 */
#include "privnet/conf/conf.hpp"

#include <atomic>
#include <mutex>

#include "foundation/flags/flags.hpp"

namespace privnet::conf {

namespace {

struct State {
  std::mutex mu;
  std::string* flagMap = nullptr;   // guarded by mu
  std::string mainMapName = "main";  // guarded by mu
  bool nameSet = false;              // guarded by mu
  std::atomic<hub::Scope> mainMapScope{hub::ScopePublic};
  std::atomic<bool> publicHub{false};
  std::atomic<bool> client{false};
  std::atomic<bool> hubHasV4{false};
  std::atomic<bool> hubHasV6{false};
};

State& state() {
  // Allocated and not deleted, so threads still running while the process exits can read the
  // settings.
  static State* s = new State();
  return *s;
}

}  // namespace

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string* f = foundation::flags::String("wyr-map", "main",
                                               "set main WYR map - use only for testing");
    std::lock_guard<std::mutex> g(state().mu);
    state().flagMap = f;
  });
}

std::string MainMapName() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  // The flag is read at each call, so a value parsed after registration is seen. Once
  // SetMainMapName has run, its name wins over the flag.
  if (!s.nameSet && s.flagMap) return *s.flagMap;
  return s.mainMapName;
}

void SetMainMapName(std::string name) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.mainMapName = std::move(name);
  s.nameSet = true;
}

hub::Scope MainMapScope() { return state().mainMapScope.load(); }
void SetMainMapScope(hub::Scope scope) { state().mainMapScope.store(scope); }

bool PublicHub() { return state().publicHub.load(); }
bool Client() { return state().client.load(); }
bool HubHasIPv4() { return state().hubHasV4.load(); }
bool HubHasIPv6() { return state().hubHasV6.load(); }
void SetPublicHub(bool on) { state().publicHub.store(on); }
void SetClient(bool on) { state().client.store(on); }
void SetHubHasIPv4(bool on) { state().hubHasV4.store(on); }
void SetHubHasIPv6(bool on) { state().hubHasV6.store(on); }

}  // namespace privnet::conf
