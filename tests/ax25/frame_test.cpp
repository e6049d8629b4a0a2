// The parsed frame: the received bytes kept, the decoders' copy exactly as format_frame leaves
// it, the fields, and the one test of what a frame is, in each screen's order.
#include "ax25/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/frames.h"

namespace satcon {
namespace {

using support::Address;
using support::ax25_path;

constexpr int64_t kMs = 603439628250;  // 1989-02-14 06:07:08.250 UTC
constexpr const char* kNames[] = {"PACSAT", "DOVE", "WEBER", "LUSAT"};

FrameBuffer buffer_of(const std::vector<uint8_t>& bytes) {
  FrameBuffer b;
  std::memset(b.bytes, 0xEE, sizeof b.bytes);
  std::memcpy(b.bytes, bytes.data(), bytes.size());
  return b;
}

// A telemetry frame whose information holds CR (0Dh) before and after a 00h, with a
// digipeater: the received bytes stay as they came, and the decoders read exactly what
// format_frame leaves in a buffer of its own.
TEST(Frame, KeepsTheReceivedBytesAndGivesTheDecodersTheFormattedCopy) {
  std::string info = "TLM \r";
  info += std::string("\x23\x41\x0D\x7F", 4);  // a pair whose raw value is 0Dh
  info += std::string("\r\0\r", 3);             // CR made LF only before the 00h
  const std::vector<uint8_t> bytes =
      ax25_path({{"TLM", 0}, {"PACSAT", 11}, {"WIDE2", 2}}, support::kUi, 0xF0, info);
  const int len = static_cast<int>(bytes.size());
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    FrameBuffer in = buffer_of(bytes);
    FrameBuffer want = buffer_of(bytes);
    FrameText want_text;
    int ui_info = -1;
    const FrameInfo want_info = format_frame(want, len, want_text, ui_info, kMs / 1000);

    Frame f(kNames, 4);
    f.read(in, len, kMs, true, keep);
    EXPECT_EQ(std::memcmp(f.formatted().bytes, want.bytes, static_cast<std::size_t>(len) + 1), 0);
    EXPECT_EQ(std::string(f.text().text, f.text().len), std::string(want_text.text, want_text.len));
    EXPECT_EQ(f.info(), want_info.info);
    EXPECT_EQ(f.last_ui_info(), ui_info);
    EXPECT_EQ(f.length(), len);
    EXPECT_EQ(f.time_ms(), kMs);
    EXPECT_TRUE(f.time_recorded());
    EXPECT_EQ(f.kind(KindOrder::live), FrameKind::telemetry);
    EXPECT_EQ(f.named(), 0);
    if (keep) {
      ASSERT_EQ(f.raw(), in.bytes);
      EXPECT_EQ(std::memcmp(in.bytes, bytes.data(), bytes.size()), 0);
      const FrameFields& fields = f.fields();
      ASSERT_EQ(fields.address_count, 3);
      EXPECT_STREQ(fields.addresses[1].call, "PACSAT");
      EXPECT_EQ(fields.addresses[1].ssid, 11);
      EXPECT_STREQ(fields.addresses[2].call, "WIDE2");
      EXPECT_EQ(fields.kind, ControlKind::ui);
      EXPECT_EQ(fields.pid, 0xF0);
      EXPECT_EQ(fields.info_len, static_cast<int>(info.size()));
    } else {
      // Formatted in place: no copy.
      EXPECT_EQ(&f.formatted(), &in);
    }
  }
  // The raw 0Dh of the pair after the header's CR: what the decoders read at byte 20 is LF.
  FrameBuffer in = buffer_of(bytes);
  Frame f(kNames, 4);
  f.read(in, len, kMs, false, true);
  const int pair = f.info() + 5;
  EXPECT_EQ(f.formatted().bytes[f.info() + 4], '\n');
  EXPECT_EQ(f.formatted().bytes[pair + 2], '\n');
  EXPECT_EQ(f.raw()[pair + 2], 0x0D);
  EXPECT_EQ(f.formatted().bytes[pair + 6], '\r');  // past the 00h: left alone
}

TEST(Frame, KindInEachScreensOrder) {
  struct Case {
    const char* info;
    FrameKind live, replay;
    bool uptime;
  };
  const Case cases[] = {
      {"x >TLM 1", FrameKind::telemetry, FrameKind::telemetry, false},
      {">TLM uptime >STATUS", FrameKind::telemetry, FrameKind::telemetry, true},
      {">STATUS 1234", FrameKind::status, FrameKind::status, false},
      // The replay takes an uptime line before a status marker, the live view the other way.
      {"uptime 3 >STATUS", FrameKind::status, FrameKind::other, true},
      {">STATUS uptime", FrameKind::status, FrameKind::other, true},
      {"uptime is 5d", FrameKind::other, FrameKind::other, true},
      {"hello >TL M", FrameKind::other, FrameKind::other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    // To CQ: the header of a frame to TLM holds ">TLM" itself.
    const std::vector<uint8_t> bytes = support::ui("DOVE", 1, "CQ", c.info);
    FrameBuffer in = buffer_of(bytes);
    Frame f(kNames, 4);
    f.read(in, static_cast<int>(bytes.size()), kMs, false, false);
    EXPECT_EQ(f.kind(KindOrder::live), c.live);
    EXPECT_EQ(f.kind(KindOrder::replay), c.replay);
    EXPECT_EQ(f.uptime_at() >= 0, c.uptime);
    if (c.uptime) {
      EXPECT_EQ(std::strncmp(f.text().text + f.uptime_at(), "uptime", 6), 0);
    }
  }
}

TEST(Frame, NamedIsTheFirstNameInTheirOrderNotInTheText) {
  struct Case {
    const char* src;
    const char* info;
    int named;
  };
  const Case cases[] = {
      {"N0CALL", "LUSAT then DOVE", 1},
      {"WEBER", "x", 2},
      {"N0CALL", "PACSAT", 0},
      {"N0CALL", "D O V E", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    const std::vector<uint8_t> bytes = support::ui(c.src, 0, "CQ", c.info);
    FrameBuffer in = buffer_of(bytes);
    Frame f(kNames, 4);
    f.read(in, static_cast<int>(bytes.size()), kMs, false, false);
    EXPECT_EQ(f.named(), c.named);
  }
}

// A frame read after another starts afresh: no search or field of the one before stays.
TEST(Frame, ReadingAgainForgetsTheFrameBefore) {
  const std::vector<uint8_t> tlm = support::ui("PACSAT", 11, "TLM", ">TLM uptime");
  const std::vector<uint8_t> plain = support::ax25("DOVE", 1, "QST", 0, support::kSabm);
  Frame f(kNames, 4);
  FrameBuffer a = buffer_of(tlm);
  f.read(a, static_cast<int>(tlm.size()), kMs, false, true);
  ASSERT_EQ(f.kind(KindOrder::live), FrameKind::telemetry);
  ASSERT_GE(f.uptime_at(), 0);
  ASSERT_EQ(f.fields().kind, ControlKind::ui);
  ASSERT_EQ(f.named(), 0);
  FrameBuffer b = buffer_of(plain);
  f.read(b, static_cast<int>(plain.size()), -1000, false, true);
  EXPECT_EQ(f.kind(KindOrder::live), FrameKind::other);
  EXPECT_EQ(f.uptime_at(), -1);
  EXPECT_EQ(f.fields().kind, ControlKind::sabm);
  EXPECT_EQ(f.named(), 1);
  EXPECT_EQ(f.info(), -1);
  EXPECT_TRUE(f.calendared());
  EXPECT_EQ(std::string(f.text().text, f.text().len), "DOVE-1>QST-0  SABM\n");
}

// The UI time line shows the second the millisecond falls in, before 1970 too; a time past year
// 9999 has no calendar text, and the line holds its milliseconds.
TEST(Frame, TimeLine) {
  const std::vector<uint8_t> bytes = support::ui("DOVE", 1, "CQ", "hi");
  FrameBuffer in = buffer_of(bytes);
  Frame f(kNames, 4);
  f.read(in, static_cast<int>(bytes.size()), -1500, true, true);
  EXPECT_EQ(std::string(f.text().text, f.text().len), "DOVE-1>CQ-0 Wed Dec 31 23:59:58 1969\nhi\n");
  f.read(in, static_cast<int>(bytes.size()), kCalendarEndMs, true, false);
  EXPECT_FALSE(f.calendared());
  EXPECT_EQ(std::string(f.text().text, f.text().len), "DOVE-1>CQ-0 253402300800000 ms      \nhi\n");
}

}  // namespace
}  // namespace satcon
