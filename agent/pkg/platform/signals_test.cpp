/*
 * Raises each stop signal in the test's own process and checks that a live StopSignals cancels its
 * context, and that the next listener starts without a leftover request.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "agent/pkg/platform/signals.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::platform {
namespace {

TEST(StopSignals, EachStopRequestEndsTheContext) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Context ctx = Context::background().with_cancel();
    {
      StopSignals signals(ctx);
      EXPECT_FALSE(ctx.done());
      ASSERT_EQ(raise(sig), 0);
      // The cancelling may come from the watcher thread, so it is waited for.
      EXPECT_TRUE(testutil::eventually([&] { return ctx.done(); })) << sig;
      EXPECT_EQ(ctx.err()->text(), "context canceled");
    }
    // A later listener does not see the earlier request.
    Context next = Context::background().with_cancel();
    StopSignals again(next);
    EXPECT_FALSE(testutil::eventually([&] { return next.done(); }, std::chrono::milliseconds(150)));
  }
}

}  // namespace
}  // namespace corvane::platform
