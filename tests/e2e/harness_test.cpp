// The harness itself: the frame builder's bytes, and that the terminal checks can fail.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace satcon::e2e {
namespace {

TEST(FrameBuilder, BytesOfAddressesControlPidAndInfo) {
  const std::string expected =
      "\xA8\x98\x9A\x40\x40\x40\x60"  // TLM-0, shifted, padded with spaces
      "\x88\x9E\xAC\x8A\x40\x40\x63"  // DOVE-1, last address
      "\x03\xF0"
      "abc";
  EXPECT_EQ(ui_frame("DOVE", 1, "TLM", 0, "abc"), expected);

  Ax25Frame f;
  f.dest = "W1AW";
  f.dest_ssid = 15;
  f.src = "K1ABCD";
  f.src_ssid = 10;
  f.digis = {{"RELAY", 0}};
  f.control = 0x41;  // RR: no PID
  f.pid.reset();
  EXPECT_EQ(ax25_frame(f),
            "\xAE\x62\x82\xAE\x40\x40\x7E"
            "\x96\x62\x82\x84\x86\x88\x74"
            "\xA4\x8A\x98\x82\xB2\x40\x61"
            "\x41");
}

TEST(FrameBuilder, KissEscapesFendAndFesc) {
  EXPECT_EQ(kiss(std::string("\xC0\xDBx", 3)), std::string("\xC0\x00\xDB\xDC\xDB\xDDx\xC0", 8));
  EXPECT_EQ(kiss("", 5), std::string("\xC0\x05\xC0", 3));
}

TEST(FrameBuilder, CalibrationLineColumns) {
  std::string line = cal_line(0x23, "Bat Current", -1.5, 0.25, 0, "Amps");
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.substr(0, 2), "23");
  EXPECT_EQ(line.substr(6, 11), "Bat Current");
  EXPECT_EQ(line.substr(21, 4), "-1.5");
  EXPECT_EQ(line.substr(34, 4), "0.25");
  EXPECT_EQ(line.substr(46, 1), "0");
  EXPECT_EQ(line.substr(59), "Amps\n");
}

std::vector<std::string> sh(const char* script) { return {"/bin/sh", "-c", script}; }

TEST(Harness, ScreenStatusAndModesOfAChildThatLeavesTheTerminalRaw) {
  Process p(sh("printf '\\033[?1049h\\033[3;5Hhello\\033[33mY'; stty -icanon -echo; exit 3"));
  ASSERT_TRUE(p.wait_for_text_at(3, 5, "helloY")) << p.screen().dump();
  EXPECT_EQ(p.wait_exit(), 3);
  EXPECT_TRUE(p.screen().alt_screen());
  EXPECT_FALSE(p.terminal_restored());
  Rgb y = p.screen().fg(3, 10);
  EXPECT_TRUE(y.r > 160 && y.g > 160 && y.b < 100);
}

TEST(Harness, AChildThatPutsTheTerminalBack) {
  Process p(sh("printf '\\033[?1049hx\\033[?1049lbye'"));
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_TRUE(p.screen().alt_screen_entered());
  EXPECT_FALSE(p.screen().alt_screen());
  EXPECT_EQ(p.screen().text(1, 1, 3), "bye");
  EXPECT_TRUE(p.terminal_restored());
}

TEST(Harness, KeysArriveUnchangedAndSignalsEndTheChild) {
  Process p(sh("stty raw -echo; echo ready; v=$(dd bs=1 count=5 2>/dev/null | od -An -tx1); "
               "echo \"got$v\"; exec cat"));
  ASSERT_TRUE(p.wait_for_output("ready"));
  ASSERT_TRUE(p.send(std::string(key::kPageDown) + "\x03"));
  EXPECT_TRUE(p.wait_for_text("got 1b 5b 36 7e 03")) << p.screen().dump();
  ASSERT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.wait_exit(), 128 + SIGTERM);
}

TEST(Harness, TncPtyCarriesBytesToItsSlave) {
  TncPty tnc;
  ASSERT_FALSE(tnc.path().empty());
  std::string script = "od -An -tx1 -N3 <" + tnc.path();
  Process p(sh(script.c_str()));
  ASSERT_TRUE(tnc.write(std::string("\xC0\x00\xC0", 3)));
  EXPECT_TRUE(p.wait_for_text("c0 00 c0")) << p.screen().dump();
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace satcon::e2e
