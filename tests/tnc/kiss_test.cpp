// The KISS deframer, the capture-file reader and the line path around the same deframer.
#include "kiss/kiss.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "support/frames.h"
#include "tnc/port.h"

namespace satcon {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t C0 = 0xC0, DB = 0xDB, DC = 0xDC, DD = 0xDD;

// A frame as given: its bytes and the time a timestamp frame gave it.
struct Given {
  Bytes bytes;
  int64_t time = kNoTime;
  bool operator==(const Given&) const = default;
};
using Frames = std::vector<Given>;

void PrintTo(const Given& g, std::ostream* os) { *os << g.bytes.size() << " bytes @" << g.time; }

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

// FEND, the command byte, the bytes as they stand (escapes and all), FEND.
Bytes wrap(const Bytes& wire, uint8_t command = kKissData) { return cat({{C0, command}, wire, {C0}}); }

// The frame KISS-encoded by the encoder under test.
using support::kiss;

// A timestamp frame written out byte by byte from the format: FEND, 09h, the milliseconds as a
// big-endian unsigned 64-bit number with FEND and FESC escaped, FEND. Not from our encoder.
Bytes timestamp(uint64_t ms) {
  Bytes out = {C0, 0x09};
  for (int shift = 56; shift >= 0; shift -= 8) {
    const uint8_t b = static_cast<uint8_t>(ms >> shift);
    if (b == C0) out.insert(out.end(), {DB, DC});
    else if (b == DB) out.insert(out.end(), {DB, DD});
    else out.push_back(b);
  }
  out.push_back(C0);
  return out;
}

Frames plain(std::initializer_list<Bytes> frames) {
  Frames out;
  for (const Bytes& f : frames) out.push_back({f, kNoTime});
  return out;
}

Frames read_file_frames(const Bytes& input) {
  CaptureReader reader(input.data(), input.size());
  Frames frames;
  FrameBuffer buffer;
  for (int len; (len = reader.next_frame(buffer)) >= 0;) {
    EXPECT_GE(len, kMinFrameLength);
    EXPECT_LE(len, kMaxFrameLength);
    frames.push_back({Bytes(buffer.bytes, buffer.bytes + len), reader.frame_time_ms()});
  }
  EXPECT_EQ(reader.next_frame(buffer), -1);  // the end stays the end
  return frames;
}

// The deframer fed in pieces of `step` bytes (the cut falls everywhere in turn).
Frames feed_frames(const Bytes& input, std::size_t step) {
  KissDeframer d;
  Frames frames;
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t n = std::min(step, input.size() - pos);
    std::size_t used = 0;
    while (used < n) {
      used += d.feed(input.data() + pos + used, n - used);
      if (d.frame_len() >= 0)
        frames.push_back({Bytes(d.frame().bytes, d.frame().bytes + d.frame_len()), d.frame_time_ms()});
    }
    pos += n;
  }
  return frames;
}

// A port for the line path: bytes the test lets arrive, and an optional break of the line.
class ScriptedPort final : public PortReader {
 public:
  void arrive(const Bytes& b) { ready_.insert(ready_.end(), b.begin(), b.end()); }
  void break_line() { break_at_ = arrived_total(); }
  bool has_data() override { return !ready_.empty(); }
  std::size_t take(uint8_t* out, std::size_t max) override {
    if (break_at_ != SIZE_MAX) max = std::min(max, break_at_ - taken_);
    // Runs of at most 37 bytes, so frames straddle runs everywhere.
    const std::size_t n = std::min({max, ready_.size(), std::size_t{37}});
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = ready_.front();
      ready_.pop_front();
    }
    taken_ += n;
    return n;
  }
  bool take_line_break() override {
    if (break_at_ == SIZE_MAX || taken_ < break_at_) return false;
    break_at_ = SIZE_MAX;
    return true;
  }
  int frame_deadline_ms() const override { return 3000; }

 private:
  std::size_t arrived_total() const { return taken_ + ready_.size(); }
  std::deque<uint8_t> ready_;
  std::size_t taken_ = 0;
  std::size_t break_at_ = SIZE_MAX;
};

// Records what the line path hands the raw capture.
struct RecordingSink final : RawSink {
  Bytes bytes;
  void raw_bytes(const uint8_t* p, std::size_t n, const KissDeframer&) override { bytes.insert(bytes.end(), p, p + n); }
};

Frames drain(LineFrames& rx, RecordingSink* sink) {
  Frames frames;
  for (int len; (len = rx.next(sink)) >= 0;)
    frames.push_back({Bytes(rx.deframer().frame().bytes, rx.deframer().frame().bytes + len), rx.deframer().frame_time_ms()});
  return frames;
}

