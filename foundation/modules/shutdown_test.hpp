// Stops a started framework after the test binary's last test: a module
// worker left running into the process's exit races the libraries' exit
// handlers (OpenSSL's cleanup, for one) that tear down what it uses.
#pragma once

#include <gtest/gtest.h>

#include "foundation/modules/modules.hpp"

namespace foundation::modules::testing {

inline void ShutdownAfterLastTest(Framework* fw) {
  class Stop final : public ::testing::Environment {
   public:
    explicit Stop(Framework* fw) : fw_(fw) {}
    void TearDown() override { (void)fw_->Shutdown(); }

   private:
    Framework* fw_;
  };
  // Environments added while tests run are still torn down after the last one.
  ::testing::AddGlobalTestEnvironment(new Stop(fw));
}

}  // namespace foundation::modules::testing
