// The raw and text captures: timestamps written before each frame, and write failures.
#include "console/captures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <string>
#include <vector>

#include "kiss/kiss.h"
#include "support/frames.h"
#include "temp_dir.h"
#include "tnc/port.h"

namespace satcon::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t C0 = 0xC0, DB = 0xDB;

// Bytes handed out in runs of the sizes the test chooses, as a line's ring would.
class ChunkPort final : public PortReader {
 public:
  void arrive(const Bytes& b) { ready_.insert(ready_.end(), b.begin(), b.end()); }
  std::size_t run = 7;
  bool has_data() override { return !ready_.empty(); }
  std::size_t take(uint8_t* out, std::size_t max) override {
    const std::size_t n = std::min({max, ready_.size(), run});
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = ready_.front();
      ready_.pop_front();
    }
    return n;
  }

 private:
  std::deque<uint8_t> ready_;
};

using support::kiss;

// The capture with every timestamp frame taken out, and the times they carried, in order.
Bytes strip_timestamps(const Bytes& in, std::vector<int64_t>& times) {
  Bytes out;
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] == C0 && i + 1 < in.size() && in[i + 1] == kKissTimestamp) {
      // FEND, 09h, eight bytes (escaped), FEND.
      uint64_t ms = 0;
      std::size_t j = i + 2;
      int got = 0;
      for (; j < in.size() && got < 8; ++got) {
        uint8_t b = in[j++];
        if (b == DB) b = in[j++] == 0xDC ? C0 : DB;
        ms = (ms << 8) | b;
      }
      if (got == 8 && j < in.size() && in[j] == C0) {
        times.push_back(static_cast<int64_t>(ms));
        i = j + 1;
        continue;
      }
    }
    out.push_back(in[i++]);
  }
  return out;
}

TEST(Captures, TimestampsGoBeforeEachFrameAndNothingElseChanges) {
  uint32_t seed = 99;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Frames sharing FENDs or not, idle fill, garbage, short and oversized frames.
    Bytes stream;
    std::size_t frames = 0;
    for (int piece = 0; piece < 30; ++piece) {
      Bytes f(next() % 4 == 0 ? next() % 14 : (next() % 8 == 0 ? 300 + next() % 100 : 14 + next() % 200));
      for (uint8_t& b : f) b = next() % 6 == 0 ? (next() % 2 ? C0 : DB) : static_cast<uint8_t>(next() % 0xB0);
      Bytes k = kiss(f);
      if (!stream.empty() && stream.back() == C0 && next() % 2) k.erase(k.begin());
      stream.insert(stream.end(), k.begin(), k.end());
      frames += f.size() >= 14 && f.size() <= 299;
      if (next() % 5 == 0) stream.insert(stream.end(), 1 + next() % 3, C0);
      if (next() % 7 == 0) stream.insert(stream.end(), {0x41, 0x42, DB});
    }
    // The run sizes put the frames' boundaries everywhere.
    TempDir dir;
    FixedClock clock(1766300000);
    ChunkPort port;
    port.run = 1 + next() % 90;
    LineFrames rx(port, clock);
    Captures cap;
    cap.timestamps = true;
    cap.clock = &clock;
    ASSERT_TRUE(cap.open(dir.file("raw").c_str(), dir.file("txt").c_str()));
    port.arrive(stream);
    std::vector<int64_t> given_at;
    for (int len; (len = rx.next(&cap)) >= 0;) {
      given_at.push_back(clock.now_ms());
      clock.advance_ms(250);
    }
    cap.close();
    EXPECT_EQ(cap.take_failure(), 0);
    ASSERT_EQ(given_at.size(), frames);

    const std::string raw = dir.read("raw");
    const Bytes written(raw.begin(), raw.end());
    std::vector<int64_t> times;
    EXPECT_EQ(strip_timestamps(written, times), stream) << "only timestamp frames were added";
    EXPECT_EQ(times, given_at) << "one before each frame, with the time its closing FEND was taken";

    // Read back, each frame carries its own time.
    CaptureReader reader(written.data(), written.size());
    FrameBuffer buffer;
    std::vector<int64_t> read_times;
    while (reader.next_frame(buffer) >= 0) read_times.push_back(reader.frame_time_ms());
    EXPECT_EQ(read_times, given_at);
  }
}

TEST(Captures, AFrameInProgressAtCloseIsWrittenAsItCame) {
  TempDir dir;
  FixedClock clock(1000);
  ChunkPort port;
  LineFrames rx(port, clock);
  Captures cap;
  cap.timestamps = true;
  cap.clock = &clock;
  ASSERT_TRUE(cap.open(dir.file("raw").c_str(), dir.file("txt").c_str()));
  const Bytes half = {C0, 0x00, 0x41, 0x42, 0x43};
  port.arrive(half);
  EXPECT_EQ(rx.next(&cap), -1);
  cap.close();
  EXPECT_EQ(dir.read("raw"), as_string(half));
}

TEST(Captures, AWriteFailureTurnsTheCaptureOffWithItsReason) {
  // A pipe whose reader has gone fails with EPIPE (SIGPIPE ignored, as the console does).
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(p[1]);
  struct Case {
    const char* name;
    std::string raw, txt;
    int err;
  };
  TempDir dir;
  const Case cases[] = {
      {"raw file on a full disk", "/dev/full", dir.file("t1"), ENOSPC},
      {"text file on a full disk", dir.file("r2"), "/dev/full", ENOSPC},
      {"raw file into a closed pipe", pipe_path, dir.file("t3"), EPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captures cap;
    ASSERT_TRUE(cap.open(c.raw.c_str(), c.txt.c_str()));
    KissDeframer d;
    const uint8_t bytes[] = {C0, 0x00, 0x41};
    cap.raw_bytes(bytes, sizeof bytes, d);
    cap.append_text("text\n", 5);
    EXPECT_EQ(cap.take_failure(), 0) << "buffered so far";
    cap.flush();
    EXPECT_FALSE(cap.on());
    EXPECT_EQ(cap.raw_capture, nullptr);
    EXPECT_EQ(cap.text_capture, nullptr);
    EXPECT_EQ(cap.take_failure(), c.err);
    EXPECT_EQ(cap.take_failure(), 0) << "told once";
  }
  close(p[1]);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(Captures, FlushedAtTheLatestEvery100msWhileBytesKeepComing) {
  TempDir dir;
  Captures cap;
  ASSERT_TRUE(cap.open(dir.file("raw").c_str(), dir.file("txt").c_str()));
  KissDeframer d;
  const uint8_t b[] = {0x41};
  cap.flush_if_due(1000);
  cap.raw_bytes(b, 1, d);
  cap.flush_if_due(1099);
  EXPECT_EQ(dir.read("raw"), "") << "not yet due";
  cap.flush_if_due(1100);
  EXPECT_EQ(dir.read("raw"), "A");
  cap.close();
}

}  // namespace
}  // namespace satcon::test
