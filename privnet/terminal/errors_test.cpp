/*
 * Checks the terminal error values and, in the last test, the permission bits. The error tests
 * cover the registry, the split into normal endings and failures, the texts and causes of derived
 * errors, and the search through wrapped errors. They share the process-wide table, which the
 * accessors build when needed, so they do not depend on running in a given order.
 */
#include "privnet/terminal/errors.hpp"

#include <gtest/gtest.h>

#include "foundation/concurrency/context.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "privnet/terminal/internal.hpp"
#include "privnet/terminal/permission.hpp"

namespace privnet::terminal {
namespace {

namespace errors = foundation::errors;

TEST(Errors, RegistryHoldsTheTwentyThreeErrors) {
  InitComponent();
  InitComponent();  // idempotent
  int registered = 0;
  // An int, because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int id = 0; id < 256; ++id) {
    const Error& e = RegisteredError(static_cast<uint8_t>(id));
    if (!e) continue;
    ++registered;
    EXPECT_EQ(e.ID(), id);
    EXPECT_FALSE(e.IsExternal());
  }
  EXPECT_EQ(registered, 23);
  EXPECT_EQ(ErrPermissinDenied().Message(), "permission denied");
  EXPECT_EQ(ErrQueueOverflow().Message(), "queue overflowed");
  EXPECT_EQ(ErrTimeout().ID(), 62);
  // The cancellation error is the context kit's own.
  EXPECT_TRUE(errors::Is(ErrCanceled(), foundation::concurrency::ErrCanceled()));
}

TEST(Errors, RegisteringAnIdentifierTwiceStopsTheProgram) {
  // This style runs the test binary afresh for the child process, so threads already running in
  // this one do not disturb the check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A table of its own keeps the process-wide one unchanged, so the count of 23 holds in either
  // order of the tests.
  detail::ErrorTable table;
  detail::registerError(table, 7, errors::New("seven"));
  EXPECT_DEATH(detail::registerError(table, 7, errors::New("again")),
               "error with id 7 already registered");
}

TEST(Errors, OKAndErrorClasses) {
  // The cases sit at the edges of the rule: 5 is normal by range although unregistered, 9 is
  // normal for want of a cause, and 0 and 8 lie just outside 1 to 7.
  struct Case {
    const char* name;
    Error err;
    bool ok;
  } cases[] = {
      {"absent", Error(), true},
      {"no activity", ErrNoActivity(), true},
      {"stopping", ErrStopping(), true},
      {"explicit ack, external", ErrExplicitAck().AsExternal(), true},
      {"unregistered 5", Error::Make(5, false, errors::New("five")), true},
      {"without cause", Error::Make(9, false, errors::Error()), true},
      {"unknown error (0)", ErrUnknownError(), false},
      {"timeout", ErrTimeout(), false},
      {"8", ErrInternalError(), false},
      {"derived failure", ErrTimeout().With("slow"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.IsOK(), c.ok) << c.name;
    EXPECT_EQ(c.err.IsError(), !c.ok) << c.name;
  }
}

TEST(Errors, DerivedTextsKeepIdentifierAndCauses) {
  // The 7 is formatted into the text but is no error, so it adds no cause.
  Error with = ErrInvalidOptions().With("unknown flow control type: {}", 7);
  EXPECT_EQ(with.Message(), "invalid options: unknown flow control type: 7");
  EXPECT_EQ(with.ID(), 15);

  Error wrapped = ErrMalformedData().Wrap("failed to handle");
  EXPECT_EQ(wrapped.Message(), "failed to handle: malformed data");

  // The external mark stays in the text of a derived error, which is local.
  Error ext = ErrTryAgainLater().AsExternal();
  EXPECT_EQ(ext.Message(), "[ext] try again later");
  Error derived = ext.With("retry");
  EXPECT_EQ(derived.Message(), "[ext] try again later: retry");
  EXPECT_FALSE(derived.IsExternal());
  // Marking an external error again must not put a second "[ext] " in front.
  EXPECT_EQ(ext.AsExternal().Message(), "[ext] try again later");

  // Errors formatted into the text stay attached as causes.
  Error withCause =
      ErrMalformedData().With("failed to parse: {}", foundation::formats::varint::ErrBufTooSmall());
  EXPECT_EQ(withCause.Message(), "malformed data: failed to parse: varint: buf too small");
  // The general search has to pass through the terminal error and its derived text to reach the
  // varint error.
  EXPECT_TRUE(errors::Is(withCause, foundation::formats::varint::ErrBufTooSmall()));

  // Absent stays absent.
  EXPECT_FALSE(Error().With("x"));
  EXPECT_FALSE(Error().Wrap("x"));
  EXPECT_FALSE(Error().AsExternal());
  EXPECT_EQ(Error().Message(), "<nil>");
  EXPECT_FALSE(Error().Unwrap());
  EXPECT_EQ(ErrStopping().Unwrap().Message(), "stopping");
}

TEST(Errors, IsComparesIdentifiersThroughWrapping) {
  Error derived = ErrStopping().With("terminal is being abandoned").AsExternal();
  EXPECT_TRUE(derived.Is(ErrStopping()));
  EXPECT_FALSE(derived.Is(ErrTimeout()));
  EXPECT_FALSE(Error().Is(ErrStopping()));

  // The outer error is not a terminal error, so Is and From must descend into its causes to find
  // one.
  foundation::Error kit = errors::Wrap(derived, "worker failed");
  EXPECT_TRUE(Is(kit, ErrStopping()));
  EXPECT_FALSE(Is(kit, ErrTimeout()));
  // Equal text is not enough; a match needs a terminal error with that identifier.
  EXPECT_FALSE(Is(errors::New("stopping"), ErrStopping()));
  EXPECT_FALSE(Is(foundation::Error(), ErrStopping()));

  Error found = Error::From(kit);
  EXPECT_EQ(found.ID(), 2);
  // Below the external error lies the registered ErrStopping, which is not external. The flag
  // shows that From stopped at the outer one.
  EXPECT_TRUE(found.IsExternal());
  EXPECT_FALSE(Error::From(errors::New("plain")));
}

TEST(Permissions, Has) {
  // Has needs every required bit: one of the two is refused, additional bits do no harm, and
  // requiring none succeeds whatever is held.
  Permission both = MayExpand | MayConnect;
  struct Case {
    Permission held, required;
    bool want;
  } cases[] = {
      {NoPermission, NoPermission, true},
      {IsCraneController, NoPermission, true},
      {MayExpand, both, false},
      {MayConnect, both, false},
      {both, both, true},
      {both | IsHubOwner, MayConnect, true},
      {IsHubAdvisor, IsHubOwner, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.held.Has(c.required), c.want) << c.held.Bits() << " has " << c.required.Bits();
  }
  // Literal values pin the bit positions, so moving a constant to another bit fails here.
  EXPECT_EQ(IsCraneController.Bits(), 0x8000);
  EXPECT_EQ(IsHubAdvisor.Bits(), 0x0200);
}

}  // namespace
}  // namespace privnet::terminal
