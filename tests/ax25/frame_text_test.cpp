// Frame text: headers, control classes, information, time lines and hostile frames, by table.
#include "ax25/frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/frames.h"

namespace satcon {
namespace {

// 1989-02-14 06:07:08 UTC, a Tuesday.
constexpr std::time_t kNow = 603439628;
constexpr const char kNowLine[] = "Tue Feb 14 06:07:08 1989\n";

using support::address;
using support::Address;
using support::ax25_path;

struct Formatted {
  std::string text;
  FrameInfo info;
  int info_ptr;
  FrameBuffer buffer;
};

// Formats `bytes` in a buffer whose unused bytes hold 0xEE, so reads past the frame show.
Formatted format(const std::vector<uint8_t>& bytes, std::time_t now = kNow, int info_ptr = -7) {
  Formatted f;
  std::memset(f.buffer.bytes, 0xEE, sizeof f.buffer.bytes);
  std::memcpy(f.buffer.bytes, bytes.data(), bytes.size());
  FrameText text;
  f.info_ptr = info_ptr;
  f.info = format_frame(f.buffer, static_cast<int>(bytes.size()), text, f.info_ptr, now);
  EXPECT_EQ(text.len, std::strlen(text.text));
  f.text.assign(text.text, text.len);
  return f;
}

const std::vector<Address> kPacsatToTlm = {{"TLM", 0}, {"PACSAT", 11}};

TEST(FormatFrame, ControlByteClasses) {
  struct Case {
    uint8_t control;
    int pid;  // -1: no PID byte in the frame
    const char* info;
    const char* want;  // text after the header
  };
  const Case cases[] = {
      {0x54, 0xF0, "hello", "NR=2 P/F=1 NS=2 PID=F0\nhello\n"},
      {0xEE, 0x08, "x", "NR=7 P/F=0 NS=7 PID= 8\nx\n"},  // PID below 10h pads to two places
      {0x41, -1, "", "RR NR=2 P/F=0\n"},
      {0x45, -1, "", "RNR NR=2 P/F=0\n"},
      {0x49, -1, "", "REJ NR=2 P/F=0\n"},
      {0xF1, -1, "", "RR NR=7 P/F=1\n"},
      {0x0D, -1, "", ""},  // S frame with C & 0Ch = 0Ch: header only
      {0x2F, -1, "", " SABM\n"},
      {0x3F, -1, "", " SABM\n"},
      {0x43, -1, "", " DISC\n"},
      {0x53, -1, "", " DISC\n"},
      {0x63, -1, "", " UA\n"},
      {0x73, -1, "", " UA\n"},
      {0x0F, -1, "", " DM\n"},
      {0x1F, -1, "", " DM\n"},
      {0x87, -1, "", " FRMR"},  // no line end
      {0x97, -1, "", " FRMR"},
      {0xA3, -1, "", ""},  // U frames 5-7 show nothing
      {0xCF, -1, "", ""},
      {0xE3, -1, "", ""},
      {0x03, 0xF0, "abc", "Tue Feb 14 06:07:08 1989\nabc\n"},
      {0x13, 0xF0, "abc", "Tue Feb 14 06:07:08 1989\nabc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "control " << std::hex << int{c.control});
    Formatted f = format(ax25_path(kPacsatToTlm, c.control, c.pid, c.info));
    EXPECT_EQ(f.text, std::string("PACSAT-B>TLM-0 ") + c.want);
    bool ui = (c.control & 0xEF) == 0x03;
    bool i_frame = (c.control & 1) == 0;
    EXPECT_EQ(f.info.info, ui || i_frame ? 16 : -1);
    EXPECT_EQ(f.info_ptr, ui ? 16 : -7);  // only UI frames set it
  }
}

TEST(FormatFrame, SsidDigitsAndPaddedCallsigns) {
  const char* digits = "0123456789ABCDEF";
  for (int ssid = 0; ssid < 16; ++ssid) {
    SCOPED_TRACE(ssid);
    Formatted f = format(ax25_path({{"CQ", ssid}, {"W1AW", 15 - ssid}}, 0x03, 0xF0, "x"));
    std::string want = std::string("W1AW-") + digits[15 - ssid] + ">CQ-" + digits[ssid] + " ";
    EXPECT_EQ(f.text.substr(0, want.size()), want);
    EXPECT_EQ(f.buffer.bytes[6], digits[ssid]);
    EXPECT_EQ(f.buffer.bytes[13], digits[15 - ssid]);
  }
  // Spaces are left out wherever they stand, not only at the end.
  Formatted f = format(ax25_path({{"A B", 1}, {" X", 2}}, 0x0F, -1, ""));
  EXPECT_EQ(f.text, "X-2>AB-1  DM\n");
}

TEST(FormatFrame, RewritesTheBufferInPlace) {
  // DOVE-1 to TLM-0 UI frame "a\rb", spelled out byte by byte.
  const std::vector<uint8_t> bytes = {0xA8, 0x98, 0x9A, 0x40, 0x40, 0x40, 0x60,   // TLM-0
                                      0x88, 0x9E, 0xAC, 0x8A, 0x40, 0x40, 0x63,   // DOVE-1, last
                                      0x03, 0xF0, 'a', '\r', 'b'};
  Formatted f = format(bytes);
  EXPECT_EQ(f.text, std::string("DOVE-1>TLM-0 ") + kNowLine + "a\nb\n");
  const uint8_t want[] = {'T', 'L', 'M', ' ', ' ', ' ', '0', 'D', 'O', 'V', 'E', ' ', ' ', '1',
                          0x03, 0xF0, 'a', '\n', 'b', 0};
  EXPECT_EQ(0, std::memcmp(f.buffer.bytes, want, sizeof want));
  EXPECT_EQ(f.buffer.bytes[sizeof want], 0xEE);  // nothing written past the terminator
}

TEST(FormatFrame, DigipeatersAreDecodedButNotShown) {
  Formatted f = format(ax25_path({{"TLM", 0}, {"LUSAT", 11}, {"RELAY", 1}, {"WIDE2", 2}}, 0x03, 0xF0, "hi"));
  EXPECT_EQ(f.text, std::string("LUSAT-B>TLM-0 ") + kNowLine + "hi\n");
  EXPECT_EQ(f.info.info, 30);
  EXPECT_EQ(f.info_ptr, 30);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.buffer.bytes + 14), 14), "RELAY 1WIDE2 2");
}

