// The harness itself: a child on its pty, its screen, modes, keys, signals and exit, and the TNC pty.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace satcon::e2e {
namespace {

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
