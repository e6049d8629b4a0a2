// The event loop's signal notes: a stop from outside is noted and wakes the wait, never acted on
// inside a handler.
#include "event/event_loop.h"

#include <gtest/gtest.h>

#include <csignal>

#include "clock/clock.h"

namespace satcon {
namespace {

void (*tstp_handler())(int) {
  struct sigaction now {};
  ::sigaction(SIGTSTP, nullptr, &now);
  return now.sa_handler;
}

TEST(EventLoopStop, StopFromOutsideIsNotedOnceAndWakesTheWait) {
  SystemClock clock;
  ::signal(SIGTSTP, SIG_DFL);
  {
    EventLoop loop(clock, {SIGTERM});
    loop.catch_stop();
    EXPECT_FALSE(loop.take_stop());
    // Caught: the test process goes on instead of stopping.
    ASSERT_EQ(::raise(SIGTSTP), 0);
    loop.wait(clock.steady_ms() + 10'000);  // returns at once: the note woke it
    EXPECT_TRUE(loop.take_stop());
    EXPECT_FALSE(loop.take_stop());
    EXPECT_EQ(loop.exit_signal(), 0) << "a stop is not an ending";
  }
  EXPECT_EQ(tstp_handler(), SIG_DFL) << "the loop gives the default back";
}

TEST(EventLoopStop, IgnoredStopStaysIgnored) {
  SystemClock clock;
  ::signal(SIGTSTP, SIG_IGN);
  {
    EventLoop loop(clock, {SIGTERM});
    loop.catch_stop();
    EXPECT_EQ(tstp_handler(), SIG_IGN);
    ASSERT_EQ(::raise(SIGTSTP), 0);
    EXPECT_FALSE(loop.take_stop());
  }
  EXPECT_EQ(tstp_handler(), SIG_IGN);
  ::signal(SIGTSTP, SIG_DFL);
}

}  // namespace
}  // namespace satcon
