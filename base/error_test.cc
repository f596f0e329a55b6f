/*
 * Checks that wrapping and joining keep an error's identity, message and typed detail reachable,
 * and that Result carries either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kErrNamed("queue: empty");

TEST(Error, WrapKeepsIdentityAndChainsMessages) {
  // The inner wrap gives "drain: queue: empty", and the outer one puts "report 7: " in front.
  Error wrapped = Wrapf(Wrap(kErrNamed, "drain"), "report {}", 7);
  EXPECT_EQ(wrapped.message(), "report 7: drain: queue: empty");
  EXPECT_TRUE(wrapped.Is(kErrNamed));
  // Same text is not the same error.
  EXPECT_FALSE(wrapped.Is(Error("queue: empty")));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "drain: queue: empty");
}

TEST(Error, JoinFindsEveryMember) {
  Error other("other");
  Error joined = Join({Error("first"), Wrap(kErrNamed, "second"), other});
  EXPECT_EQ(joined.message(), "first\nsecond: queue: empty\nother");
  EXPECT_TRUE(joined.Is(kErrNamed));
  EXPECT_TRUE(Wrap(joined, "outer").Is(other));
  // The search goes from an error down to what it holds, never up to a join; this "first" is also
  // a new node.
  EXPECT_FALSE(Error("first").Is(joined));
}

TEST(Error, ResultCarriesErrorOrValue) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail("odd value {}", v);
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "odd value 3");
}

}  // namespace
}  // namespace base

TEST(Error, DetailFoundThroughWrapsAndJoins) {
  struct Answer {
    int status;
  };
  const base::Error e = base::Error::WithDetail("api: 404 gone", Answer{404});
  // As must pass through the wrap's cause, then skip the join's first member, which has no detail,
  // to reach the second.
  const base::Error wrapped = base::Wrap(base::Join({base::Error("other"), e}), "call");
  ASSERT_NE(wrapped.As<Answer>(), nullptr);
  EXPECT_EQ(wrapped.As<Answer>()->status, 404);
  EXPECT_EQ(base::Error("plain").As<Answer>(), nullptr);
  // A detail is found by its exact registered type, so asking for int yields null although Answer
  // holds one.
  EXPECT_EQ(wrapped.As<int>(), nullptr);
}