TEST(FormatFrame, InformationTextAndLineEnds) {
  struct Case {
    uint8_t control;
    std::string info;
    const char* want_text;  // after the header and the I or UI line
    const char* want_buffer;  // the information field afterwards, up to len
  };
  const Case cases[] = {
      {0x10, "one\rtwo\r", "one\ntwo\n", "one\ntwo\n"},       // ends in CR: that is the line end
      {0x10, "ends\n", "ends\n", "ends\n"},                   // already ends in LF
      {0x10, "", "", ""},                                     // the PID line ends the text
      {0x10, std::string("bin\0\r\x01", 6), "bin\n", "bin"},
      {0x03, "up\r\r", "up\n\n", "up\n\n"},
      {0x03, "", "", ""},                                     // the time line ends the text
      {0x03, std::string("ab\0c\rd", 6), "ab\n", "ab"},       // text stops at the zero byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.control} << " " << testing::PrintToString(c.info));
    Formatted f = format(ax25_path(kPacsatToTlm, c.control, 0xF0, c.info));
    std::string lead = c.control == 0x03 ? kNowLine : "NR=0 P/F=1 NS=0 PID=F0\n";
    EXPECT_EQ(f.text, "PACSAT-B>TLM-0 " + lead + c.want_text);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.buffer.bytes + 16), c.want_buffer);
  }
  // Bytes after a zero byte are not part of the string and keep their carriage returns.
  Formatted f = format(ax25_path(kPacsatToTlm, 0x03, 0xF0, std::string("a\0\r", 3)));
  EXPECT_EQ(f.buffer.bytes[18], '\r');
}

TEST(FormatFrame, CarriageReturnsOutsideIAndUiFramesAreLeftAlone) {
  std::vector<uint8_t> bytes = ax25_path(kPacsatToTlm, 0x87, -1, "\r\r\r");  // FRMR with its data
  Formatted f = format(bytes);
  EXPECT_EQ(f.text, "PACSAT-B>TLM-0  FRMR");
  EXPECT_EQ(f.buffer.bytes[15], '\r');
  EXPECT_EQ(f.buffer.bytes[17], '\r');
}

