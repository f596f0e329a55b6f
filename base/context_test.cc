/*
 * Checks how cancellation, reasons and deadlines pass from parent to child, and that Sleep returns
 * early when its context ends.
 */
#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Context, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_TRUE(ctx.Sleep(kMillisecond));
}

TEST(Context, CancelReachesChildrenWithTheReason) {
  Context root;
  auto [parent, cancel] = WithCancel(root);
  // The hour is far longer than the test runs, so only the parent's cancel can end this child.
  auto [child, child_cancel] = WithTimeout(parent, kHour);
  const Error why("the companion is quitting");
  cancel(why);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(why));
  EXPECT_TRUE(child.StopToken().stop_requested());
  // A second cancel keeps the first reason.
  cancel();
  EXPECT_TRUE(parent.Err()->Is(why));
  EXPECT_FALSE(root.Err());
}

TEST(Context, ChildOfCancelledParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  // No later cancel is needed, since linking to a stopped parent cancels the child at once.
  auto [child, unused] = WithCancel(parent);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
}

TEST(Context, DeadlineEndsSleepEarlyAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context(), 20 * kMillisecond);
  auto [later, unused] = WithTimeout(ctx, kHour);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  const auto start = std::chrono::steady_clock::now();
  auto s = later.Sleep(10 * kSecond);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kDeadlineExceeded));
  // Five seconds leaves room for a slow machine, yet still proves that the inherited 20 ms cut the
  // 10 s sleep short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(IsContextError(Wrap(s.error(), "post /v1/reports")));
}

TEST(Context, CancelWakesASleeper) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  auto s = ctx.Sleep(10 * kSecond);
  // Joined before the ASSERT, which may return from the test; destroying a thread that is still
  // joinable would terminate the program.
  t.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kCanceled));
}

}  // namespace
}  // namespace base