Frames read_line_frames(const Bytes& input, RecordingSink* sink = nullptr) {
  FixedClock clock(1000);
  ScriptedPort port;
  LineFrames rx(port, clock);
  port.arrive(input);
  Frames frames = drain(rx, sink);
  EXPECT_FALSE(port.has_data());
  return frames;
}

struct FramingCase {
  const char* name;
  Bytes input;
  Frames frames;
};

std::vector<FramingCase> framing_cases() {
  const Bytes a = data(14, 0x01), b = data(20, 0x21), c = data(40, 0x61);
  const Bytes escapes = [] {
    Bytes v = {C0, 0x00};
    for (int i = 0; i < 400; ++i) v.insert(v.end(), {DB, DC});
    return v;
  }();
  return {
      {"one frame", wrap(a), plain({a})},
      {"idle FENDs around and between frames", cat({{C0, C0}, wrap(a), {C0, C0, C0}, wrap(b)}), plain({a, b})},
      {"garbage before the first FEND is hunted over", cat({data(30), {DB, DC, 0x00}, wrap(a)}), plain({a})},
      {"only garbage", data(500), {}},
      {"13 bytes are dropped, their FEND opens the next", cat({{C0, 0x00}, data(13), wrap(a)}), plain({a})},
      {"an empty frame is dropped", cat({{C0, 0x00}, wrap(a)}), plain({a})},
      {"frames sharing FENDs are all read", cat({wrap(a), {0x00}, b, {C0, 0x00}, c, {C0}}), plain({a, b, c})},
      {"escaped FEND and FESC count once each", wrap(cat({data(12), {DB, DC, DB, DD}})), plain({cat({data(12), {C0, DB}})})},
      {"FESC and any other byte are both dropped", wrap(cat({data(14), {DB, 0x41}})), plain({data(14)})},
      {"FESC FESC TFEND is the data byte DCh", wrap(cat({data(13), {DB, DB, DC}})), plain({cat({data(13), {DC}})})},
      {"FESC FEND ends the frame, the FESC dropped", cat({{C0, 0x00}, data(14, 0x10), {DB, C0, C0, 0x00}, b, {C0}}),
       plain({data(14, 0x10), b})},
      {"FESC FEND ends a short frame, the next is read", cat({{C0, 0x00}, data(5), {DB, C0, C0, 0x00}, b, {C0}}),
       plain({b})},
      {"the command byte is dropped unseen", cat({{C0, DB}, a, {C0}, {C0, 0x05}, b, {C0}}), plain({a, b})},
      {"a data frame of command 09h is still a frame", wrap(b, 0x09), plain({b})},
      {"a frame cut off at the end is lost", cat({wrap(a), {C0, 0x00}, data(20)}), plain({a})},
      {"a frame cut off after FESC is lost", cat({wrap(a), {C0, 0x00}, data(20), {DB}}), plain({a})},
      {"299 bytes fit", wrap(data(299)), plain({data(299)})},
      {"300 bytes are dropped whole, the shared FEND opens the next", cat({wrap(data(300)), {0x00}, a, {C0}}),
       plain({a})},
      {"FEND, 2047 x 55h, FEND", cat({{C0}, Bytes(2047, 0x55), {C0}, wrap(a)}), plain({a})},
      {"a long run of escapes", cat({escapes, wrap(a)}), plain({a})},
      {"100000 bytes without a FEND, then a frame", cat({{C0, 0x00}, Bytes(100000, 0x55), wrap(b)}), plain({b})},
  };
}

TEST(Kiss, EveryReaderCutsTheSameFrames) {
  for (const FramingCase& c : framing_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file_frames(c.input), c.frames);
    EXPECT_EQ(read_line_frames(c.input), c.frames);
    for (std::size_t step : {1u, 2u, 3u, 7u, 64u}) EXPECT_EQ(feed_frames(c.input, step), c.frames) << step;
  }
}

TEST(Kiss, LinePathCapturesEveryByteTakenAndTheFileReaderReadsItBack) {
  for (const FramingCase& c : framing_cases()) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    const Frames frames = read_line_frames(c.input, &sink);
    EXPECT_EQ(sink.bytes, c.input);
    EXPECT_EQ(read_file_frames(sink.bytes), frames);
  }
}

