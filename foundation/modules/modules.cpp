/*
 * Takes a set of named modules through preparing, starting and stopping in the order of their
 * dependencies. Start locks the registry, links the modules, prepares them on the calling thread
 * and starts each on its own thread once its dependencies are online; Shutdown stops them the
 * other way round. The framework's loops ask each module for its readiness and collect the results
 * as reports. A module's status, context and signals are guarded by mu_, while its counters and
 * flags are atomics that finishing threads check without the lock. The free functions at the end
 * act on Default().
 */
#include "foundation/modules/modules.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "foundation/concurrency/select.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/internal.hpp"

namespace foundation::modules {

using errors::Error;

// A function-local static is built on first use, so the sentinel is ready even for code that runs
// during static initialisation.
const Error& ErrCleanExit() {
  static const Error e = errors::Sentinel("clean exit requested");
  return e;
}

namespace {

// Values of the process's flags "help" and "print-module-graph", once registered.
std::atomic<bool*> helpFlagValue{nullptr};
std::atomic<bool*> printGraphFlagValue{nullptr};

const Error& errDependencyLoop() {
  static const Error e = errors::Sentinel("modules: dependency loop detected, cannot continue");
  return e;
}

}  // namespace

// ---- Module: status -------------------------------------------------------

Module::Module(Framework* fw, std::string name, CtrlFn prep, CtrlFn start, CtrlFn stop,
               std::vector<std::string> deps)
    : fw_(fw),
      name_(std::move(name)),
      prepFn_(std::move(prep)),
      startFn_(std::move(start)),
      stopFn_(std::move(stop)),
      depNames_(std::move(deps)) {
  // Gives Ctx() and Stopping() something to return before the first start, which replaces this
  // context.
  auto [ctx, cancel] = concurrency::WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancelCtx_ = std::move(cancel);
  // Closed means that no start function is in progress.
  startFnDone_.Close();
}

uint8_t Module::Status() const {
  std::shared_lock l(mu_);
  return status_;
}

// With management off every module is wanted; with it on, only one enabled itself or as a
// dependency. A set stop flag overrules both.
bool Module::OnlineSoon() const {
  bool wanted = !fw_->moduleMgmtEnabled_.load() || enabled_.load() || enabledAsDependency_.load();
  return wanted && !stopFlag_.load();
}

// The signal belongs to the current context. A start replaces the context, so a signal obtained
// before a restart stays closed and says nothing about the new run.
Signal Module::Stopping() const {
  std::shared_lock l(mu_);
  return ctx_.Done();
}

Signal Module::StartCompleted() const {
  std::shared_lock l(mu_);
  return startComplete_;
}

std::vector<Module*> Module::Dependencies() const {
  std::shared_lock l(mu_);
  return depModules_;
}

Context Module::Ctx() const {
  std::shared_lock l(mu_);
  return ctx_;
}

// The caller must hold mu_ exclusively. Closing the old signal wakes everyone who copied it; a new
// one takes its place because a closed signal stays closed and would make later waiters spin.
void Module::setStatusLocked(uint8_t status) {
  status_ = status;
  statusChanged_.Close();
  statusChanged_ = Signal();
}

// Wakes the waiters without a change of status, so that they look again at the atomics behind
// OnlineSoon, whose changes close no signal.
void Module::wakeStatusWaiters() {
  std::unique_lock l(mu_);
  statusChanged_.Close();
  statusChanged_ = Signal();
}

// Blocks until this module is online (true) or can no longer be expected to be (false). If other
// is given, the wait also ends with false once other is stopping.
bool Module::waitUntilOnline(const Module* other) const {
  // Not the context's done signal: an offline module's context is replaced
  // (and the old one cancelled) when it starts, which is no reason to give up.
  Signal shutdown = fw_->ShutdownStarted();
  for (;;) {
    uint8_t status;
    Signal changed, otherChanged;
    {
      // Status and signal are read under one lock: a later change closes exactly this signal, so
      // none is lost between the check and the Select.
      std::shared_lock l(mu_);
      status = status_;
      changed = statusChanged_;
    }
    if (status == StatusOnline) return true;
    if (!OnlineSoon() || status == StatusStopping || shutdown.IsClosed()) return false;
    if (other) {
      {
        // Fetched before IsStopping is asked, so that a stop beginning after that check still
        // closes the signal waited for.
        std::shared_lock l(other->mu_);
        otherChanged = other->statusChanged_;
      }
      if (other->IsStopping()) return false;
    }
    if (other) {
      (void)concurrency::Select({concurrency::SignalCase(changed),
                                 concurrency::SignalCase(otherChanged),
                                 concurrency::SignalCase(shutdown)});
    } else {
      (void)concurrency::Select(
          {concurrency::SignalCase(changed), concurrency::SignalCase(shutdown)});
    }
  }
}

// ---- Module: start and stop -----------------------------------------------

std::optional<Module::Report> Module::start(const ReportChannel& reports) {
  concurrency::CancelFunc prevCancel;
  Signal fnDone;
  uint64_t gen = 0;
  {
    std::unique_lock l(mu_);
    // A report that is returned is not sent through the channel as well; the caller has to collect
    // both kinds.
    if (status_ != StatusOffline) return Report{this, errors::New("module not offline")};
    setStatusLocked(StatusStarting);
    prevCancel = cancelCtx_;
    auto [ctx, cancel] = concurrency::WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancelCtx_ = std::move(cancel);
    stopFlag_.store(false);
    startFnDone_ = fnDone;
    startFnRunning_.store(static_cast<bool>(startFn_));
    // Tells a late result from a current one. If start 1 times out, the module is stopped and
    // start 2 begins, the thread of start 1 still holds gen 1, finds startGen_ at 2 and leaves the
    // status alone.
    gen = ++startGen_;
  }
  // Called without mu_, so that code woken by the cancellation is not held up in Ctx() or
  // Status().
  prevCancel();

  errors::Error spawnErr = spawn([this, reports, fnDone, gen] {
    errors::Error err;
    if (startFn_) {
      err = runCtrlFnWithTimeout("start module", fw_->timing.moduleStartTimeout, startFn_, fnDone);
    } else {
      // With no function to run nothing else would close fnDone, and a later stop function would
      // wait for it for good.
      fnDone.Close();
    }
    if (err) {
      setFailure(FailureError, fmt::format("{}:start-failed", name_),
                 fmt::format("Starting module {} failed", name_),
                 fmt::format("Failed to start module: {}", err.Message()));
    } else {
      // Copied under the lock, since stop puts a new signal in startComplete_; closed and
      // announced after the lock is released.
      std::optional<Signal> complete;
      {
        std::unique_lock l(mu_);
        // A stop may have taken over while the start ran (shutdown after
        // an aborted start); the module then must not come online.
        if (status_ == StatusStarting && gen == startGen_) {
          setStatusLocked(StatusOnline);
          complete = startComplete_;
        }
      }
      if (complete) {
        complete->Close();
        notifyOfChange();
      }
    }
    // Sent last, so that the receiver already finds the module online when it looks for others
    // that can start.
    reports.Send({this, err});
  });
  if (!spawnErr) return std::nullopt;
  // Never began: back to offline, so that a stop neither runs the stop
  // function nor waits for the start.
  startFnRunning_.store(false);
  fnDone.Close();
  concurrency::CancelFunc cancel;
  {
    std::unique_lock l(mu_);
    // Only if this start is still the current one; a stop that took over sets the status itself.
    if (status_ == StatusStarting && gen == startGen_) setStatusLocked(StatusOffline);
    cancel = cancelCtx_;
  }
  cancel();
  errors::Error err = errors::Errorf("cannot start module: {}", spawnErr.Message());
  setFailure(FailureError, fmt::format("{}:start-failed", name_),
             fmt::format("Starting module {} failed", name_),
             fmt::format("Failed to start module: {}", err.Message()));
  notifyOfChange();
  return Report{this, err};
}

// Reads status_ without locking: the caller must hold mu_, shared or exclusive.
bool Module::stoppable() const {
  // Besides online modules, a module left starting (its start failed, timed
  // out or was abandoned) is stopped, so that its context is cancelled and
  // its dependencies can stop after it.
  return status_ == StatusOnline || status_ == StatusStarting;
}

std::optional<Module::Report> Module::stop(const ReportChannel& reports) {
  concurrency::CancelFunc cancel;
  Signal stopComplete;
  {
    std::unique_lock l(mu_);
    if (!stoppable()) return Report{this, errors::New("module not online")};
    // The old signal may be closed already; whoever asks from now on waits for the next start.
    startComplete_ = Signal();
    // checkIfStopComplete takes this one out and closes it, while stopAllTasks waits on its own
    // copy.
    stopComplete_ = stopComplete;
    setStatusLocked(StatusStopping);
    // Pending before the stop flag is visible, so that no early
    // completion check slips in before the stop function ran.
    stopFnPending_.store(static_cast<bool>(stopFn_));
    stopFlag_.store(true);
    cancel = cancelCtx_;
  }
  // Tells the work that watches the context to end, before stopAllTasks waits for it.
  cancel();
  // An empty error from spawn means that the thread was started and will send the report.
  if (!spawn([this, reports, stopComplete] { reports.Send({this, stopAllTasks(stopComplete)}); }))
    return std::nullopt;
  // The stop must still happen: on this thread, at the cost of stopping the
  // other modules one after another.
  return Report{this, stopAllTasks(stopComplete)};
}

// Runs the stop function and waits, up to moduleStopTimeout, until nothing of the module is left
// running. The module goes offline in either case, so that its dependencies can stop too. Only an
// error of the stop function is returned; a time-out by itself is just logged.
errors::Error Module::stopAllTasks(Signal stopComplete) {
  // Held by shared_ptr because after a time-out the stop function may outlive this call and still
  // store its result here.
  struct Slot {
    std::mutex mu;
    errors::Error err;
    std::atomic<bool> running{false};
  };
  auto slot = std::make_shared<Slot>();
  if (stopFn_) {
    slot->running.store(true);
    Signal startDone;
    {
      std::shared_lock l(mu_);
      startDone = startFnDone_;
    }
    auto runStopFn = [this, slot, startDone] {
      // A start that timed out may still run; never stop beneath it.
      startDone.Wait();
      errors::Error err = runCtrlFn("stop module", stopFn_);
      {
        std::lock_guard l(slot->mu);
        slot->err = err;
      }
      // The order counts: err is stored before running is cleared, since the reader takes err only
      // when running is false, and stopFnPending_ is cleared before the check, which would
      // otherwise return early.
      slot->running.store(false);
      stopFnPending_.store(false);
      checkIfStopComplete();
    };
    // Without a thread of its own it runs here, past the stop's time-out.
    if (spawn(runStopFn)) runStopFn();
  } else {
    // If the module has nothing running, no one else would make this check and the wait below
    // would last its full time.
    checkIfStopComplete();
  }

  if (!fw_->waitFor(stopComplete, fw_->timing.moduleStopTimeout)) {
    fw_->logf(LogLevel::Warning,
              "{}: timed out while waiting for stopfn/workers/tasks to finish: stopFn={}/{} "
              "workers={} tasks={} microtasks={}, continuing shutdown...",
              name_, slot->running.load(), ctrlFuncRunning_.load(), workerCnt_.load(),
              taskCnt_.load(), microTaskCnt_.load());
  }

  errors::Error stopErr;
  // A stop function still running after the time-out has no result yet, and an error it gives
  // later is not picked up here.
  if (!slot->running.load()) {
    std::lock_guard l(slot->mu);
    stopErr = slot->err;
  }
  if (stopErr) {
    setFailure(FailureError, fmt::format("{}:stop-failed", name_),
               fmt::format("Stopping module {} failed", name_),
               fmt::format("Failed to stop module: {}", stopErr.Message()));
  }
  {
    std::unique_lock l(mu_);
    setStatusLocked(StatusOffline);
    // Still set after a time-out; removed so that a task ending late finds no signal to close.
    stopComplete_.reset();
  }
  notifyOfChange();
  return stopErr;
}

// Called by whoever may have been the last to finish. With taskCnt_ at 2 in a stopping module, the
// first concludeTask leaves 1 and returns here, while the second reaches 0 and goes on. The swap
// under the lock hands the signal to a single caller even if several get that far.
void Module::checkIfStopComplete() {
  if (!stopFlag_.load() || ctrlFuncRunning_.load() || stopFnPending_.load() ||
      startFnRunning_.load() || workerCnt_.load() != 0 || taskCnt_.load() != 0 ||
      microTaskCnt_.load() != 0) {
    return;
  }
  std::optional<Signal> done;
  {
    std::unique_lock l(mu_);
    done.swap(stopComplete_);
  }
  if (done) done->Close();
}

// The counter goes down before the check: the other way round the last task would still see itself
// counted and the stop would not complete.
void Module::concludeTask() {
  taskCnt_.fetch_sub(1);
  checkIfStopComplete();
}

void Module::concludeMicroTask() {
  microTaskCnt_.fetch_sub(1);
  checkIfStopComplete();
}

// ---- Module: readiness ----------------------------------------------------

Module::Readiness Module::readyToPrep() const {
  if (Status() != StatusDead) return statusNothingToDo;
  for (Module* d : Dependencies()) {
    // Relies on the numeric order of the status values: below StatusOffline a module has not
    // finished its preparation.
    if (d->Status() < StatusOffline) return statusWaiting;
  }
  return statusReady;
}

// Unlike OnlineSoon this goes by enabledAtMarking_ and not by enabled_, so a change of enabled_
// alone does not alter the answer.
bool Module::wantedByRun() const {
  return !fw_->runManaged_ || enabledAtMarking_ || enabledAsDependency_.load();
}

Module::Readiness Module::readyToStart() const {
  if (!wantedByRun()) return statusNothingToDo;
  // Nothing comes online once the shutdown has begun.
  if (fw_->shutdownFlag_.load()) return statusNothingToDo;
  if (Status() != StatusOffline) return statusNothingToDo;
  for (Module* d : Dependencies()) {
    // It is not enough that a dependency is starting: its start function must have succeeded and
    // its status be online.
    if (d->Status() < StatusOnline) return statusWaiting;
  }
  return statusReady;
}

Module::Readiness Module::readyToStop() const {
  // In a managed run outside a shutdown only modules that are no longer wanted are stopped.
  if (fw_->runManaged_ && !fw_->shutdownFlag_.load() && wantedByRun()) return statusNothingToDo;
  {
    std::shared_lock l(mu_);
    if (!stoppable()) return statusNothingToDo;
  }
  std::vector<Module*> reverse;
  {
    std::shared_lock l(mu_);
    reverse = depReverse_;
  }
  for (Module* r : reverse) {
    // With B depending on A, A waits until B is offline again, so a dependency never stops under
    // its user.
    if (r->Status() > StatusOffline) return statusWaiting;
  }
  return statusReady;
}

// ---- Framework ------------------------------------------------------------

Framework* Framework::New() {
  static std::mutex mu;
  // Kept reachable for the life of the process.
  static auto* all = new std::vector<Framework*>();
  auto* fw = new Framework();
  std::lock_guard l(mu);
  all->push_back(fw);
  return fw;
}

Framework& Default() {
  static Framework* fw = Framework::New();
  return *fw;
}

Module* Framework::Register(std::string name, CtrlFn prep, CtrlFn start, CtrlFn stop,
                            std::vector<std::string> deps) {
  // Null once Start has locked the registry, so late callers must check the result.
  if (modulesLocked_.load()) return nullptr;
  std::unique_lock l(registryMu_);
  // Dependencies are looked up by name, so two modules of one name could not be told apart.
  if (modules_.contains(name)) {
    std::fprintf(stderr, "modules: module %s is already registered\n", name.c_str());
    std::abort();
  }
  // name is copied here because it is moved into the map as the key afterwards.
  auto* m =
      new Module(this, name, std::move(prep), std::move(start), std::move(stop), std::move(deps));
  modules_.emplace(std::move(name), m);
  // Keeps the order of registration, in which the passes over all modules go; modules_ serves the
  // lookup by name.
  order_.push_back(m);
  return m;
}

Module* Framework::GetModule(std::string_view name) const {
  std::shared_lock l(registryMu_);
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : it->second;
}

// Returns a copy, so callers can walk through it without holding registryMu_.
std::vector<Module*> Framework::all() const {
  std::shared_lock l(registryMu_);
  return order_;
}

// The first function set stays, whereas SetCmdLineOperation replaces an earlier one.
void Framework::SetGlobalPrepFn(CtrlFn fn) {
  std::lock_guard l(fnMu_);
  if (!globalPrepFn_) globalPrepFn_ = std::move(fn);
}

void Framework::SetCmdLineOperation(CtrlFn fn) {
  std::lock_guard l(fnMu_);
  cmdLineOperation_ = std::move(fn);
}

void Framework::SetLogSink(LogSink sink) {
  LocatedLogSink located;
  // An empty sink must stay empty: wrapped in the lambda it would count as set, and log would call
  // an empty function instead of using the process's logger.
  if (sink) {
    located = [sink = std::move(sink)](LogLevel level, const std::string& msg,
                                       const std::source_location&) { sink(level, msg); };
  }
  SetLogSink(std::move(located));
}

void Framework::SetLogSink(LocatedLogSink sink) {
  std::lock_guard l(fnMu_);
  logSink_ = std::move(sink);
}

void Framework::AddStartedHook(std::function<void()> fn) {
  std::lock_guard l(fnMu_);
  startedHooks_.push_back(std::move(fn));
}

void Framework::log(LogLevel level, const std::string& msg, const std::source_location& loc) const {
  // Copied so that the sink runs without fnMu_; a sink that logs or sets another sink would
  // otherwise lock itself out.
  LocatedLogSink sink;
  {
    std::lock_guard l(fnMu_);
    sink = logSink_;
  }
  if (sink) {
    sink(level, msg, loc);
    return;
  }
  switch (level) {
    case LogLevel::Trace:
      log::Trace(msg, loc);
      break;
    case LogLevel::Debug:
      log::Debug(msg, loc);
      break;
    case LogLevel::Info:
      log::Info(msg, loc);
      break;
    case LogLevel::Warning:
      log::Warning(msg, loc);
      break;
    case LogLevel::Error:
      log::Error(msg, loc);
      break;
    case LogLevel::Critical:
      log::Critical(msg, loc);
      break;
  }
}

// The first pass turns names into pointers and fails on an unknown name before any reverse link is
// made. The second adds the reverse links: if b depends on a, b has a in depModules_ and a gets b
// in depReverse_.
Error Framework::resolveDependencies() {
  for (Module* m : all()) {
    std::vector<Module*> deps;
    for (const auto& name : m->depNames_) {
      Module* d = GetModule(name);
      if (!d) {
        return errors::Errorf("modules: module {} depends on unknown module {}", m->name_, name);
      }
      deps.push_back(d);
    }
    std::unique_lock l(m->mu_);
    m->depModules_ = std::move(deps);
  }
  for (Module* m : all()) {
    for (Module* d : m->Dependencies()) {
      // Dependencies() returned a copy, so only one module's lock is held at a time.
      std::unique_lock l(d->mu_);
      d->depReverse_.push_back(m);
    }
  }
  return {};
}

Error Framework::prepareModules() {
  if (errors::Error err = resolveDependencies()) return err;

  CtrlFn global;
  {
    std::lock_guard l(fnMu_);
    global = globalPrepFn_;
  }
  if (global) {
    errors::Error err;
    try {
      err = global();
    } catch (...) {
      err = errors::Errorf("panic: {}", PanicValueText(std::current_exception()));
    }
    if (err) return err;
  }

  // Repeats until no module waits. For modules registered as c, b, a, where c needs b and b needs
  // a, the first pass prepares a, the second b and the third c. A pass that leaves modules waiting
  // and prepares none can get no further, which means a loop.
  for (;;) {
    bool waiting = false, prepared = false;
    for (Module* m : all()) {
      switch (m->readyToPrep()) {
        case Module::statusWaiting:
          waiting = true;
          break;
        case Module::statusReady: {
          {
            std::unique_lock l(m->mu_);
            m->setStatusLocked(StatusPreparing);
          }
          if (errors::Error err = m->runCtrlFn("prep module", m->prepFn_)) {
            // A clean exit asked for by a prep function goes up as it is, without a failure
            // report.
            if (errors::Is(err, ErrCleanExit())) return err;
            reportError(*m, "prep module", err);
            return errors::Wrapf(err, "modules: could not prepare module {}", m->name_);
          }
          {
            std::unique_lock l(m->mu_);
            m->setStatusLocked(StatusOffline);
          }
          prepared = true;
          break;
        }
        case Module::statusNothingToDo:
          break;
      }
    }
    if (!waiting) return {};
    if (!prepared) return errDependencyLoop();
  }
}

Error Framework::startModules() {
  Module::ReportChannel reports;
  std::vector<Module::Report> ready;  // given at once, not sent
  int started = 0, reported = 0;
  // Each round starts what is ready, takes one report and looks again, since a module now online
  // may have freed others. If c needs a and b, round one starts a and b; once both are online c
  // starts, and after its report started and reported are both 3 and nothing waits. Modules still
  // waiting with no report outstanding mean a loop.
  for (;;) {
    int waiting = 0;
    for (Module* m : all()) {
      switch (m->readyToStart()) {
        case Module::statusWaiting:
          ++waiting;
          break;
        case Module::statusReady:
          if (auto r = m->start(reports)) ready.push_back(*r);
          ++started;
          break;
        case Module::statusNothingToDo:
          break;
      }
    }
    if (reported < started) {
      // Reports handed back directly go first: they were never sent, so Receive could block
      // waiting for them.
      Module::Report r = ready.empty() ? reports.Receive() : ready.back();
      if (!ready.empty()) ready.pop_back();
      if (r.err) {
        // Starts still running report into the void from now on.
        reports.Abandon();
        reportError(*r.module, "start module", r.err);
        return errors::Wrapf(r.err, "modules: could not start module {}", r.module->name_);
      }
      logf(LogLevel::Info, "modules: started {}", r.module->name_);
      ++reported;
      continue;
    }
    return waiting == 0 ? errors::Error() : errDependencyLoop();
  }
}

Error Framework::stopModules() {
  Module::ReportChannel reports;
  std::vector<Module::Report> ready;  // given at once, not sent
  int started = 0, reported = 0;
  errors::Error last;
  // Works like the loop in startModules, from the dependents down to their dependencies.
  // stopAllTasks sets a module offline before its report arrives, so the next round finds the
  // modules it was holding back.
  for (;;) {
    int waiting = 0;
    for (Module* m : all()) {
      switch (m->readyToStop()) {
        case Module::statusWaiting:
          ++waiting;
          break;
        case Module::statusReady:
          if (auto r = m->stop(reports)) ready.push_back(*r);
          ++started;
          break;
        case Module::statusNothingToDo:
          break;
      }
    }
    if (reported < started) {
      Module::Report r = ready.empty() ? reports.Receive() : ready.back();
      if (!ready.empty()) ready.pop_back();
      // A failed stop does not end the loop, so the other modules are still stopped; of several
      // errors the last one is returned.
      if (r.err) {
        reportError(*r.module, "stop module", r.err);
        logf(LogLevel::Warning, "modules: could not stop module {}: {}", r.module->name_,
             r.err.Message());
        last = r.err;
      }
      logf(LogLevel::Info, "modules: stopped {}", r.module->name_);
      ++reported;
      continue;
    }
    return waiting == 0 ? last : errDependencyLoop();
  }
}

Error Framework::Start() {
  // The exchange lets one call through even if several come at once. The flag is not reset on an
  // error below, so a failed start cannot be repeated.
  if (modulesLocked_.exchange(true)) return errors::New("modules: already started");

  bool isDefault = this == &Default();
  if (isDefault) {
    // The command line's flags belong to the process and count for Default() only. The pointers
    // are null as long as InitComponent has not run.
    if (bool* v = helpFlagValue.load()) helpFlag = helpFlag || *v;
    if (bool* v = printGraphFlagValue.load()) printGraphFlag = printGraphFlag || *v;
  }
  if (helpFlag) {
    std::fputs(flags::CommandLine().Usage().c_str(), stdout);
    std::fflush(stdout);
    return ErrCleanExit();
  }
  if (isDefault) {
    if (errors::Error err = log::Start()) {
      log::Warningf("modules: invalid log flags: {}", err.Message());
    }
  }

  if (errors::Error err = prepareModules()) return err;

  // Comes after the preparation, so that an unknown dependency or a loop is returned as an error
  // instead of being printed as a graph.
  if (printGraphFlag) {
    std::fputs(ModuleGraph().c_str(), stdout);
    std::fflush(stdout);
    return ErrCleanExit();
  }

  CtrlFn op;
  {
    std::lock_guard l(fnMu_);
    op = cmdLineOperation_;
  }
  if (op) {
    // The operation replaces the start; success ends the program cleanly.
    errors::Error err;
    try {
      err = op();
    } catch (...) {
      err = errors::Errorf("panic: {}", PanicValueText(std::current_exception()));
    }
    return err ? err : ErrCleanExit();
  }

  {
    // Held until the start is over, so that a Shutdown on another thread does not begin stopping
    // modules while others are being started.
    std::lock_guard l(mgmtLock_);
    // With management on, the modules that enabled modules need must be
    // marked before the first start, or they would never start.
    buildEnabledTree();
    if (errors::Error err = startModules()) return err;
  }
  initialStartCompleted_.store(true);

  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard l(fnMu_);
    // Copied so that the hooks run without fnMu_ and may add hooks themselves; those are not run
    // by this call.
    hooks = startedHooks_;
  }
  for (auto& h : hooks) h();
  return {};
}

