#include "foundation/modules/internal.hpp"

#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace foundation::modules {

errors::Error spawn(std::function<void()> fn) { return concurrency::TrySpawn(std::move(fn)); }

void reportError(const Module& m, const std::string& taskName, const errors::Error& err) {
  m.NewErrorMessage(taskName, err)->Report();
}

void Module::ReportChannel::Send(Report r) const {
  // A receiver that gave up never takes it; the sender must not wait forever.
  (void)concurrency::Select(
      {concurrency::SendCase(ch_, std::move(r)), concurrency::SignalCase(abandoned_)});
}

Module::Report Module::ReportChannel::Receive() const { return *ch_.Receive().item; }

}  // namespace foundation::modules
