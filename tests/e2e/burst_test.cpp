// 10,000 frames written back to back at full pty speed while capture is on: none may be lost.
// The receive ring is far smaller than the burst, so this holds only if the console keeps up or
// holds the writer back (a pty's buffer blocks a writer whose reader does not read).
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "e2e/fixture.h"

namespace satcon::e2e {
namespace {

constexpr int kFrames = 10000;
constexpr std::chrono::minutes kBurstTimeout{5};  // only a failing run waits this long

std::string burst_info(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "burst %05d", i);
  return buf;
}

std::string burst_text(int i) { return "N0CALL-0>W1AW-0 NR=0 P/F=0 NS=0 PID=F0\n" + burst_info(i) + "\n"; }

using Burst = ConsoleTest;

TEST_F(Burst, EveryFrameReachesTheTextCaptureInOrder) {
  start({"D"});
  capture_on("burst.kss", "burst.txt");

  std::string wire;
  for (int i = 1; i <= kFrames; ++i) {
    Ax25Frame f;
    f.dest = "W1AW";
    f.control = 0x00;
    f.info = burst_info(i);
    wire += kiss(ax25_frame(f));
  }
  std::atomic<bool> finished{false};
  bool written = false;
  const int done_fd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(done_fd, 0);
  std::thread writer([&] {
    written = run.tnc().write(wire, kBurstTimeout);
    finished = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(done_fd, &one, sizeof one);
  });
  // The console's own terminal output has to be read meanwhile, or it blocks painting.
  con().wait_until([&] { return finished.load(); }, kBurstTimeout + std::chrono::seconds(10), done_fd);
  writer.join();
  ::close(done_fd);
  ASSERT_TRUE(written) << "the console stopped taking bytes\n" << screen().dump();
  // All is written; what is still queued takes the console moments, so a lost frame fails here
  // within the usual timeout.
  EXPECT_TRUE(con().wait_for_text(burst_info(kFrames))) << screen().dump();

  capture_off();
  auto raw = read_file(file("burst.kss"));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), wire.size()) << "bytes in the raw capture";
  EXPECT_TRUE(*raw == wire) << "the raw capture differs from the bytes written";
  auto text = read_file(file("burst.txt"));
  ASSERT_TRUE(text.has_value());
  // Report how many arrived and the first frame that is missing or out of place, rather than
  // megabytes of diff.
  std::size_t found = 0;
  for (std::size_t at = text->find("burst "); at != std::string::npos; at = text->find("burst ", at + 1)) ++found;
  EXPECT_EQ(found, static_cast<std::size_t>(kFrames)) << "frames in the text capture";
  std::size_t pos = 0;
  for (int i = 1; i <= kFrames; ++i) {
    const std::string want = burst_text(i);
    ASSERT_EQ(text->compare(pos, want.size(), want), 0)
        << "frame " << i << " expected at offset " << pos << ", found: " << text->substr(pos, want.size());
    pos += want.size();
  }
  EXPECT_EQ(pos, text->size()) << "text after the last frame";

  keys("Q");
  expect_exit(0);
}

}  // namespace
}  // namespace satcon::e2e