int Framework::Run() {
  errors::Error err = Start();
  // On a clean exit no module was started, so writing out the log is all that is left to do.
  if (errors::Is(err, ErrCleanExit())) {
    if (this == &Default()) log::Shutdown();
    return ExitStatusCode();
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    (void)Shutdown();
    int code = ExitStatusCode();
    // A failed start must not look like success: a code that was set is kept, and 0 becomes 1.
    return code != 0 ? code : 1;
  }
  // Nothing here begins the shutdown; this blocks until a call of Shutdown elsewhere has finished.
  shutdownCompleteSignal_.Wait();
  return ExitStatusCode();
}

Error Framework::Shutdown() {
  // Held to the end, so a second call made meanwhile gets its error only after the first has
  // stopped the modules.
  std::lock_guard l(mgmtLock_);
  if (shutdownFlag_.load()) return errors::New("shutdown already initiated");
  // Set before the stops: from here on readyToStart lets nothing start, and readyToStop also
  // releases modules that are still wanted.
  shutdownFlag_.store(true);
  shutdownSignal_.Close();

  if (initialStartCompleted_.load()) {
    logf(LogLevel::Warning, "modules: starting shutdown...");
  } else {
    logf(LogLevel::Warning, "modules: aborting, shutting down...");
  }
  errors::Error err = stopModules();
  if (err) {
    logf(LogLevel::Error, "modules: shutdown completed with error: {}", err.Message());
  } else {
    logf(LogLevel::Info, "modules: shutdown completed");
  }
  // The process-wide logger writes out what is queued before the end.
  if (this == &Default()) log::Shutdown();
  // Comes last, also after an error, because it releases Run, whose return may end the process.
  shutdownCompleteSignal_.Close();
  return err;
}