TEST(Kiss, TimestampFramesGiveTheNextFrameItsTime) {
  const Bytes a = data(14, 0x01), b = data(20, 0x21);
  // FEND and FESC among the 8 bytes: 0x00000194C0DB01C0 has both.
  const uint64_t t1 = 1766314562800, t2 = 1766314563000, t_escaped = 0x00000194C0DB01C0ull;
  struct Case {
    const char* name;
    Bytes input;
    Frames frames;
  };
  const Case cases[] = {
      {"first in the stream", cat({timestamp(t1), kiss(a)}), {{a, static_cast<int64_t>(t1)}}},
      {"between frames: only the next frame", cat({kiss(a), timestamp(t1), kiss(b), kiss(a)}),
       {{a, kNoTime}, {b, static_cast<int64_t>(t1)}, {a, kNoTime}}},
      {"two in a row: the second counts", cat({timestamp(t1), timestamp(t2), kiss(a)}), {{a, static_cast<int64_t>(t2)}}},
      {"escaped bytes inside the eight", cat({timestamp(t_escaped), kiss(b)}), {{b, static_cast<int64_t>(t_escaped)}}},
      {"at the end of the stream: forgotten", cat({kiss(a), timestamp(t1)}), {{a, kNoTime}}},
      {"before a frame dropped as too short: goes with it", cat({timestamp(t1), kiss(data(13)), kiss(a)}),
       {{a, kNoTime}}},
      {"before a frame dropped as too long: goes with it", cat({timestamp(t1), kiss(data(300)), kiss(a)}),
       {{a, kNoTime}}},
      {"sharing a FEND with the frame after it", cat({timestamp(t1), {0x00}, a, {C0}}), {{a, static_cast<int64_t>(t1)}}},
      {"seven bytes are no timestamp", cat({{C0, 0x09}, data(7), {C0}, kiss(a)}), {{a, kNoTime}}},
      {"nine bytes are no timestamp", cat({{C0, 0x09}, data(9), {C0}, kiss(a)}), {{a, kNoTime}}},
      {"a timestamp on another KISS port is no timestamp", cat({kiss(data(8), 0x19), kiss(a)}), {{a, kNoTime}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file_frames(c.input), c.frames);
    EXPECT_EQ(read_line_frames(c.input), c.frames);
    EXPECT_EQ(feed_frames(c.input, 1), c.frames);
  }
}

TEST(Kiss, EncoderMatchesTheFormat) {
  const uint64_t t = 0x00000194C0DB01C0ull;
  uint8_t out[kiss_encoded_max(8)];
  const std::size_t n = kiss_encode_timestamp(static_cast<int64_t>(t), out);
  EXPECT_EQ(Bytes(out, out + n), timestamp(t));
  EXPECT_EQ(kiss(Bytes{0x01, C0, DB, 0x02}), (Bytes{C0, 0x00, 0x01, DB, DC, DB, DD, 0x02, C0}));
}

TEST(Kiss, LineDeadlineGivesUpAStalledFrame) {
  const Bytes a = data(14, 0x01), c = data(30, 0x61);
  FixedClock clock(50);
  ScriptedPort port;
  LineFrames rx(port, clock);
  RecordingSink sink;

  const Bytes partial = cat({{C0, 0x00}, data(10)});
  port.arrive(cat({kiss(a), partial}));
  EXPECT_EQ(drain(rx, &sink), plain({a}));
  EXPECT_EQ(rx.deadline(), 50 * 1000 + 3000);
  clock.advance_ms(2999);
  rx.expire();
  EXPECT_EQ(rx.deadline(), 50 * 1000 + 3000);  // not yet
  clock.advance_ms(1);
  rx.expire();
  EXPECT_EQ(rx.deadline(), -1);
  // The next frame, with a FEND of its own, is read; so it is from the capture, where the
  // stalled frame ends short at that FEND.
  port.arrive(kiss(c));
  EXPECT_EQ(drain(rx, &sink), plain({c}));
  EXPECT_EQ(read_file_frames(sink.bytes), plain({a, c}));
  // Had the stalled frame's rest come late, it would be hunted over.
  port.arrive(partial);
  EXPECT_EQ(drain(rx, &sink), Frames{});
  clock.advance(4);
  rx.expire();
  port.arrive(cat({data(10), {C0}, kiss(a)}));
  EXPECT_EQ(drain(rx, &sink), plain({a}));
}

TEST(Kiss, LineDeadlineSparesAFrameWhoseBytesWaitInTheRing) {
  // The console was away (a prompt): the deadline passed, but the frame's rest had arrived.
  const Bytes a = data(20, 0x01);
  FixedClock clock(0);
  ScriptedPort port;
  LineFrames rx(port, clock);
  const Bytes k = kiss(a);
  port.arrive(Bytes(k.begin(), k.begin() + 8));
  EXPECT_EQ(drain(rx, nullptr), Frames{});
  port.arrive(Bytes(k.begin() + 8, k.end()));
  clock.advance(10);
  rx.expire();
  EXPECT_EQ(drain(rx, nullptr), plain({a}));
}

TEST(Kiss, AFrameCutByALineBreakIsLostAndNothingElse) {
  const Bytes a = data(14, 0x01), b = data(20, 0x21);
  FixedClock clock(100);
  ScriptedPort port;
  LineFrames rx(port, clock);
  // The next frame opens with a FEND of its own, which would otherwise close the cut one.
  port.arrive(cat({kiss(a), {C0, 0x00}, data(20, 0x61)}));
  port.break_line();
  port.arrive(kiss(b));
  EXPECT_EQ(drain(rx, nullptr), plain({a, b}));
}

// Random mixes of valid frames, shared FENDs, bad escapes, garbage and oversized frames: every
// valid frame is given exactly once, in order, by the line path and by the file reader over the
// raw capture the line path wrote.
TEST(Kiss, RandomMixesGiveEveryValidFrameOnce) {
  uint32_t seed = 2026;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Bytes stream;
    Frames expected;
    bool open = false;  // the stream ends in a FEND that can open the next frame
    for (int piece = 0; piece < 40; ++piece) {
      switch (next() % 6) {
        case 0:
        case 1: {  // a valid frame, escapes and all, sharing the FEND before it now and then
          Bytes f(kMinFrameLength + next() % (kMaxFrameLength - kMinFrameLength + 1));
          for (uint8_t& b : f) b = next() % 8 == 0 ? (next() % 2 ? C0 : DB) : static_cast<uint8_t>(next());
          Bytes k = kiss(f);
          if (open && next() % 2) k.erase(k.begin());
          stream.insert(stream.end(), k.begin(), k.end());
          expected.push_back({f, kNoTime});
          open = true;
          break;
        }
        case 2: {  // garbage, a FESC dangling at its end now and then
          // Right after a FEND garbage is the body of a frame, kept short here and ended by a
          // FEND; before any FEND it is hunted over whatever its length.
          Bytes g = data(open ? next() % 13 : next() % 50, 0x30);
          if (next() % 2) g.push_back(DB);
          stream.insert(stream.end(), g.begin(), g.end());
          if (open) stream.push_back(C0);
          break;
        }
        case 3: {  // a frame with a bad escape (FESC and a plain byte: both dropped)
          Bytes f = data(20 + next() % 20, 0x10);
          Bytes k = kiss(f);
          k.insert(k.begin() + 5, {DB, 0x41});
          stream.insert(stream.end(), k.begin(), k.end());
          expected.push_back({f, kNoTime});
          open = true;
          break;
        }
        case 4: {  // oversized or short: dropped
          const Bytes k = kiss(data(next() % 2 ? 300 + next() % 200 : next() % 14));
          stream.insert(stream.end(), k.begin(), k.end());
          open = true;
          break;
        }
        case 5:  // idle FENDs
          stream.insert(stream.end(), 1 + next() % 3, C0);
          open = true;
          break;
      }
    }
    RecordingSink sink;
    EXPECT_EQ(read_line_frames(stream, &sink), expected);
    EXPECT_EQ(sink.bytes, stream);
    EXPECT_EQ(read_file_frames(sink.bytes), expected);
  }
}

