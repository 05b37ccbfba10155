/*
 * Starts threads for activities and keeps the process-wide count of those still running. Spawn
 * retries TrySpawn, which raises the count and passes a wrapped function to StartDetachedThread;
 * the wrapper lowers the count at its end, and reaching zero wakes WaitActivitiesIdle. Threads
 * started directly through StartThread or StartDetachedThread are not counted. Both of these
 * consult failNow first, through which tests simulate a refusal.
 */
#include "foundation/concurrency/spawn.hpp"
#include "foundation/concurrency/spawn_testing.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <system_error>

namespace foundation::concurrency {
namespace {

struct Activities {
  std::mutex mu;
  std::condition_variable idle;
  std::int64_t running = 0;  // guarded by mu

  // Also takes back the increment of a TrySpawn whose thread did not start, so idle waiters are
  // woken in that case too.
  void Finish() {
    std::lock_guard<std::mutex> g(mu);
    if (--running == 0) idle.notify_all();
  }
};

Activities& activities() {
  // Leaked: detached activities may still finish during exit.
  static auto* a = new Activities();
  return *a;
}

struct FailForTesting {
  std::atomic<bool> fail{false};
  std::atomic<int> allowed{0};  // creations that still succeed while fail is set
};

FailForTesting& failForTesting() {
  static FailForTesting f;
  return f;
}

// Decides whether this creation must fail. While fail is set, each call uses up one allowed
// creation: with allowed at 2, two calls return false and the third returns true.
bool failNow() {
  FailForTesting& f = failForTesting();
  if (!f.fail.load(std::memory_order_acquire)) return false;
  int left = f.allowed.load();
  while (left > 0) {
    // A failed exchange reloads left with the current value, so racing callers cannot use the same
    // allowance twice.
    if (f.allowed.compare_exchange_weak(left, left - 1)) return false;
  }
  return true;
}

Error threadError(const char* what) {
  return errors::New(std::string("failed to start thread: ") + what);
}

Error threadError(int code) { return threadError(std::generic_category().message(code).c_str()); }

// Creates a thread running fn; the error when the system refuses one.
Error newThread(std::thread* t, std::function<void()>&& fn) {
  if (failNow()) {
    return threadError(EAGAIN);
  }
  try {
    *t = std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return threadError(e.code().message().c_str());
  } catch (const std::exception& e) {  // bad_alloc of the thread's state
    return threadError(e.what());
  }
  return {};
}

}  // namespace

Error TrySpawn(std::function<void()> fn) {
  Activities& a = activities();
  {
    // Counted before the thread exists; otherwise an idle wait right after TrySpawn could see zero
    // while fn has yet to run.
    std::lock_guard<std::mutex> g(a.mu);
    ++a.running;
  }
  Error err = StartDetachedThread([fn = std::move(fn)]() mutable {
    struct Done {
      ~Done() { activities().Finish(); }
    } done;
    fn();
    fn = nullptr;  // destroy captures before the activity counts as finished
  });
  if (err) {
    a.Finish();
    return err;
  }
  return {};
}

void Spawn(std::function<void()> fn) {
  // fn survives a failed attempt: TrySpawn gets a copy.
  auto delay = std::chrono::milliseconds(1);
  Error err;
  // Pauses double from 1 ms to 128 ms and then stay at 250 ms, so twelve failures block the caller
  // for about 1.26 seconds.
  for (int attempt = 0; attempt < 12; ++attempt) {
    err = TrySpawn(fn);
    if (!err) return;
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(250));
  }
  std::string line = "[ERR] activity dropped: " + err.Message() + "\n";
  [[maybe_unused]] auto w = ::write(STDERR_FILENO, line.data(), line.size());
}

std::int64_t RunningActivities() {
  Activities& a = activities();
  std::lock_guard<std::mutex> g(a.mu);
  return a.running;
}

bool WaitActivitiesIdle(TimePoint deadline) {
  Activities& a = activities();
  std::unique_lock<std::mutex> lk(a.mu);
  // The predicate is checked under mu before any sleep, so a deadline already past still gives
  // true when nothing runs.
  return a.idle.wait_until(lk, deadline, [&] { return a.running == 0; });
}

// The thread is built in a local, so *t changes only on success. *t must not hold a joinable
// thread, because move assignment onto one ends the process.
Error StartThread(std::thread* t, std::function<void()> fn) {
  std::thread fresh;
  if (Error err = newThread(&fresh, std::move(fn))) return err;
  *t = std::move(fresh);
  return {};
}

namespace {

// Takes ownership of the heap-allocated function passed as arg and destroys it after the call.
extern "C" void* runDetached(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Error StartDetachedThread(std::function<void()> fn) {
  if (failNow()) {
    return threadError(EAGAIN);
  }
  std::unique_ptr<std::function<void()>> arg(new (std::nothrow) std::function<void()>(std::move(fn)));
  if (!arg) return threadError("out of memory");
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return threadError(rc);
  int rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  // arg keeps ownership until the creation is known to have succeeded; on failure it destroys the
  // function unrun.
  if (rc == 0) rc = ::pthread_create(&id, &attr, runDetached, arg.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return threadError(rc);
  (void)arg.release();  // the thread owns it now
  return {};
}

void SetFailThreadCreationForTesting(bool fail) {
  FailForTesting& f = failForTesting();
  f.allowed.store(0);
  f.fail.store(fail, std::memory_order_release);
}

void FailThreadCreationAfterForTesting(int after) {
  FailForTesting& f = failForTesting();
  // The allowance is stored before fail is released, so a creation that sees fail set here also
  // sees the allowance.
  f.allowed.store(after);
  f.fail.store(true, std::memory_order_release);
}

}  // namespace foundation::concurrency
