// The forwarding state as the console shows it (the two-column indicator and the monitor line),
// from a real forwarder posting to a local server on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "console/forwarding.h"
#include "support/frames.h"
#include "support/sids_server.h"
#include "temp_dir.h"

namespace satcon::test {
namespace {

using support::DownPort;
using support::TestServer;

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

class ForwardingState : public ::testing::Test {
 protected:
  void start(const std::string& url) {
    sids::Config cfg;
    cfg.urls = {url};
    cfg.station = {"PA3XYZ", 52.01, 4.35};
    cfg.version = "test";
    cfg.queue_path = dir_.file("queue.sqlite");
    Started<sids::Forwarder> started = sids::Forwarder::start(cfg);
    ASSERT_TRUE(started) << started.reason();
    forwarder_ = started.take();
    forwarding_ = std::make_unique<Forwarding>(forwarder_.get());
  }
  // Frames of times of their own: the same frame at the same recorded time waits only once.
  void offer(int n) {
    const support::Bytes frame = support::tlm("DOVE", {0, 100});
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(forwarder_->offer(frame.data(), frame.size(), 1797850562800 + offered_++, true), sids::Offer::queued);
  }

  // Takes each change as the monitor would, woken as the event loop would wake it, until the
  // indicator shows `want`; the lines it gave meanwhile are kept in lines_.
  bool wait_indicator(std::string_view want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      char indicator[3];
      std::string line;
      if (forwarding_->take_change(indicator, line)) {
        shown_ = indicator;
        if (!line.empty()) lines_.push_back(line);
        if (shown_ == want) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (readable(forwarding_->wakeup_fd(), static_cast<int>(left.count()))) forwarding_->woken();
    }
  }

  TempDir dir_;
  std::unique_ptr<sids::Forwarder> forwarder_;
  std::unique_ptr<Forwarding> forwarding_;
  std::string shown_;
  std::vector<std::string> lines_;
  int64_t offered_ = 0;
};

TEST_F(ForwardingState, AServerThatCannotBeReachedShowsItsLetterAndTheFramesWaiting) {
  DownPort down;  // outlives the forwarder
  ASSERT_GT(down.port(), 0);
  start(down.url());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_indicator("  ")) << "drawn once at start, blank with nothing waiting";
  char indicator[3];
  std::string line;
  EXPECT_FALSE(forwarding_->take_change(indicator, line)) << "nothing changed since";

  offer(1);
  ASSERT_TRUE(wait_indicator("U1")) << shown_;
  EXPECT_EQ(lines_, std::vector<std::string>{"SiDS 1 unreachable: a server cannot be reached"});

  // One more frame is one change (the server, failing, is not tried before its backoff). It wakes
  // the descriptor, and the wakeup alone clears it, before any pass takes the change: a wait
  // outside the monitor (a view, a prompt) is not woken by it over and over.
  offer(1);
  ASSERT_TRUE(readable(forwarding_->wakeup_fd(), 10000));
  forwarding_->woken();
  EXPECT_FALSE(readable(forwarding_->wakeup_fd(), 0));
  ASSERT_TRUE(wait_indicator("U2")) << shown_;

  offer(8);
  ASSERT_TRUE(wait_indicator("U+")) << shown_;  // ten waiting: more than a digit says
  EXPECT_EQ(lines_.size(), 1u) << "the same state: no new line";
}

TEST_F(ForwardingState, WhileSendingTheFramesWaitingAreCountedUpToNinePlus) {
  TestServer server;  // outlives the forwarder
  ASSERT_GT(server.port(), 0);
  server.hold_next();
  start(server.url());
  if (HasFatalFailure()) return;
  offer(1);
  ASSERT_TRUE(server.wait_holding());
  ASSERT_TRUE(wait_indicator(" 1")) << shown_;
  offer(98);
  ASSERT_TRUE(wait_indicator("99")) << shown_;
  offer(1);
  ASSERT_TRUE(wait_indicator("9+")) << shown_;
  server.release();
  ASSERT_TRUE(wait_indicator("  ")) << shown_;
  EXPECT_TRUE(lines_.empty()) << "sending all along: no state line";
  EXPECT_EQ(server.received().size(), 100u);
}

}  // namespace
}  // namespace satcon::test