TEST(FormatFrame, FramesEndingBeforeTheirInformation) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* want;
    int info;
  };
  std::vector<uint8_t> addresses_only = ax25_path(kPacsatToTlm, 0, -1, "");
  addresses_only.pop_back();
  const Case cases[] = {
      // Addresses alone: the 0 stored at len reads as an I frame with everything 0.
      {addresses_only,
       "PACSAT-B>TLM-0 NR=0 P/F=0 NS=0 PID= 0\n", 14},
      // Control byte only: no PID, no information.
      {ax25_path(kPacsatToTlm, 0x54, -1, ""), "PACSAT-B>TLM-0 NR=2 P/F=1 NS=2 PID= 0\n", 15},
      // UI frame that stops after its PID.
      {ax25_path(kPacsatToTlm, 0x03, 0xF0, ""), "PACSAT-B>TLM-0 Tue Feb 14 06:07:08 1989\n", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Formatted f = format(c.bytes);
    EXPECT_EQ(f.text, c.want);
    EXPECT_EQ(f.info.info, c.info);
    // The information offset never points past the terminator at len.
    EXPECT_LE(f.info.info, static_cast<int>(c.bytes.size()));
    EXPECT_EQ(f.buffer.bytes[f.info.info], 0);
  }
}

TEST(FormatFrame, HostileAddressFields) {
  // No address marks itself last: the loop stops at the last whole address inside len, and
  // what follows is control, PID and information.
  std::vector<uint8_t> open14 = ax25_path({{"TLM", 0}, {"DOVE", 1}, {"X", 0}}, 0, -1, "");
  open14.resize(14);
  Formatted a = format(open14);
  EXPECT_EQ(a.text, "DOVE-1>TLM-0 NR=0 P/F=0 NS=0 PID= 0\n");

  std::vector<uint8_t> open20 = open14;
  open20.insert(open20.end(), {0x03, 0xF0, 'z', 'q', 0x40, 0x40});
  Formatted b = format(open20);
  EXPECT_EQ(b.text, std::string("DOVE-1>TLM-0 ") + kNowLine + "zq@@\n");
  EXPECT_EQ(b.info_ptr, 16);

  // A whole frame of address bytes without an end mark: 42 addresses, then 5 bytes.
  std::vector<uint8_t> all(kMaxFrameLength, 0x82);  // 'A' shifted, bit 0 clear
  Formatted c = format(all);
  EXPECT_EQ(c.text, "AAAAAA-1>AAAAAA-1 NR=4 P/F=0 NS=1 PID=82\n\x82\x82\x82\n");

  // One address: the control byte is at 7 and the source bytes are not decoded or shown.
  std::vector<uint8_t> one = address("TLM", 0, true);
  one.insert(one.end(), {0x03, 0xF0, 'o', 'k', '\r'});
  Formatted d = format(one);
  EXPECT_EQ(d.text, std::string(">TLM-0 ") + kNowLine + "ok\n");
  EXPECT_EQ(d.info_ptr, 9);
  EXPECT_EQ(d.buffer.bytes[7], 0x03);  // left as it came
  EXPECT_EQ(d.buffer.bytes[8], 0xF0);

  // Zero bytes in a callsign would end the text early: they are left out like spaces.
  std::vector<uint8_t> zeros = ax25_path(kPacsatToTlm, 0x63, -1, "");
  zeros[8] = 0x00;
  zeros[1] = 0x01;
  Formatted e = format(zeros);
  EXPECT_EQ(e.text, "PCSAT-B>TM-0  UA\n");
}

TEST(FormatFrame, OutOfRangeLengthsStayInsideTheBuffer) {
  FrameBuffer buffer;
  std::memset(buffer.bytes, 0x41, sizeof buffer.bytes);
  FrameText text;
  int info_ptr = -1;
  format_frame(buffer, 100000, text, info_ptr, kNow);  // taken as the largest frame
  EXPECT_EQ(buffer.bytes[kMaxFrameLength], 0);
  EXPECT_EQ(text.len, std::strlen(text.text));

  std::memset(buffer.bytes, 0x41, sizeof buffer.bytes);
  FrameInfo info = format_frame(buffer, 5, text, info_ptr, kNow);  // not even one address
  EXPECT_EQ(text.len, 0u);
  EXPECT_EQ(info.info, -1);
  EXPECT_EQ(buffer.bytes[5], 0);
  EXPECT_EQ(buffer.bytes[0], 0x41);
}

