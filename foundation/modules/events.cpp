/*
 * Lets modules publish named events and run hooks that other modules attach to them. An event must
 * be registered before a hook can be attached, and its hooks are stored with the module that owns
 * it. Triggering or injecting copies the eligible hooks under the owner's lock, then gives each
 * its own thread, which waits for both modules and runs the hook as a worker of the hooking
 * module. A single framework-wide subscription function, once set, also receives the fired events.
 */
#include <fmt/format.h>

#include "foundation/concurrency/select.hpp"

#include "foundation/modules/internal.hpp"
#include "foundation/modules/modules.hpp"

namespace foundation::modules {

using errors::Error;

void Module::RegisterEvent(const std::string& event, bool expose) {
  std::unique_lock l(eventHooksLock_);
  // A repeated registration changes nothing: the first expose choice and the hooks attached so far
  // stay.
  if (eventHooks_.contains(event)) return;
  Event e;
  e.hooks.reserve(1);
  e.internal = !expose;
  eventHooks_.emplace(event, std::move(e));
}

Error Module::RegisterEventHook(const std::string& module, const std::string& event,
                                std::string description, EventHookFn fn) {
  Module* em = module == name_ ? this : fw_->GetModule(module);
  if (!em) return errors::Errorf("module \"{}\" does not exist", module);
  std::unique_lock l(em->eventHooksLock_);
  auto it = em->eventHooks_.find(event);
  if (it == em->eventHooks_.end()) {
    return errors::Errorf("event \"{}/{}\" does not exist", em->name_, event);
  }
  // The hook sits in the event owner's list but remembers this module, whose state later decides
  // whether it runs and whose worker it becomes.
  it->second.hooks.push_back(EventHook{std::move(description), this, std::move(fn)});
  return {};
}

void Module::TriggerEvent(const std::string& event, std::any data) {
  if (!OnlineSoon()) return;
  // One immutable payload is shared by all hook threads and the subscription worker, and lives
  // until the last of them lets go.
  auto shared = std::make_shared<const std::any>(std::move(data));
  errors::Error spawnErr = spawn([this, event, shared] {
    // Hooks are copied so that the lock is released before any thread is started.
    std::vector<EventHook> hooks;
    bool internal = false;
    {
      std::shared_lock l(eventHooksLock_);
      auto it = eventHooks_.find(event);
      if (it == eventHooks_.end()) {
        l.unlock();
        fw_->logf(LogLevel::Warning, "{}: tried to trigger non-existent event \"{}\"", name_,
                  event);
        return;
      }
      internal = it->second.internal;
      for (const auto& h : it->second.hooks) {
        if (h.hookingModule->OnlineSoon()) hooks.push_back(h);
      }
    }
    errors::Error hookErr;
    for (auto& h : hooks) {
      // Copied first because the capture below moves h away, and the warning still needs the text.
      std::string description = h.description;
      errors::Error err =
          spawn([this, h = std::move(h), event, shared] { runEventHook(this, h, event, shared); });
      // Only the first failure is logged, but the loop still tries the remaining hooks.
      if (err && !hookErr) {
        hookErr = err;
        fw_->logf(LogLevel::Warning, "{}: cannot run hook {:?} of event \"{}\": {}", name_,
                  description, event, err.Message());
      }
    }
    if (fw_->eventSubscriptionFuncReady_.load()) {
      startSubscriptionWorker(name_, event, internal, shared);
    }
  });
  if (spawnErr) {
    fw_->logf(LogLevel::Warning, "{}: cannot trigger event \"{}\": {}", name_, event,
              spawnErr.Message());
  }
}

// Fires an event of another module in this module's name. Unlike TriggerEvent it looks up the
// event on the caller's thread, so a bad name or state comes back as an error; failures inside
// hooks are only logged.
Error Module::InjectEvent(const std::string& sourceEvent, const std::string& targetModule,
                          const std::string& targetEvent, std::any data) {
  if (!OnlineSoon()) return errors::New("module not yet started");
  if (!fw_->modulesLocked_.load()) return errors::New("module system not yet started");
  Module* target = fw_->GetModule(targetModule);
  if (!target) return errors::Errorf("module \"{}\" does not exist", targetModule);

  std::vector<EventHook> hooks;
  bool internal = false;
  {
    std::shared_lock l(target->eventHooksLock_);
    auto it = target->eventHooks_.find(targetEvent);
    if (it == target->eventHooks_.end()) {
      return errors::Errorf("module \"{}\" has no event named \"{}\"", targetModule, targetEvent);
    }
    internal = it->second.internal;
    for (const auto& h : it->second.hooks) {
      if (h.hookingModule->OnlineSoon()) hooks.push_back(h);
    }
  }
  auto shared = std::make_shared<const std::any>(std::move(data));
  for (auto& h : hooks) {
    std::string description = h.description;
    if (errors::Error err = spawn([this, h = std::move(h), sourceEvent, shared] {
          runEventHook(this, h, sourceEvent, shared);
        })) {
      // Returns at the first hook that gets no thread. Hooks started earlier keep running, while
      // later ones and the subscription function are not called.
      return errors::Errorf("cannot run hook {:?} of event \"{}\": {}", description, targetEvent,
                            err.Message());
    }
  }
  if (fw_->eventSubscriptionFuncReady_.load()) {
    // Subscribers see the target's module and event name, whereas the hooks above are labelled
    // with this module and sourceEvent.
    startSubscriptionWorker(targetModule, targetEvent, internal, shared);
  }
  return {};
}

void Module::runEventHook(Module* trigger, const EventHook& hook, const std::string& event,
                          const std::shared_ptr<const std::any>& data) {
  Module* hooking = hook.hookingModule;
  // Wait for both ends to be online; a stop of either drops the call.
  if (!trigger->waitUntilOnline(hooking)) return;
  if (!hooking->waitUntilOnline(trigger)) return;
  // For example "event hook config/config change -> user/reload".
  std::string worker = fmt::format("event hook {}/{} -> {}/{}", trigger->name_, event,
                                   hooking->name_, hook.description);
  errors::Error err =
      hooking->RunWorker(worker, [&](const Context& ctx) { return hook.fn(ctx, *data); });
  if (err) {
    hooking->fw_->logf(LogLevel::Warning, "{}: failed to execute event hook {}/{} -> {}/{}: {}",
                       hooking->name_, trigger->name_, event, hooking->name_, hook.description,
                       err.Message());
  }
}

void Module::startSubscriptionWorker(const std::string& module, const std::string& event,
                                     bool internal, const std::shared_ptr<const std::any>& data) {
  EventSubscriptionFn fn = fw_->eventSubscriptionFunc_;
  // Captures by value, since the worker may run after this function has returned.
  StartWorker("event subscription", [fn, module, event, internal, data](const Context&) {
    fn(module, event, internal, *data);
    return errors::Error();
  });
}

bool Framework::SetEventSubscriptionFunc(EventSubscriptionFn fn) {
  bool expected = false;
  // Claims the slot, so a later or concurrent second caller gets false and the function is never
  // replaced.
  if (!eventSubscriptionFuncEnabled_.compare_exchange_strong(expected, true)) return false;
  eventSubscriptionFunc_ = std::move(fn);
  // Set only after the function is stored: firing code checks this flag before it copies the
  // function without a lock.
  eventSubscriptionFuncReady_.store(true);
  return true;
}

}  // namespace foundation::modules
