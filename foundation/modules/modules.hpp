// Module framework: a registry of named modules with dependencies, brought
// online in dependency order and taken down in reverse; workers, service
// workers, events, failure status and module management.
//
// Package-level functions act on the process-wide framework (Default());
// tests build their own Framework so that each test has a fresh registry.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/modules/error_report.hpp"

namespace foundation::modules {

using Context = concurrency::Context;
using Signal = concurrency::Signal;
using Duration = concurrency::Duration;

// Module status; the numeric order matters (at least online, at most offline).
inline constexpr uint8_t StatusDead = 0;
inline constexpr uint8_t StatusPreparing = 1;
inline constexpr uint8_t StatusOffline = 2;
inline constexpr uint8_t StatusStopping = 3;
inline constexpr uint8_t StatusStarting = 4;
inline constexpr uint8_t StatusOnline = 5;

// Failure levels.
inline constexpr uint8_t FailureNone = 0;
inline constexpr uint8_t FailureHint = 1;
inline constexpr uint8_t FailureWarning = 2;
inline constexpr uint8_t FailureError = 3;

// Control function (prepare, start, stop); absent when empty.
using CtrlFn = std::function<errors::Error()>;
// Worker function: must end when the context's done signal fires.
using WorkerFn = std::function<errors::Error(const Context&)>;
// Event hook: receives the hooking module's context and the event data.
using EventHookFn = std::function<errors::Error(const Context&, const std::any&)>;
// Failure-update function: level, identifier, title, message.
using FailureUpdateFn =
    std::function<void(uint8_t, const std::string&, const std::string&, const std::string&)>;
// Event subscription function: module name, event name, internal flag, data.
using EventSubscriptionFn =
    std::function<void(const std::string&, const std::string&, bool, const std::any&)>;

// "clean exit requested": a preparation function asks for an end without start.
const errors::Error& ErrCleanExit();
// "requested restart": a service worker returning it is restarted at once.
const errors::Error& ErrRestartNow();

// Log levels used by the framework's log sink (same numbers as the logger).
enum class LogLevel : uint8_t { Trace = 1, Debug, Info, Warning, Error, Critical };
using LogSink = std::function<void(LogLevel, const std::string&)>;
// A sink that also receives where the logging call was made.
using LocatedLogSink =
    std::function<void(LogLevel, const std::string&, const std::source_location&)>;

// A format string that also captures where the logging call was made, so
// that lines show the framework's caller, not its log wrapper.
template <class... Args>
struct LogFormat {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval LogFormat(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

// Durations the framework waits for; tests shorten them.
struct Timing {
  Duration moduleStartTimeout = std::chrono::seconds(120);
  Duration moduleStopTimeout = std::chrono::seconds(60);
  Duration defaultBackoffDuration = std::chrono::seconds(2);
  // A service-worker failure counts as the first again after this long.
  Duration serviceWorkerFailureWindow = std::chrono::minutes(5);
  // The clock of the timed waits above: true when the signal closed within
  // the duration. Empty means real time; tests may let time-outs pass at once.
  std::function<bool(const Signal&, Duration)> waitFor;
};

class Framework;

class Module {
 public:
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& Name() const { return name_; }
  Framework& GetFramework() const { return *fw_; }

  // The module lock (guards status, failure, signals and context).
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() { return mu_.try_lock_shared(); }

  uint8_t Status() const;
  bool Online() const { return Status() == StatusOnline; }
  // Wanted (management off, enabled, or needed) and not stopping.
  bool OnlineSoon() const;
  bool IsStopping() const { return stopFlag_.load(); }
  // Fires when the module stops (done signal of the current context).
  Signal Stopping() const;
  // Closed when the module comes online; renewed when a stop begins.
  Signal StartCompleted() const;
  std::vector<Module*> Dependencies() const;
  // The module's current context: replaced at every start, cancelled at every stop.
  Context Ctx() const;

  // Workers.
  void StartWorker(std::string name, WorkerFn fn);
  // StartWorker that hands a failure to start the thread to its caller
  // instead of logging it; the worker then never runs.
  errors::Error TryStartWorker(std::string name, WorkerFn fn);
  errors::Error RunWorker(const std::string& name, const WorkerFn& fn);
  void StartServiceWorker(std::string name, Duration backoff, WorkerFn fn);

  // Events.
  void RegisterEvent(const std::string& event, bool expose);
  errors::Error RegisterEventHook(const std::string& module, const std::string& event,
                                  std::string description, EventHookFn fn);
  void TriggerEvent(const std::string& event, std::any data);
  errors::Error InjectEvent(const std::string& sourceEvent, const std::string& targetModule,
                            const std::string& targetEvent, std::any data);

  // Failure status.
  void Hint(const std::string& id, const std::string& title, const std::string& msg);
  void Warning(const std::string& id, const std::string& title, const std::string& msg);
  void Error(const std::string& id, const std::string& title, const std::string& msg);
  void Resolve(const std::string& id);
  struct Failure {
    uint8_t level = FailureNone;
    std::string id;
    std::string message;
  };
  Failure FailureStatus() const;

  // Module management.
  bool Enable();
  bool Disable();
  bool SetEnabled(bool enable) { return enable ? Enable() : Disable(); }
  bool Enabled() const { return enabled_.load(); }
  bool EnabledAsDependency() const { return enabledAsDependency_.load(); }

  // Counted work for the module's stop. Tasks and micro-tasks raise their
  // counter before the work runs and conclude it when the work has ended;
  // concluding runs the stop-completion check.
  void addTask() { taskCnt_.fetch_add(1); }
  void concludeTask();
  void addMicroTask() { microTaskCnt_.fetch_add(1); }
  void concludeMicroTask();
  int32_t workerCount() const { return workerCnt_.load(); }
  int32_t taskCount() const { return taskCnt_.load(); }
  int32_t microTaskCount() const { return microTaskCnt_.load(); }

  // Error reports of this module (see error_report.hpp).
  ModuleErrorPtr NewInfoMessage(std::string_view message) const {
    return modules::NewInfoMessage(name_, message);
  }
  ModuleErrorPtr NewErrorMessage(std::string_view taskName, const errors::Error& err) const {
    return modules::NewErrorMessage(name_, taskName, err);
  }
  ModuleErrorPtr NewPanicError(std::string_view taskName, std::string_view taskType,
                               std::exception_ptr panic) const {
    return modules::NewPanicError(name_, taskName, taskType, panic);
  }

  // Runs fn with panic capture; a panic becomes a reported error of the
  // given task type ("worker", "microtask", "module-control").
  errors::Error runProtected(const std::string& name, const char* taskType,
                             const std::function<errors::Error()>& fn);
  // Closes the pending stop's signal once all counted work has ended.
  void checkIfStopComplete();

 private:
  friend class Framework;
  friend struct ModuleAccess;
  Module(Framework* fw, std::string name, CtrlFn prep, CtrlFn start, CtrlFn stop,
         std::vector<std::string> deps);

  struct Report {
    Module* module = nullptr;
    errors::Error err;
  };
  // Capacity-0 report hand-over; sends give up once the receiver abandoned it.
  class ReportChannel {
   public:
    void Send(Report r) const;
    Report Receive() const;
    void Abandon() const { abandoned_.Close(); }

   private:
    concurrency::Channel<Report> ch_{0};
    Signal abandoned_;
  };
  struct EventHook {
    std::string description;
    Module* hookingModule = nullptr;
    EventHookFn fn;
  };
  struct Event {
    std::vector<EventHook> hooks;
    bool internal = false;
  };

  enum Readiness : uint8_t { statusWaiting = 0, statusReady = 1, statusNothingToDo = 2 };

  // Both report on reports later, or return the report at once when the
  // module cannot begin (wrong state, no thread); nothing is sent then.
  std::optional<Report> start(const ReportChannel& reports);
  std::optional<Report> stop(const ReportChannel& reports);
  errors::Error stopAllTasks(Signal stopComplete);
  Readiness readyToPrep() const;
  Readiness readyToStart() const;
  Readiness readyToStop() const;
  // Wanted by the running start or stop of all modules. REQUIRES: the
  // framework's mgmtLock_ held.
  bool wantedByRun() const;
  bool stoppable() const;
  errors::Error runCtrlFn(const std::string& name, const CtrlFn& fn);
  errors::Error runCtrlFnWithTimeout(const std::string& name, Duration timeout, const CtrlFn& fn,
                                     Signal fnDone);
  void runServiceWorker(const std::string& name, Duration backoff, const WorkerFn& fn);
  errors::Error runWorkerBody(const std::string& name, const WorkerFn& fn);
  void setFailure(uint8_t level, const std::string& id, const std::string& title,
                  const std::string& msg);
  struct FailureUpdate {
    uint8_t level = FailureNone;
    std::string id, title, msg;
  };
  // Hands the queued failure updates to the failure-update function on a
  // worker, in order, until none is left.
  void startFailureUpdateWorker();
  void deliverFailureUpdates(const std::vector<FailureUpdate>& updates);
  void notifyOfChange();
  void markDependencies();
  void runEventHook(Module* trigger, const EventHook& hook, const std::string& event,
                    const std::shared_ptr<const std::any>& data);
  // Sets status_ and wakes the waiters of waitUntilOnline. REQUIRES: mu_ held.
  void setStatusLocked(uint8_t status);
  // Wakes the waiters of waitUntilOnline to look again (wanted state changed).
  void wakeStatusWaiters();
  // Waits until the module is online: true then. False when it is not
  // wanted, its stop (or other's, if given) has begun, or the framework
  // shuts down first.
  bool waitUntilOnline(const Module* other) const;
  void startSubscriptionWorker(const std::string& module, const std::string& event, bool internal,
                               const std::shared_ptr<const std::any>& data);

  Framework* const fw_;
  const std::string name_;
  const CtrlFn prepFn_, startFn_, stopFn_;
  const std::vector<std::string> depNames_;

  mutable std::shared_mutex mu_;
  uint8_t status_ = StatusDead;
  uint8_t failureStatus_ = FailureNone;
  std::string failureID_, failureTitle_, failureMsg_;
  // Failure updates not yet delivered, in the order of the changes; while
  // failureDelivering_ is set, one thread delivers them and no other does.
  std::vector<FailureUpdate> failureUpdates_;
  bool failureDelivering_ = false;
  Signal startComplete_;
  // Closed and replaced at every change of status_ or of the wanted state.
  Signal statusChanged_;
  std::optional<Signal> stopComplete_;
  Context ctx_;
  concurrency::CancelFunc cancelCtx_;
  // Counts starts, so that a late start function never touches a newer start.
  uint64_t startGen_ = 0;
  // Closed when the last start function has returned (even after its time-out).
  Signal startFnDone_;
  std::vector<Module*> depModules_, depReverse_;

  std::atomic<bool> enabled_{false}, enabledAsDependency_{false};
  // enabled_ as the last marking of dependencies saw it. The start and stop
  // of all modules decide on this, not on enabled_, which any thread may
  // change while they run: their marks would not match it, and a module
  // switched on half way would wait for dependencies nothing starts.
  // Guarded by the framework's mgmtLock_.
  bool enabledAtMarking_ = false;
  std::atomic<bool> stopFlag_{false};
  std::atomic<bool> ctrlFuncRunning_{false};
  // Set from a start until its start function has returned, even after its
  // time-out, so that a stop also waits for a start function not yet begun.
  std::atomic<bool> startFnRunning_{false};
  // Set from the beginning of a stop until its stop function has returned.
  std::atomic<bool> stopFnPending_{false};
  std::atomic<int32_t> workerCnt_{0}, taskCnt_{0}, microTaskCnt_{0};

  mutable std::shared_mutex eventHooksLock_;
  std::map<std::string, Event, std::less<>> eventHooks_;
};

class Framework {
 public:
  // Makes a new framework. Frameworks live for the whole process (threads
  // of their modules may outlive any scope), so they are never destroyed.
  static Framework* New();

  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

  // Registers a module; nullptr once the framework has started. A name
  // registered twice aborts the process.
  Module* Register(std::string name, CtrlFn prep, CtrlFn start, CtrlFn stop,
                   std::vector<std::string> deps = {});
  // The registered module of that name, or nullptr.
  Module* GetModule(std::string_view name) const;

  // The start sequence: resolves dependencies, prepares every module
  // (global preparation first), closes registration, runs a command-line
  // operation in place of the start if one was set, or starts all modules.
  // ErrCleanExit asks for a clean end without starting.
  errors::Error Start();
  // Start, then wait until the shutdown has completed; returns the exit
  // status the process should end with.
  int Run();
  // Stops all modules; a second call returns "shutdown already initiated".
  errors::Error Shutdown();
  bool IsShuttingDown() const { return shutdownFlag_.load(); }
  Signal ShutdownStarted() const { return shutdownSignal_; }
  Signal ShutdownCompleted() const { return shutdownCompleteSignal_; }
  bool InitialStartCompleted() const { return initialStartCompleted_.load(); }
  bool ModulesLocked() const { return modulesLocked_.load(); }

  void SetGlobalPrepFn(CtrlFn fn);
  void SetCmdLineOperation(CtrlFn fn);
  void SetExitStatusCode(int code) { exitStatusCode_.store(code); }
  int ExitStatusCode() const { return exitStatusCode_.load(); }

  // Module management.
  void EnableModuleManagement(std::function<void(Module*)> changeFn);
  bool ModuleManagementEnabled() const { return moduleMgmtEnabled_.load(); }
  errors::Error ManageModules();

  bool SetFailureUpdateNotifyFunc(FailureUpdateFn fn);
  bool SetEventSubscriptionFunc(EventSubscriptionFn fn);

  // The dependency graph as printed for "print-module-graph".
  std::string ModuleGraph() const;

  // Settings for tests; change them before starting.
  Timing timing;
  // Values of the flags "help" and "print-module-graph".
  bool helpFlag = false;
  bool printGraphFlag = false;
  // Where the framework's log lines go; empty means the shared logger.
  void SetLogSink(LogSink sink);
  void SetLogSink(LocatedLogSink sink);
  void SetLogSink(std::nullptr_t) { SetLogSink(LocatedLogSink()); }
  // Run once after the first start of all modules (the schedulers hook in here).
  void AddStartedHook(std::function<void()> fn);

  // Internal: a timed wait on the framework's clock.
  bool waitFor(const Signal& s, Duration d) const {
    return timing.waitFor ? timing.waitFor(s, d) : s.WaitFor(d);
  }
  // Internal: logging.
  void log(LogLevel level, const std::string& msg,
           const std::source_location& loc = std::source_location::current()) const;
  template <class... Args>
  void logf(LogLevel level, LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }

 private:
  friend class Module;
  friend struct ModuleAccess;
  Framework() = default;

  errors::Error resolveDependencies();
  // Takes the wanted state the next start or stop of all modules acts on:
  // whether management is on, the enabled flags, and the modules they need.
  // A flag changed later takes effect at the next management run.
  // REQUIRES: mgmtLock_ held.
  void buildEnabledTree();
  errors::Error prepareModules();
  errors::Error startModules();
  errors::Error stopModules();
  std::vector<Module*> all() const;

  mutable std::shared_mutex registryMu_;
  std::vector<Module*> order_;
  std::map<std::string, Module*, std::less<>> modules_;
  std::atomic<bool> modulesLocked_{false};
  std::mutex mgmtLock_;
  std::atomic<bool> shutdownFlag_{false};
  Signal shutdownSignal_, shutdownCompleteSignal_;
  std::atomic<bool> initialStartCompleted_{false};
  std::atomic<int> exitStatusCode_{0};

  mutable std::mutex fnMu_;
  CtrlFn globalPrepFn_, cmdLineOperation_;
  std::vector<std::function<void()>> startedHooks_;
  LocatedLogSink logSink_;

  std::atomic<bool> moduleMgmtEnabled_{false};
  // moduleMgmtEnabled_ as the last buildEnabledTree saw it; guarded by mgmtLock_.
  bool runManaged_ = false;
  std::function<void(Module*)> modulesChangeNotifyFn_;

  std::atomic<bool> failureUpdateNotifyFuncEnabled_{false}, failureUpdateNotifyFuncReady_{false};
  FailureUpdateFn failureUpdateNotifyFunc_;
  std::atomic<bool> eventSubscriptionFuncEnabled_{false}, eventSubscriptionFuncReady_{false};
  EventSubscriptionFn eventSubscriptionFunc_;
};

// The process-wide framework.
Framework& Default();

// Registers the flags "help" and "print-module-graph"; idempotent.
void InitComponent();

// Package-level forms acting on Default().
Module* Register(std::string name, CtrlFn prep, CtrlFn start, CtrlFn stop,
                 std::vector<std::string> deps = {});
errors::Error Start();
int Run();
errors::Error Shutdown();
bool IsShuttingDown();
void SetGlobalPrepFn(CtrlFn fn);
void SetCmdLineOperation(CtrlFn fn);
void SetExitStatusCode(int code);
void EnableModuleManagement(std::function<void(Module*)> changeFn);
errors::Error ManageModules();
bool SetFailureUpdateNotifyFunc(FailureUpdateFn fn);
bool SetEventSubscriptionFunc(EventSubscriptionFn fn);

// Forms that accept no module (nullptr): the work does not run and the
// nil-module message is logged on the process-wide framework.
void StartWorker(Module* m, std::string name, WorkerFn fn);
errors::Error RunWorker(Module* m, const std::string& name, const WorkerFn& fn);
void StartServiceWorker(Module* m, std::string name, Duration backoff, WorkerFn fn);
// "missing module (is nil!)"
const errors::Error& ErrNoModule();

}  // namespace foundation::modules
