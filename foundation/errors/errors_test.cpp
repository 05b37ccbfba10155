/*
 * Checks error values for nil as success, for text and identity through wraps and joins, for
 * lookup by detail type, and for Result. Text and identity are tested separately, because a
 * wrapped sentinel must still match while a new error with equal text must not.
 */
#include "foundation/errors/errors.hpp"

#include <gtest/gtest.h>

namespace errors = foundation::errors;
using foundation::Error;
using foundation::Result;

namespace {

const Error& ErrSentinel() {
  static const Error e = errors::Sentinel("sentinel hit");
  return e;
}

TEST(Errors, NilIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "<nil>");
  EXPECT_FALSE(errors::Wrap(Error(), "ctx"));
  EXPECT_FALSE(errors::Join({Error(), Error()}));
}

TEST(Errors, WrapPrefixesContextAndIsFindsSentinelThroughTwoWraps) {
  Error e = errors::Wrapf(errors::Wrap(ErrSentinel(), "inner"), "outer {}", 7);
  EXPECT_EQ(e.Message(), "outer 7: inner: sentinel hit");
  EXPECT_TRUE(errors::Is(e, ErrSentinel()));
  // Same text is not the same error.
  EXPECT_FALSE(errors::Is(errors::New("sentinel hit"), ErrSentinel()));
}

TEST(Errors, JoinKeepsEveryCauseRecognisable) {
  Error a = errors::New("a");
  // The nil in the middle is dropped and leaves no blank line in the joined text.
  Error j = errors::Join({a, Error(), errors::Wrap(ErrSentinel(), "b")});
  EXPECT_EQ(j.Message(), "a\nb: sentinel hit");
  EXPECT_TRUE(errors::Is(j, a));
  EXPECT_TRUE(errors::Is(j, ErrSentinel()));
}

// Does not override Causes(), so it inherits the empty list and ends a chain as a leaf.
struct CodeError : errors::Detail {
  int code = 404;
  std::string Message() const override { return "code " + std::to_string(code); }
};

TEST(Errors, AsFindsTypedDetailInChain) {
  Error e = errors::Wrap(Error(std::make_shared<CodeError>()), "fetch");
  // The pointer leads into the node owned by e, so e must outlive it.
  const CodeError* c = errors::As<CodeError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 404);
  EXPECT_EQ(fmt::format("{}", e), "fetch: code 404");
}

Result<int> Half(int v) {
  if (v % 2) return errors::Unexpected(errors::Errorf("odd value {}", v));
  return v / 2;
}

TEST(Errors, ResultCarriesValueOrError) {
  EXPECT_EQ(*Half(4), 2);
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "odd value 3");
}

}  // namespace