std::string Framework::ModuleGraph() const {
  std::vector<Module*> mods = all();
  // Sorted so that the output does not depend on the order of registration; the dependencies keep
  // the order in which they were given.
  std::sort(mods.begin(), mods.end(), [](Module* a, Module* b) { return a->name_ < b->name_; });
  std::string out = "module dependency graph:\n";
  for (Module* m : mods) {
    out += fmt::format("\u251c\u2500\u2500 {}\n", m->name_);
    for (const auto& d : m->depNames_) {
      out += fmt::format("\u2502   \u251c\u2500\u2500 {}\n", d);
    }
  }
  return out;
}

// ---- Package-level forms --------------------------------------------------

void InitComponent() {
  static std::once_flag once;
  // May be called from several places: the flags are registered once, and a caller arriving
  // meanwhile waits until they are.
  std::call_once(once, [] {
    log::InitComponent();
    helpFlagValue.store(flags::Bool("help", false, "print help"));
    printGraphFlagValue.store(
        flags::Bool("print-module-graph", false, "print the module dependency graph"));
  });
}

Module* Register(std::string name, CtrlFn prep, CtrlFn start, CtrlFn stop,
                 std::vector<std::string> deps) {
  return Default().Register(std::move(name), std::move(prep), std::move(start), std::move(stop),
                            std::move(deps));
}
Error Start() { return Default().Start(); }
int Run() { return Default().Run(); }
Error Shutdown() { return Default().Shutdown(); }
bool IsShuttingDown() { return Default().IsShuttingDown(); }
void SetGlobalPrepFn(CtrlFn fn) { Default().SetGlobalPrepFn(std::move(fn)); }
void SetCmdLineOperation(CtrlFn fn) { Default().SetCmdLineOperation(std::move(fn)); }
void SetExitStatusCode(int code) { Default().SetExitStatusCode(code); }
void EnableModuleManagement(std::function<void(Module*)> fn) {
  Default().EnableModuleManagement(std::move(fn));
}
Error ManageModules() { return Default().ManageModules(); }
bool SetFailureUpdateNotifyFunc(FailureUpdateFn fn) {
  return Default().SetFailureUpdateNotifyFunc(std::move(fn));
}
bool SetEventSubscriptionFunc(EventSubscriptionFn fn) {
  return Default().SetEventSubscriptionFunc(std::move(fn));
}

}  // namespace foundation::modules
