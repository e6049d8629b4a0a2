#include "tnc/kiss.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace satcon {
namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<Bytes>;

constexpr uint8_t C0 = 0xC0, DB = 0xDB, DC = 0xDC, DD = 0xDD;

// n data bytes that are neither FEND nor FESC, starting at `first`.
Bytes data(std::size_t n, uint8_t first = 0x41) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i % 64);
  return v;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// FEND, command 0, the data, FEND.
Bytes kiss(const Bytes& d) { return cat({{C0, 0x00}, d, {C0}}); }

// A FrameBuffer with guard bytes behind it: a reader that wrote past the buffer changes them.
struct GuardedBuffer {
  FrameBuffer frame;
  uint8_t guard[64];
  GuardedBuffer() { std::memset(guard, 0xA5, sizeof guard); }
  bool intact() const {
    for (uint8_t g : guard)
      if (g != 0xA5) return false;
    return true;
  }
  Bytes bytes(int len) const { return Bytes(frame.bytes, frame.bytes + len); }
};

// The port side for tests: bytes that are there now, and bursts that come at given clock times.
// wait() is where time passes, one second per call, so a reader that spun without waiting would
// never see time move; that is reported rather than hung on.
class ScriptedPort final : public PortReader {
 public:
  struct Burst {
    std::time_t at;
    Bytes bytes;
  };
  ScriptedPort(FixedClock& clock, std::vector<Burst> bursts) : clock_(clock), bursts_(std::move(bursts)) {
    release();
  }
  bool has_data() override { return !ready_.empty(); }
  int get_byte() override {
    if (ready_.empty()) {
      if (++misses_ > 100) {
        ADD_FAILURE() << "the reader polls the port without waiting";
        clock_.advance(1);
        misses_ = 0;
      }
      return -1;
    }
    const int b = ready_.front();
    ready_.pop_front();
    ++taken_;
    return b;
  }
  bool take_line_break() override {
    if (taken_ != break_after || broke_) return false;
    broke_ = true;
    return true;
  }
  void wait(int timeout_ms) override {
    EXPECT_GT(timeout_ms, 0);
    EXPECT_LE(timeout_ms, 1000);
    misses_ = 0;
    ++waits;
    clock_.advance(1);
    release();
  }
  std::size_t left() const { return ready_.size(); }
  int waits = 0;
  std::size_t break_after = SIZE_MAX;  // the line breaks after this many bytes

 private:
  void release() {
    while (!bursts_.empty() && bursts_.front().at <= clock_.now()) {
      ready_.insert(ready_.end(), bursts_.front().bytes.begin(), bursts_.front().bytes.end());
      bursts_.erase(bursts_.begin());
    }
  }
  FixedClock& clock_;
  std::vector<Burst> bursts_;
  std::deque<uint8_t> ready_;
  std::size_t taken_ = 0;
  bool broke_ = false;
  int misses_ = 0;
};

// A memory stream standing in for the raw capture file.
struct MemoryCapture {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* file = open_memstream(&buf, &size);
  ~MemoryCapture() {
    if (file != nullptr) std::fclose(file);
    std::free(buf);
  }
  Bytes bytes() {
    std::fflush(file);
    return Bytes(buf, buf + size);
  }
};

Frames read_file_frames(const Bytes& input) {
  CaptureReader reader(input.data(), input.size());
  GuardedBuffer buffer;
  Frames frames;
  for (int len; (len = kiss_read_file_frame(buffer.frame, reader)) >= 0;) {
    EXPECT_GE(len, kMinFrameLength);
    EXPECT_LE(len, kMaxFrameLength);
    frames.push_back(buffer.bytes(len));
  }
  EXPECT_TRUE(buffer.intact());
  EXPECT_EQ(kiss_read_file_frame(buffer.frame, reader), -1);  // the end stays the end
  return frames;
}

// Reads the port until a read gives up at the deadline; returns the frames before that.
Frames read_port_frames(const Bytes& input, std::FILE* capture = nullptr) {
  FixedClock clock(1000);
  ScriptedPort port(clock, {{1000, input}});
  PortFrameSource src{port, clock, capture};
  GuardedBuffer buffer;
  Frames frames;
  for (int len; (len = kiss_read_port_frame(buffer.frame, src)) >= 0;) {
    EXPECT_GE(len, kMinFrameLength);
    EXPECT_LE(len, kMaxFrameLength);
    frames.push_back(buffer.bytes(len));
  }
  EXPECT_TRUE(buffer.intact());
  EXPECT_EQ(port.left(), 0u);
  return frames;
}

struct FramingCase {
  const char* name;
  Bytes input;
  Frames frames;
};