TEST(FormatFrame, LongestFramesFitFrameText) {
  // The longest possible text: a 299-byte UI frame with two addresses and full-length callsigns.
  std::string info(kMaxFrameLength - 16, 'I');
  Formatted ui = format(ax25_path({{"STATUS", 15}, {"PACSAT", 11}}, 0x03, 0xF0, info));
  EXPECT_EQ(ui.text, std::string("PACSAT-B>STATUS-F ") + kNowLine + info + "\n");
  EXPECT_EQ(ui.text.size(), 327u);

  // Random frames of every length: text and terminator always inside FrameText.
  std::mt19937 rng(1);
  for (int len = 0; len <= kMaxFrameLength; ++len) {
    for (int round = 0; round < 20; ++round) {
      FrameBuffer buffer;
      for (int i = 0; i < len; ++i) buffer.bytes[i] = static_cast<uint8_t>(rng());
      if (round % 2 == 0) {
        for (int i = 6; i < len; i += 7) buffer.bytes[i] &= 0xFE;  // address field without end
      }
      FrameText text;
      int info_ptr = -1;
      FrameInfo fi = format_frame(buffer, len, text, info_ptr, kNow);
      ASSERT_LT(text.len, sizeof text.text);
      ASSERT_EQ(text.len, std::strlen(text.text));
      ASSERT_LE(fi.info, len);
      ASSERT_EQ(buffer.bytes[len], 0);
    }
  }
}

TEST(FormatUtcLine, FixedEnglishUtcForm) {
  struct Case {
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      {0, "Thu Jan 01 00:00:00 1970\n"},
      {kNow, kNowLine},
      {951782400, "Tue Feb 29 00:00:00 2000\n"},  // leap day
      {1700000000, "Tue Nov 14 22:13:20 2023\n"},
      {-1, "Wed Dec 31 23:59:59 1969\n"},
      {253402300799, "Fri Dec 31 23:59:59 9999\n"},
  };
  // The line is UTC whatever the local time zone says.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "XST-9", 1);
  tzset();
  for (const Case& c : cases) {
    char buf[26];
    format_utc_line(c.t, buf);
    EXPECT_STREQ(buf, c.want);
  }
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();

  // Years past 9999 keep the 25-character shape.
  char buf[26];
  format_utc_line(253402300800, buf);
  EXPECT_EQ(std::strlen(buf), 25u);
  EXPECT_EQ(buf[24], '\n');
}

TEST(FormatFrame, TimeLineFollowsTheClock) {
  std::vector<uint8_t> bytes = ax25_path(kPacsatToTlm, 0x03, 0xF0, "t");
  EXPECT_EQ(format(bytes, 0).text, "PACSAT-B>TLM-0 Thu Jan 01 00:00:00 1970\nt\n");
  EXPECT_EQ(format(bytes, 1).text, "PACSAT-B>TLM-0 Thu Jan 01 00:00:01 1970\nt\n");
  EXPECT_EQ(format(bytes, 0).text, "PACSAT-B>TLM-0 Thu Jan 01 00:00:00 1970\nt\n");
}

TEST(FindText, PlainSubstringWithinLen) {
  FrameText t;
  std::snprintf(t.text, sizeof t.text, "PACSAT-B>TLM-0 uptime is 1");
  t.len = std::strlen(t.text);
  EXPECT_EQ(find_text(t, ">TLM"), 8);
  EXPECT_EQ(find_text(t, "PACSAT"), 0);
  EXPECT_EQ(find_text(t, "uptime is 1"), 15);  // ends at the last character
  EXPECT_EQ(find_text(t, ">STATUS"), -1);
  EXPECT_EQ(find_text(t, "uptime is 12"), -1);  // runs past the end
  EXPECT_EQ(find_text(t, "TLM-0 uptime is 1 and more than the text"), -1);  // longer than it
  EXPECT_EQ(find_text(t, "T"), 5);            // the first of several
  EXPECT_EQ(find_text(t, "TLM"), 9);          // after a false start at the first T
  EXPECT_EQ(find_text(t, ""), 0);
  t.len = 10;
  EXPECT_EQ(find_text(t, "uptime"), -1);  // only the first len characters count
  EXPECT_EQ(find_text(t, ">T"), 8);       // ends at the last counted character
  EXPECT_EQ(find_text(t, ">TL"), -1);
}

}  // namespace
}  // namespace satcon
