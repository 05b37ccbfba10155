/*
 * Holds what the capacity and latency operations share: the module that runs their workers, and
 * timings and a clock that tests can replace. The module pointer is atomic and the hooks are
 * copied under one mutex, so setters may run while operations read them. measuredHub tells an
 * operation which hub its result belongs to.
 */
#include "privnet/docks/measure.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "privnet/docks/module.hpp"
#include "privnet/docks/op_capacity.hpp"
#include "privnet/docks/op_latency.hpp"

namespace privnet::docks {

using terminal::Error;

namespace {

std::atomic<foundation::modules::Module*> opsModule{nullptr};

struct TestHooks {
  std::mutex mu;
  detail::OpTimings timings;
  std::function<TimePoint()> now;
};

TestHooks& hooks() {
  static auto* h = new TestHooks();
  return *h;
}

// Falls back to the mangled name when demangling fails. The demangler allocates its result with
// malloc, hence free rather than delete.
std::string typeName(const std::type_info& ti) {
  int status = 0;
  char* d = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  if (d == nullptr) return ti.name();
  std::string out(d);
  std::free(d);  // NOLINT(cppcoreguidelines-no-malloc)
  return out;
}

}  // namespace

void SetOperationsModule(foundation::modules::Module* m) { opsModule.store(m); }

foundation::modules::Module* operationsModule() {
  // Loaded once, so a concurrent SetOperationsModule cannot change the pointer between the null
  // check and the return.
  foundation::modules::Module* m = opsModule.load();
  return m != nullptr ? m : module();
}

void RegisterMeasuringOps() {
  static std::once_flag once;
  std::call_once(once, [] {
    terminal::RegisterOpType(
        {std::string(CapacityOpType), terminal::IsCraneController, runCapacityTestOp});
    terminal::RegisterOpType(
        {std::string(LatencyOpType), terminal::IsCraneController, runLatencyTestOp});
  });
}

namespace detail {

std::expected<std::shared_ptr<hub::Hub>, Error> measuredHub(const terminal::OpTerminal& t,
                                                            std::string_view opType) {
  // Asks the object behind t, not its static type, whether it also implements CraneControllerInfo.
  const auto* cc = dynamic_cast<const CraneControllerInfo*>(&t);
  if (cc == nullptr) {
    return std::unexpected(terminal::ErrInternalError().With(
        "{} operation was run on terminal that is not a crane controller, but {}", opType,
        typeName(typeid(t))));
  }
  std::shared_ptr<hub::Hub> h = cc->CraneConnectedHub();
  if (h) return h;
  if (cc->CraneIsMine()) {
    return std::unexpected(terminal::ErrInternalError().With(
        "{} operation was run on {} without a connected hub set", opType, cc->CraneString()));
  }
  // A successful result holding a null pointer, so callers must test the hub as well as the error.
  return std::shared_ptr<hub::Hub>();
}

OpTimings opTimings() {
  std::lock_guard g(hooks().mu);
  return hooks().timings;
}

void setOpTimingsForTesting(const OpTimings& t) {
  std::lock_guard g(hooks().mu);
  hooks().timings = t;
}

TimePoint measureNow() {
  std::function<TimePoint()> now;
  {
    // The lock covers only the copy; a replacement clock that calls back into these hooks would
    // otherwise deadlock.
    std::lock_guard g(hooks().mu);
    now = hooks().now;
  }
  return now ? now() : foundation::concurrency::Clock::now();
}

void setMeasureClockForTesting(std::function<TimePoint()> now) {
  std::lock_guard g(hooks().mu);
  hooks().now = std::move(now);
}

}  // namespace detail

}  // namespace privnet::docks
