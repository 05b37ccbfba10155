/*
 * Runs short pieces of module work under a limit on how many run at a time. The free functions at
 * the end only choose a priority and a delay and pass on to MicroTaskAccess. There, run and signal
 * first obtain a clearance, then raise the module's own counter, and end in conclude, which lowers
 * that counter and the scheduler's; start merely moves run to a new thread. The two counters need
 * not agree in between, since the scheduler's may be raised by another thread, even after the work
 * has ended.
 */
#include "foundation/modules/microtasks.hpp"

#include <atomic>
#include <memory>

#include "foundation/modules/activity.hpp"
#include "foundation/modules/internal.hpp"
#include "foundation/modules/scheduler.hpp"

namespace foundation::modules {

struct MicroTaskAccess {
  enum class Priority { kHigh, kMedium, kLow };

  // Waits for a clearance of the priority's queue (nothing to wait for at
  // high priority). Every run ends up counted once in microTasks: by the
  // scheduler when it takes the request, or here when the queue had no room.
  static void getClearance(Scheduler& s, Priority p, Duration d) {
    if (p == Priority::kHigh) {
      s.microTasks.fetch_add(1);
      return;
    }
    auto& queue = p == Priority::kMedium ? s.mediumPriorityClearance : s.lowPriorityClearance;
    Signal cleared;
    // The queue gets a copy that shares its state with cleared, so closing the copy wakes this
    // caller. SendFor returns true when it gave up.
    if (!queue.TrySend(cleared)) {
      if (queue.SendFor(d, cleared)) {
        // No room within d: run without clearance, counting itself.
        s.microTasks.fetch_add(1);
        return;
      }
    }
    // The result of the wait is ignored: after d the work runs without clearance, and the request
    // stays queued to be counted later. If room in the queue came after 60 ms of d = 100 ms, the
    // clearance may take another 100 ms, 160 ms in all.
    if (cleared.IsClosed()) return;
    (void)cleared.WaitFor(d);
  }

  static void conclude(Scheduler& s, Module& m) {
    m.concludeMicroTask();
    // Lowered before the send, so that whoever receives the message finds the new value.
    s.microTasks.fetch_sub(1);
    (void)s.microTaskFinished.TrySend({});
  }

  static errors::Error runMicroTask(Scheduler& s, Module& m, const std::string& name,
                                    const WorkerFn& fn) {
    // Raised only after the clearance, so a caller still waiting for one does not hold up the
    // module's stop.
    m.addMicroTask();
    errors::Error err;
    {
      // Scoped to end before conclude, which may let the module's stop complete.
      ActivityScope activity(m.Name(), "microtask", name);
      // An exception must not skip conclude, or both counters would stay raised and the module's
      // stop would run into its time-out.
      try {
        err = fn(m.Ctx());
      } catch (...) {
        ModuleErrorPtr report = m.NewPanicError(name, "microtask", std::current_exception());
        report->Report();
        m.GetFramework().logf(LogLevel::Error, "{}: microtask {} panicked: {}", m.Name(), name,
                              report->PanicValue());
        err = report->AsError();
      }
    }
    conclude(s, m);
    return err;
  }

  // With def = 1 s, both 0 s and -1 s give 1 s, while 50 ms stays 50 ms.
  static Duration orDefault(Duration d, Duration def) { return d <= Duration::zero() ? def : d; }

  static errors::Error run(Module* m, const std::string& name, Priority p, Duration d,
                           const WorkerFn& fn) {
    if (m == nullptr) {
      Default().logf(LogLevel::Error, "modules: cannot start microtask \"{}\" with nil module",
                     name);
      return ErrNoModule();
    }
    Scheduler& s = Scheduler::Of(m->GetFramework());
    if (p == Priority::kMedium) d = orDefault(d, s.timing.defaultMediumPriorityMaxDelay);
    if (p == Priority::kLow) d = orDefault(d, s.timing.defaultLowPriorityMaxDelay);
    getClearance(s, p, d);
    return runMicroTask(s, *m, name, fn);
  }

  static void start(Module* m, std::string name, Priority p, Duration d, WorkerFn fn) {
    // The code below dereferences m, also on the new thread, so a null module is dealt with here.
    if (m == nullptr) {
      // Only the run form's message.
      (void)run(m, name, p, d, fn);
      return;
    }
    // The lambda takes name by move; this copy serves the message when no thread could be started.
    std::string label = name;
    errors::Error spawnErr = spawn([m, name = std::move(name), p, d, fn = std::move(fn)] {
      errors::Error err = run(m, name, p, d, fn);
      if (err) {
        m->GetFramework().logf(LogLevel::Warning, "{}: microtask {} failed: {}", m->Name(), name,
                               err.Message());
      }
    });
    if (spawnErr) {
      m->GetFramework().logf(LogLevel::Warning, "{}: microtask {} cannot start: {}", m->Name(),
                             label, spawnErr.Message());
    }
  }

  static DoneFn signal(Module* m, Priority p, Duration d) {
    if (m == nullptr) {
      Default().log(LogLevel::Error, "modules: cannot signal microtask with nil module");
      return {};
    }
    Scheduler& s = Scheduler::Of(m->GetFramework());
    getClearance(s, p, d);
    m->addMicroTask();
    // Shared by the copies of the returned function: of several calls, even on different threads,
    // only the first sees false and concludes. The function keeps a reference to s and the pointer
    // m, so both must outlive it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [&s, m, done] {
      if (!done->exchange(true)) conclude(s, *m);
    };
  }
};

using P = MicroTaskAccess::Priority;

errors::Error RunHighPriorityMicroTask(Module* m, const std::string& name, const WorkerFn& fn) {
  return MicroTaskAccess::run(m, name, P::kHigh, Duration::zero(), fn);
}
errors::Error RunMicroTask(Module* m, const std::string& name, Duration maxDelay,
                           const WorkerFn& fn) {
  return MicroTaskAccess::run(m, name, P::kMedium, maxDelay, fn);
}
errors::Error RunLowPriorityMicroTask(Module* m, const std::string& name, Duration maxDelay,
                                      const WorkerFn& fn) {
  return MicroTaskAccess::run(m, name, P::kLow, maxDelay, fn);
}

void StartHighPriorityMicroTask(Module* m, std::string name, WorkerFn fn) {
  MicroTaskAccess::start(m, std::move(name), P::kHigh, Duration::zero(), std::move(fn));
}
void StartMicroTask(Module* m, std::string name, Duration maxDelay, WorkerFn fn) {
  MicroTaskAccess::start(m, std::move(name), P::kMedium, maxDelay, std::move(fn));
}
void StartLowPriorityMicroTask(Module* m, std::string name, Duration maxDelay, WorkerFn fn) {
  MicroTaskAccess::start(m, std::move(name), P::kLow, maxDelay, std::move(fn));
}

DoneFn SignalHighPriorityMicroTask(Module* m) {
  return MicroTaskAccess::signal(m, P::kHigh, Duration::zero());
}
DoneFn SignalMicroTask(Module* m, Duration maxDelay) {
  return MicroTaskAccess::signal(m, P::kMedium, maxDelay);
}
DoneFn SignalLowPriorityMicroTask(Module* m, Duration maxDelay) {
  return MicroTaskAccess::signal(m, P::kLow, maxDelay);
}

}  // namespace foundation::modules