// A capture longer than the file reader's buffer, so that FENDs and escapes fall on its block
// boundaries.
Bytes random_capture(std::size_t size, Frames& expected) {
  Bytes out;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  while (out.size() < size) {
    Bytes frame(next() % 320);
    for (uint8_t& b : frame) b = next() % 4 == 0 ? (next() % 2 ? C0 : DB) : static_cast<uint8_t>(next());
    const Bytes k = kiss(frame, static_cast<uint8_t>(next() % 8));  // any command byte but 09h's kind
    out.insert(out.end(), k.begin(), k.end());
    if (frame.size() >= kMinFrameLength && frame.size() <= kMaxFrameLength) expected.push_back({frame, kNoTime});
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
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);

  CaptureReader reader;
  ASSERT_TRUE(reader.open_fd(fd));
  EXPECT_TRUE(reader.is_open());
  Frames frames;
  FrameBuffer buffer;
  for (int len; (len = reader.next_frame(buffer)) >= 0;) frames.push_back({Bytes(buffer.bytes, buffer.bytes + len), kNoTime});
  EXPECT_EQ(frames.size(), expected.size());
  EXPECT_TRUE(frames == expected);
  EXPECT_EQ(reader.position(), capture.size());
  EXPECT_EQ(reader.read_error(), 0);
  reader.close();
  EXPECT_FALSE(reader.is_open());
  unlink(path);
}

TEST(Kiss, FileReadErrorEndsLikeTheEndAndSaysWhy) {
  // A directory's descriptor opens, but every read fails (EISDIR).
  CaptureReader reader;
  const int fd = ::open("/tmp", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(reader.open_fd(fd));
  FrameBuffer buffer;
  EXPECT_EQ(reader.next_frame(buffer), -1);
  EXPECT_EQ(reader.next_frame(buffer), -1);
  EXPECT_EQ(reader.read_error(), EISDIR);
  CaptureReader unopened;
  EXPECT_EQ(unopened.next_frame(buffer), -1);
}

}  // namespace
}  // namespace satcon
