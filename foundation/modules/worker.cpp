/*
 * Runs module work on the caller's thread or on new ones and turns whatever that work throws into
 * an error value. Control functions and workers both pass through runProtected, while one-off and
 * service workers share runWorkerBody. Running work is tracked in workerCnt_ and ctrlFuncRunning_,
 * raised before the work begins and lowered after it ends. Lowering comes before
 * checkIfStopComplete, so that a stop waiting for the last piece of work can finish.
 */
#include <exception>
#include <typeinfo>

#include <fmt/format.h>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/modules/activity.hpp"
#include "foundation/modules/internal.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/duration.hpp"

namespace foundation::modules {

using errors::Error;

const Error& ErrRestartNow() {
  static const Error e = errors::Sentinel("requested restart");
  return e;
}

const Error& ErrNoModule() {
  static const Error e = errors::Sentinel("missing module (is nil!)");
  return e;
}

Error Module::runProtected(const std::string& name, const char* taskType,
                           const std::function<errors::Error()>& fn) {
  try {
    return fn();
  } catch (...) {
    // Reported before it is returned, so the report is out even if the caller drops the error.
    ModuleErrorPtr report = NewPanicError(name, taskType, std::current_exception());
    report->Report();
    return report->AsError();
  }
}

Error Module::runCtrlFn(const std::string& name, const CtrlFn& fn) {
  if (!fn) return {};
  bool expected = false;
  // Only the call that flips the flag to true may clear it; an overlapping call leaves it to the
  // owner.
  bool mine = ctrlFuncRunning_.compare_exchange_strong(expected, true);
  errors::Error err = runProtected(name, "module-control", fn);
  if (mine) {
    expected = true;
    ctrlFuncRunning_.compare_exchange_strong(expected, false);
    // A start function that outlived its time-out may be all a stop waits for.
    checkIfStopComplete();
  }
  return err;
}

// A time-out does not cancel fn: its thread runs on and still does the clean-up below. The slot is
// shared so that this late thread has somewhere to write.
Error Module::runCtrlFnWithTimeout(const std::string& name, Duration timeout, const CtrlFn& fn,
                                   Signal fnDone) {
  struct Slot {
    errors::Error err;  // written before fnDone closes, read only after
  };
  auto slot = std::make_shared<Slot>();
  if (errors::Error err = spawn([this, name, fn, slot, fnDone] {
        slot->err = runCtrlFn(name, fn);
        // Cleared before fnDone closes, so whoever wakes on the signal already sees the start
        // function as finished.
        startFnRunning_.store(false);
        fnDone.Close();
        checkIfStopComplete();
      })) {
    // No thread will do this clean-up now, so it happens here; otherwise waiters on fnDone would
    // hang.
    startFnRunning_.store(false);
    fnDone.Close();
    checkIfStopComplete();
    return errors::Errorf("cannot {}: {}", name, err.Message());
  }
  // Returns without touching the slot, which the late thread may still be writing.
  if (!fw_->waitFor(fnDone, timeout))
    return errors::Errorf("timed out ({})", utils::FormatDuration(timeout));
  return slot->err;
}

Error Module::runWorkerBody(const std::string& name, const WorkerFn& fn) {
  Context ctx = Ctx();
  ActivityScope activity(name_, "worker", name);
  return runProtected(name, "worker", [&] { return fn(ctx); });
}

// Blocks the caller until fn ends. A throw from fn comes back as an error, so the count still goes
// down.
Error Module::RunWorker(const std::string& name, const WorkerFn& fn) {
  workerCnt_.fetch_add(1);
  errors::Error err = runWorkerBody(name, fn);
  workerCnt_.fetch_sub(1);
  checkIfStopComplete();
  return err;
}

void Module::StartWorker(std::string name, WorkerFn fn) {
  // The name is moved away below, so the log line needs its own copy.
  std::string label = name;
  if (errors::Error err = TryStartWorker(std::move(name), std::move(fn))) {
    fw_->logf(LogLevel::Error, "{}: worker {} failed: {}", name_, label, err.Message());
  }
}

Error Module::TryStartWorker(std::string name, WorkerFn fn) {
  // Counted from here, so that a stop right after this call waits for it.
  workerCnt_.fetch_add(1);
  errors::Error spawnErr = concurrency::TrySpawn([this, name = std::move(name), fn = std::move(fn)] {
    errors::Error err = runWorkerBody(name, fn);
    workerCnt_.fetch_sub(1);
    checkIfStopComplete();
    if (err) fw_->logf(LogLevel::Warning, "{}: worker {} failed: {}", name_, name, err.Message());
  });
  if (spawnErr) {
    // Never started: a stop must not wait for it.
    workerCnt_.fetch_sub(1);
    checkIfStopComplete();
  }
  return spawnErr;
}

// One count covers the whole restart loop, pauses included, so a stop also waits for a worker that
// is between runs.
void Module::StartServiceWorker(std::string name, Duration backoff, WorkerFn fn) {
  workerCnt_.fetch_add(1);
  std::string label = name;
  if (errors::Error err = spawn([this, name = std::move(name), backoff, fn = std::move(fn)] {
        runServiceWorker(name, backoff, fn);
        workerCnt_.fetch_sub(1);
        checkIfStopComplete();
      })) {
    workerCnt_.fetch_sub(1);
    checkIfStopComplete();
    fw_->logf(LogLevel::Warning, "{}: service-worker {} cannot start: {}", name_, label,
              err.Message());
  }
}

void Module::runServiceWorker(const std::string& name, Duration backoff, const WorkerFn& fn) {
  using Clock = std::chrono::steady_clock;
  auto lastFail = Clock::now();
  int failCount = 0;
  // Only zero picks the default. A negative step is kept, and its negative pause skips the wait.
  Duration step = backoff == Duration::zero() ? fw_->timing.defaultBackoffDuration : backoff;
  for (;;) {
    if (stopFlag_.load()) return;
    errors::Error err = runWorkerBody(name, fn);
    if (!err) return;
    // Leaves failCount and lastFail alone and goes straight back to the stop check without a
    // pause.
    if (errors::Is(err, ErrRestartNow())) {
      fw_->logf(LogLevel::Info, "{}: service-worker {} {} - restarting now", name_, name,
                err.Message());
      continue;
    }
    auto now = Clock::now();
    // The gap since the previous failure includes the pause and the run. The first failure counts
    // as 1 on either branch, as failCount starts at 0.
    if (now - fw_->timing.serviceWorkerFailureWindow > lastFail) {
      failCount = 1;
    } else {
      ++failCount;
    }
    lastFail = now;
    // Grows by one step per failure: a 2ms step gives 2ms, 4ms, 6ms.
    Duration pause = step * failCount;
    fw_->logf(LogLevel::Error, "{}: service-worker {} failed ({}): {} - restarting in {}", name_,
              name, failCount, err.Message(), utils::FormatDuration(pause));
    // waitFor is true when the context ends first, so a stop cuts the pause short.
    if (pause > Duration::zero() && fw_->waitFor(Ctx().Done(), pause)) return;
  }
}

void StartWorker(Module* m, std::string name, WorkerFn fn) {
  if (m) {
    m->StartWorker(std::move(name), std::move(fn));
    return;
  }
  // The null call logs the worker's name and returns ErrNoModule, whose text is then logged as a
  // second line; fn never runs.
  errors::Error err = RunWorker(nullptr, name, fn);
  Default().log(LogLevel::Error, err.Message());
}

Error RunWorker(Module* m, const std::string& name, const WorkerFn& fn) {
  if (m) return m->RunWorker(name, fn);
  Default().logf(LogLevel::Error, "modules: cannot start worker \"{}\" with nil module", name);
  return ErrNoModule();
}

void StartServiceWorker(Module* m, std::string name, Duration backoff, WorkerFn fn) {
  if (m) {
    m->StartServiceWorker(std::move(name), backoff, std::move(fn));
    return;
  }
  Default().logf(LogLevel::Error, "modules: cannot start service worker \"{}\" with nil module",
                 name);
}

}  // namespace foundation::modules