std::vector<FramingCase> framing_cases() {
  const Bytes a = data(14, 0x01), b = data(20, 0x21), c = data(40, 0x61);
  return {
      {"one frame", kiss(a), {a}},
      {"idle FENDs around and between frames", cat({{C0, C0}, kiss(a), {C0, C0, C0}, kiss(b)}), {a, b}},
      {"garbage before the first FEND is hunted over", cat({data(30), {DB, DC, 0x00}, kiss(a)}), {a}},
      {"only garbage", data(500), {}},
      {"13 bytes are skipped, their FEND opens the next", cat({{C0, 0x00}, data(13), kiss(a)}), {a}},
      {"an empty frame is skipped", cat({{C0, 0x00}, kiss(a)}), {a}},
      {"a shared FEND loses the second frame", cat({kiss(a), {0x00}, b, {C0, 0x00}, c, {C0}}), {a, c}},
      {"escaped FEND and FESC count once each", kiss(cat({data(12), {DB, DC, DB, DD}})),
       {cat({data(12), {C0, DB}})}},
      {"FESC and any other byte are both dropped", kiss(cat({data(14), {DB, 0x41}})), {data(14)}},
      {"FESC FESC TFEND is the data byte DCh", kiss(cat({data(13), {DB, DB, DC}})),
       {cat({data(13), {DC}})}},
      {"FESC FEND does not end the frame", kiss(cat({data(7), {DB, C0}, data(7, 0x50)})),
       {cat({data(7), data(7, 0x50)})}},
      {"the command byte is dropped unseen", cat({{C0, DB}, a, {C0}, {C0, 0x05}, b, {C0}}), {a, b}},
      {"timestamp frames of 8 bytes are short frames", cat({{C0, 0x09}, data(8), kiss(a), {C0, 0x09}, data(8), kiss(b)}),
       {a, b}},
      {"a frame cut off at the end is lost", cat({kiss(a), {C0, 0x00}, data(20)}), {a}},
      {"a frame cut off after FESC is lost", cat({kiss(a), {C0, 0x00}, data(20), {DB}}), {a}},
      {"299 bytes fit", kiss(data(299)), {data(299)}},
      {"300 bytes are skipped whole, the next is read", cat({kiss(data(300)), {0x00}, a, {C0}}), {a}},
      {"FEND, 2047 x 55h, FEND", cat({{C0}, Bytes(2047, 0x55), {C0}, kiss(a)}), {a}},
      {"a long run of escapes", cat({{C0, 0x00}, [] {
                                       Bytes v;
                                       for (int i = 0; i < 400; ++i) v.insert(v.end(), {DB, DC});
                                       return v;
                                     }(),
                                     kiss(a)}),
       {a}},
      {"100000 bytes without a FEND, then a frame", cat({{C0, 0x00}, Bytes(100000, 0x55), kiss(b)}), {b}},
  };
}

TEST(Kiss, BothReadersCutTheSameFrames) {
  for (const FramingCase& c : framing_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file_frames(c.input), c.frames);
    EXPECT_EQ(read_port_frames(c.input), c.frames);
  }
}

TEST(Kiss, PortReaderCapturesEveryByteTakenAndFileReaderReadsItBack) {
  for (const FramingCase& c : framing_cases()) {
    SCOPED_TRACE(c.name);
    MemoryCapture capture;
    const Frames frames = read_port_frames(c.input, capture.file);
    EXPECT_EQ(capture.bytes(), c.input);
    EXPECT_EQ(read_file_frames(capture.bytes()), frames);
  }
}

TEST(Kiss, CaptureOfATimedOutFrameReplaysTheOthers) {
  // Frame a, then the start of one that misses its deadline, then c with a FEND of its own.
  const Bytes a = data(14, 0x01), c = data(30, 0x61);
  const Bytes partial = cat({{C0, 0x00}, data(10)});
  FixedClock clock(50);
  ScriptedPort port(clock, {{50, cat({kiss(a), partial})}, {60, kiss(c)}});
  MemoryCapture capture;
  PortFrameSource src{port, clock, capture.file};
  FrameBuffer buffer;

  ASSERT_EQ(kiss_read_port_frame(buffer, src), 14);
  EXPECT_EQ(Bytes(buffer.bytes, buffer.bytes + 14), a);
  EXPECT_EQ(kiss_read_port_frame(buffer, src), -1);
  int len = -1;
  while (len < 0) len = kiss_read_port_frame(buffer, src);  // quiet reads until c comes
  EXPECT_EQ(Bytes(buffer.bytes, buffer.bytes + len), c);

  EXPECT_EQ(capture.bytes(), cat({kiss(a), partial, kiss(c)}));
  EXPECT_EQ(read_file_frames(capture.bytes()), (Frames{a, c}));
}

