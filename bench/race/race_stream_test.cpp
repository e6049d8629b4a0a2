// The race's stream and frame counting: the stream read back through the console's own KISS
// reader and formatter, and the counter over that text and over kissutil's lines, whole and
// with frames lost, reordered or altered.
#include "race_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ax25/frame.h"
#include "kiss/kiss.h"

namespace satcon::race {
namespace {

// The console's text of every frame of the stream, one string per frame, as its capture holds it.
std::vector<std::string> console_texts(const Stream& s, std::vector<int>* lengths = nullptr) {
  CaptureReader reader(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size());
  std::vector<std::string> out;
  FrameBuffer buffer;
  for (int len; (len = reader.next_frame(buffer)) >= 0;) {
    if (lengths) lengths->push_back(len);
    FrameText text;
    int info_ptr = 0;
    format_frame(buffer, len, text, info_ptr, 628000000);
    out.emplace_back(text.text, text.len);
  }
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (auto& t : texts) all += t;
  return all;
}

class StreamShapes : public testing::TestWithParam<Shape> {};

TEST_P(StreamShapes, ReadsBackAsTheConsoleShowsItsFrames) {
  const Stream s = build_stream(GetParam(), 300);
  ASSERT_EQ(s.frames.size(), 300u);
  std::vector<int> lengths;
  const auto texts = console_texts(s, &lengths);
  ASSERT_EQ(texts.size(), 300u);
  const std::string beacon_header = GetParam() == Shape::alternating ? "WEBER-B>BEACON-0 " : "DOVE-1>BEACON-0 ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(texts[i].rfind(i % 2 ? beacon_header : "DOVE-1>TLM-0 ", 0), 0u) << texts[i];
    EXPECT_GE(lengths[i], 81);
    EXPECT_LE(lengths[i], 106);
  }
  EXPECT_EQ(s.shortest, 84u);
  EXPECT_GE(s.longest, 109u);  // escapes of raw C0h and DBh make some longer
}

TEST(HalfBroadcast, EveryOtherFrameIsAWeberBroadcastTheMonitorCountsInOrder) {
  const Stream s = build_stream(Shape::half_broadcast, 200);
  const auto texts = console_texts(s);
  ASSERT_EQ(texts.size(), 200u);
  int broadcasts = 0;
  for (std::size_t i = 1; i < texts.size(); i += 2) broadcasts += texts[i].rfind("WEBER-B>QST-1 ", 0) == 0;
  EXPECT_EQ(broadcasts, 100);
  OutputCounter c(s, OutputForm::monitor_text);
  c.feed(joined(texts));
  EXPECT_EQ(c.frames(), 200);
  EXPECT_TRUE(c.ordered());
  // kissutil's line of a file piece: its control bytes escaped, up to the 0 of the file number.
  ASSERT_TRUE(s.frames[1].tnc2_info.has_value());
  EXPECT_EQ(s.frames[1].tnc2_info->rfind("<0x0", 0), 0u) << *s.frames[1].tnc2_info;
}

TEST_P(StreamShapes, SameSeedSameBytes) {
  EXPECT_EQ(build_stream(GetParam(), 50, 7).bytes, build_stream(GetParam(), 50, 7).bytes);
  EXPECT_NE(build_stream(GetParam(), 50, 7).bytes, build_stream(GetParam(), 50, 8).bytes);
}

INSTANTIATE_TEST_SUITE_P(Race, StreamShapes, testing::Values(Shape::alternating, Shape::one_satellite),
                         [](const auto& p) { return p.param == Shape::alternating ? "Alternating" : "OneSatellite"; });

// --- the counter over the console's text --------------------------------------------------------

struct Damage {
  const char* what;
  void (*apply)(std::vector<std::string>& texts);
  int frames, in_order;
};

const Damage kDamage[] = {
    {"nothing", [](std::vector<std::string>&) {}, 100, 100},
    {"frame 40 lost", [](std::vector<std::string>& t) { t.erase(t.begin() + 40); }, 99, 40},
    {"last frame lost", [](std::vector<std::string>& t) { t.pop_back(); }, 99, 99},
    {"frames 10 and 11 swapped", [](std::vector<std::string>& t) { std::swap(t[10], t[11]); }, 100, 10},
    {"frames 10 and 12 swapped (same kind, other text)", [](std::vector<std::string>& t) { std::swap(t[10], t[12]); },
     100, 10},
    {"frame 7 twice", [](std::vector<std::string>& t) { t.insert(t.begin() + 7, t[7]); }, 101, 8},
    {"a character of frame 31's information changed",
     [](std::vector<std::string>& t) { t[31][t[31].size() - 3] ^= 1; }, 100, 31},
    {"the last frame's information line not ended yet", [](std::vector<std::string>& t) { t[99].pop_back(); }, 99,
     99},
    {"a stray line between frames", [](std::vector<std::string>& t) { t.insert(t.begin() + 5, "OOPS\n"); }, 100, 100},
};

TEST(OutputCounter, MonitorTextCountsWholeFramesInOrder) {
  for (Shape shape : {Shape::alternating, Shape::one_satellite}) {
    const Stream s = build_stream(shape, 100);
    for (const Damage& d : kDamage) {
      SCOPED_TRACE(std::string(shape_name(shape)) + ": " + d.what);
      auto texts = console_texts(s);
      d.apply(texts);
      OutputCounter c(s, OutputForm::monitor_text);
      c.feed(joined(texts));
      EXPECT_EQ(c.frames(), d.frames);
      EXPECT_EQ(c.in_order(), d.in_order);
      EXPECT_EQ(c.ordered(), d.in_order == d.frames);
    }
  }
}

TEST(OutputCounter, OutputSplitAnywhereCountsTheSame) {
  const Stream s = build_stream(Shape::alternating, 60);
  const std::string all = joined(console_texts(s));
  for (std::size_t piece : {1u, 2u, 7u, 45u, 1000u}) {
    SCOPED_TRACE(piece);
    OutputCounter c(s, OutputForm::monitor_text);
    for (std::size_t at = 0; at < all.size(); at += piece) c.feed(std::string_view(all).substr(at, piece));
    EXPECT_EQ(c.frames(), 60);
    EXPECT_EQ(c.in_order(), 60);
  }
}

TEST(OutputCounter, HeaderLineAloneIsNoFrameYet) {
  const Stream s = build_stream(Shape::one_satellite, 2);
  const auto texts = console_texts(s);
  const std::string header_line = texts[1].substr(0, texts[1].find('\n') + 1);
  OutputCounter c(s, OutputForm::monitor_text);
  c.feed(texts[0] + header_line);
  EXPECT_EQ(c.frames(), 1);
  c.feed(texts[1].substr(header_line.size()));
  EXPECT_EQ(c.frames(), 2);
  EXPECT_TRUE(c.ordered());
}

// --- the counter over kissutil's lines ----------------------------------------------------------

// Dire Wolf's kissutil's lines for a telemetry frame and an uptime beacon, as it printed them.
const char kKissutilTlm[] =
    "[0] DOVE-1>TLM:T01<0x00><0x00>\xC0<0x01>\xE5<0x02><0x0a><0x03>/<0x04>T<0x05>y<0x06>\x9E<0x07>\xC3\n";
const char kKissutilBeacon[] =
    "[0] WEBER-11>BEACON:uptime is 12/01:02:03.  Resets: 3  Mode: A  Wdog: 1F  Chksum: OK<0x0d>\n";

Stream kissutil_stream() {
  Stream s;
  s.headers = {{"DOVE-1>TLM-0 ", "[0] DOVE-1>TLM:"}, {"WEBER-B>BEACON-0 ", "[0] WEBER-11>BEACON:"}};
  s.frames = {{0, "T01", {}}, {1, "uptime is 12/01:02:03.  Resets: 3  Mode: A  Wdog: 1F  Chksum: OK", {}}, {0, "T01", {}}};
  return s;
}

TEST(OutputCounter, KissutilLines) {
  const std::string tlm = kKissutilTlm, beacon = kKissutilBeacon;
  struct Case {
    const char* what;
    std::string output;
    int frames, in_order;
  } cases[] = {
      {"all three, then its message at the end", tlm + beacon + tlm + "Read error from TCP KISS TNC.  Terminating.\n",
       3, 3},
      {"the beacon lost", tlm + tlm, 2, 1},
      {"the last line not ended yet", tlm + beacon + tlm.substr(0, tlm.size() - 1), 2, 2},
      {"another frame's text", tlm + "[0] WEBER-11>BEACON:uptime is 12/01:02:04.  Resets: 3<0x0d>\n" + tlm, 3, 1},
      {"telemetry cut off before its 0", tlm + beacon + "[0] DOVE-1>TLM:T0\n", 3, 2},
  };
  const Stream s = kissutil_stream();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    OutputCounter c(s, OutputForm::tnc2_lines);
    for (char ch : k.output) c.feed(std::string_view(&ch, 1));
    EXPECT_EQ(c.frames(), k.frames);
    EXPECT_EQ(c.in_order(), k.in_order);
  }
}

}  // namespace
}  // namespace satcon::race
