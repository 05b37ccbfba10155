/*
 * Registers the "terminal" module and passes entropy from its workers to a random number feeder.
 * InitComponent sets up the error table and the components it depends on, then registers the
 * module with the default framework. The feeder is created only when that framework starts the
 * module.
 */
#include "privnet/terminal/module.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/internal.hpp"
#include "privnet/terminal/operation.hpp"

namespace privnet::terminal {

namespace modules = foundation::modules;
namespace rng = foundation::rng;

namespace {

std::atomic<modules::Module*> terminalModule{nullptr};

// Process-wide, never destroyed: workers may still feed it at exit.
struct EntropyState {
  std::mutex mu;
  std::shared_ptr<rng::Feeder> feeder;
  detail::EntropySink sink;
};

EntropyState& entropy() {
  static auto* s = new EntropyState();
  return *s;
}

}  // namespace

modules::Module* module() { return terminalModule.load(); }

// Data supplied before the module has started is dropped, as there is no feeder yet. A sink, when
// set, takes the data instead of the feeder.
void supplyEntropy(std::span<const uint8_t> data, int64_t amount) {
  EntropyState& s = entropy();
  std::shared_ptr<rng::Feeder> feeder;
  {
    std::lock_guard g(s.mu);
    if (s.sink) {
      // Runs with the mutex held, so a sink must not call supplyEntropy or
      // setEntropySinkForTesting.
      s.sink(data, amount);
      return;
    }
    // The copied pointer keeps the feeder alive after unlocking, even if another start replaces
    // it.
    feeder = s.feeder;
  }
  if (feeder) feeder->SupplyEntropyIfNeeded(data, amount);
}

static modules::Module* registerWith(modules::Framework& fw, bool withBase, detail::FeederFactory newFeeder,
                              bool replace) {
  std::vector<std::string> deps;
  if (withBase) deps.emplace_back("base");
  auto start = [newFeeder = std::move(newFeeder)]() -> foundation::Error {
    // Created before locking, so a slow factory does not hold up supplyEntropy.
    std::shared_ptr<rng::Feeder> feeder = newFeeder ? newFeeder() : rng::NewFeeder();
    {
      EntropyState& s = entropy();
      std::lock_guard g(s.mu);
      s.feeder = std::move(feeder);
    }
    lockOpRegistry();
    return foundation::Error();
  };
  modules::Module* m = fw.Register("terminal", nullptr, std::move(start), nullptr, std::move(deps));
  if (m == nullptr) return nullptr;
  if (replace) {
    terminalModule.store(m);
  } else {
    modules::Module* none = nullptr;
    // Stores m only if no module is set yet; an earlier registration wins.
    terminalModule.compare_exchange_strong(none, m);
  }
  return m;
}

namespace detail {

modules::Module* registerModule(modules::Framework& fw, bool withBase, FeederFactory newFeeder) {
  return registerWith(fw, withBase, std::move(newFeeder), true);
}

void setEntropySinkForTesting(EntropySink sink) {
  EntropyState& s = entropy();
  std::lock_guard g(s.mu);
  s.sink = std::move(sink);
}

}  // namespace detail

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::initErrors();
    modules::InitComponent();
    rng::InitComponent();
    // A module that tests registered stays the terminal module.
    (void)registerWith(modules::Default(), true, nullptr, false);
    detail::registerCounterOp();
  });
}

}  // namespace privnet::terminal