TEST(Kiss, PortDeadline) {
  const Bytes head = cat({{C0, 0x00}, data(7)});
  const Bytes tail = cat({data(7, 0x60), {C0}});
  struct Case {
    const char* name;
    std::vector<ScriptedPort::Burst> bursts;
    int result;
    std::time_t gives_up_at;  // clock when the read returns -1
    std::size_t left;         // bytes still in the port afterwards
  };
  const Case cases[] = {
      {"a frame complete in the deadline's last second", {{100, head}, {103, tail}}, 14, 0, 0},
      {"a frame one second late: its bytes are not taken", {{100, head}, {104, tail}}, -1, 104, tail.size()},
      {"no bytes at all", {}, -1, 104, 0},
      {"skipped short frames do not renew the deadline",
       {{100, cat({{C0, 0x00}, data(5), {C0}})}, {102, cat({{0x00}, data(5), {C0}})}, {104, cat({{0x00}, data(14), {C0}})}},
       -1, 104, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(100);
    ScriptedPort port(clock, c.bursts);
    MemoryCapture capture;
    PortFrameSource src{port, clock, capture.file};
    FrameBuffer buffer;
    EXPECT_EQ(kiss_read_port_frame(buffer, src), c.result);
    EXPECT_EQ(src.frame_deadline, 103);
    if (c.result < 0) {
      EXPECT_EQ(clock.now(), c.gives_up_at);
    }
    EXPECT_EQ(port.left(), c.left);
    EXPECT_GT(port.waits, 0);
  }
}

TEST(Kiss, AFrameCutByALineBreakIsLostAndNothingElse) {
  const Bytes a = data(14, 0x01), b = data(20, 0x21);
  const Bytes before = cat({kiss(a), {C0, 0x00}, data(20, 0x61)});
  for (const bool bytes_already_there : {false, true}) {
    SCOPED_TRACE(bytes_already_there ? "next bytes in the ring" : "next bytes later");
    FixedClock clock(100);
    ScriptedPort port(clock, {{100, before}, {bytes_already_there ? 100 : 101, kiss(b)}});
    port.break_after = before.size();
    PortFrameSource src{port, clock};
    FrameBuffer buffer;
    ASSERT_EQ(kiss_read_port_frame(buffer, src), 14);
    EXPECT_EQ(kiss_read_port_frame(buffer, src), -1);
    EXPECT_EQ(clock.now(), 100);  // at the break, not at the deadline
    ASSERT_EQ(kiss_read_port_frame(buffer, src), 20);
    EXPECT_EQ(Bytes(buffer.bytes, buffer.bytes + 20), b);
  }
}

TEST(Kiss, RxByteBeforeDeadline) {
  FixedClock clock(10);
  ScriptedPort port(clock, {{10, {0x11}}, {12, {0x22, 0x33}}});
  MemoryCapture capture;
  PortFrameSource src{port, clock, capture.file, 12};
  EXPECT_EQ(rx_byte_before_deadline(src), 0x11);
  EXPECT_EQ(rx_byte_before_deadline(src), 0x22);  // waits to 12, still in time
  EXPECT_EQ(port.waits, 2);
  clock.advance(1);
  EXPECT_EQ(rx_byte_before_deadline(src), -1);  // 0x33 waits but the deadline has passed
  EXPECT_EQ(port.left(), 1u);
  EXPECT_EQ(capture.bytes(), (Bytes{0x11, 0x22}));
}

// A capture with frames of every length class and escapes everywhere, longer than the file
// reader's buffer, so that FENDs and escapes fall on its block boundaries.
Bytes random_capture(std::size_t size, Frames& expected) {
  Bytes out;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  while (out.size() < size) {
    const std::size_t len = next() % 320;
    Bytes frame(len);
    for (uint8_t& b : frame) b = next() % 4 == 0 ? (next() % 2 ? C0 : DB) : static_cast<uint8_t>(next());
    out.push_back(C0);
    out.push_back(static_cast<uint8_t>(next() % 16));  // command byte, never FEND
    for (uint8_t b : frame) {
      if (b == C0) out.insert(out.end(), {DB, DC});
      else if (b == DB) out.insert(out.end(), {DB, DD});
      else out.push_back(b);
    }
    out.push_back(C0);
    if (len >= kMinFrameLength && len <= kMaxFrameLength) expected.push_back(frame);
  }
  return out;
}

TEST(Kiss, FileReaderOverARealFile) {
  Frames expected;
  const Bytes capture = random_capture(3 << 20, expected);
  char path[] = "/tmp/satcon-kiss-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, capture.data(), capture.size()), static_cast<ssize_t>(capture.size()));
  close(fd);

  CaptureReader reader;
  ASSERT_TRUE(reader.open(path));
  EXPECT_TRUE(reader.is_open());
  GuardedBuffer buffer;
  Frames frames;
  for (int len; (len = kiss_read_file_frame(buffer.frame, reader)) >= 0;) frames.push_back(buffer.bytes(len));
  EXPECT_TRUE(buffer.intact());
  EXPECT_EQ(frames.size(), expected.size());
  EXPECT_TRUE(frames == expected);
  EXPECT_TRUE(read_file_frames(capture) == expected);

  reader.close();
  EXPECT_FALSE(reader.is_open());
  unlink(path);
  EXPECT_FALSE(reader.open(path));
  EXPECT_EQ(errno, ENOENT);
}

TEST(Kiss, FileReadErrorEndsLikeTheEnd) {
  // A directory opens but every read fails (EISDIR).
  CaptureReader reader;
  ASSERT_TRUE(reader.open("/tmp"));
  FrameBuffer buffer;
  EXPECT_EQ(kiss_read_file_frame(buffer, reader), -1);
  EXPECT_EQ(kiss_read_file_frame(buffer, reader), -1);
  CaptureReader unopened;
  EXPECT_EQ(kiss_read_file_frame(buffer, unopened), -1);
}

}  // namespace
}  // namespace satcon
