/*
 * Checks how sets of pin state flags turn into text and how the flags lie in their integer. One
 * table drives String, Name and Export over the same values; a second test joins allStates into
 * one value to pin down the order, the names and the bits.
 */
#include "privnet/navigator/state.hpp"

#include <gtest/gtest.h>

namespace privnet::navigator {
namespace {

TEST(PinStateTest, Texts) {
  struct Case {
    PinState s;
    std::string str;
    std::string name;
    std::vector<std::string> exported;
  } cases[] = {
      {StateNone, "None", "None", {}},
      {StateSummaryRegard, "Reachable, Active", "Unknown", {"Reachable", "Active"}},
      {StateIsHomeHub, "IsHomeHub", "IsHomeHub", {"IsHomeHub"}},
      {static_cast<PinState>(128), "None", "Unknown", {}},
      {StateSummaryDisregard, "Invalid, Superseded, Failing, Offline, UsageDiscouraged, IsHomeHub",
       "Unknown", {"Invalid", "Superseded", "Failing", "Offline", "UsageDiscouraged", "IsHomeHub"}},
      {StateTrusted | StateInvalid, "Invalid, Trusted", "Unknown", {"Invalid", "Trusted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.s));
    EXPECT_EQ(String(c.s), c.str);
    EXPECT_EQ(Name(c.s), c.name);
    EXPECT_EQ(Export(c.s), c.exported);
  }
}

TEST(PinStateTest, EveryFlagHasItsName) {
  std::vector<std::string> want = {"Invalid", "Superseded", "Failing", "Offline",
                                   "HasRequiredInfo", "Reachable", "Active", "Trusted",
                                   "UsageDiscouraged", "UsageAsHomeDiscouraged",
                                   "UsageAsDestinationDiscouraged", "IsHomeHub"};
  PinState all = StateNone;
  for (PinState f : allStates) all |= f;
  EXPECT_EQ(Export(all), want);
  // The twelve flags fill bits 0 to 6 and 8 to 12. Bit 7 belongs to none, hence 0x1F7F, and hence
  // the 128 in the table above has an empty export.
  EXPECT_EQ(static_cast<uint16_t>(all), 0x1F7F);
  EXPECT_TRUE(Has(all, StateSummaryRegard));
  // Has asks for each bit of the mask, while HasAnyOf is content with one.
  EXPECT_FALSE(Has(StateReachable, StateSummaryRegard));
  EXPECT_TRUE(HasAnyOf(StateReachable, StateSummaryRegard));
}

}  // namespace
}  // namespace privnet::navigator
