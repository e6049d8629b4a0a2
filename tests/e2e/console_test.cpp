// The real console on a terminal: main screen, frame monitor, keys, signals, exits, capture.
#include <signal.h>

#include <cstring>
#include <regex>

#include "e2e/fixture.h"

namespace satcon::e2e {
namespace {

// An I frame: control 54h is N(R) 2, P/F 1, N(S) 2.
std::string i_frame(std::string_view info) {
  Ax25Frame f;
  f.src = "N0CALL";
  f.src_ssid = 3;
  f.dest = "W1AW";
  f.control = 0x54;
  f.info = info;
  return ax25_frame(f);
}

std::string rr_frame() {
  Ax25Frame f;
  f.src = "N0CALL";
  f.src_ssid = 3;
  f.dest = "W1AW";
  f.control = 0x41;
  f.pid.reset();
  return ax25_frame(f);
}

using MainScreen = ConsoleTest;

TEST_F(MainScreen, FramesAppearAtTheBottomAndScrollUp) {
  start({"D"});
  EXPECT_EQ(screen().text(25, 1, 9), std::string(9, ' ')) << "no satellite yet";
  const std::string blank(80, ' ');

  feed(kiss(i_frame("hello\rworld")));
  wait_screen({{21, 1, "N0CALL-3>W1AW-0 NR=2 P/F=1 NS=2 PID=F0 "}, {22, 1, "hello "}, {23, 1, "world "}, {24, 1, blank}});

  feed(kiss(rr_frame()));
  wait_screen({{20, 1, "N0CALL-3>W1AW-0 NR=2"},
               {21, 1, "hello "},
               {22, 1, "world "},
               {23, 1, "N0CALL-3>W1AW-0 RR NR=2 P/F=0 "},
               {24, 1, blank},
               {25, 10, std::string(kMenuText)}});

  keys("Q");
  expect_exit(0);
}

// Extreme timestamps on the line: past the year 9999 the time line shows the milliseconds; 2^63
// ms or more is no time (the frame shows when it was received) and is counted at the end.
TEST_F(MainScreen, ExtremeTimestampsAreShownOrCountedNeverHidden) {
  auto stamp = [](uint64_t ms) {
    std::string s = "\xC0\x09";
    for (int i = 7; i >= 0; --i) s += static_cast<char>((ms >> (8 * i)) & 0xFF);  // no C0h or DBh in these
    return s + "\xC0";
  };
  start({"D"});
  feed(stamp(253402300800000ull) + kiss(ui_frame("N1AAA", 0, "CQ", 0, "far")) + stamp(1ull << 63) +
       kiss(ui_frame("N1BBB", 0, "CQ", 0, "none")));
  wait_text("N1AAA-0>CQ-0 253402300800000 ms");
  wait_text("N1BBB-0>CQ-0 ");
  EXPECT_FALSE(screen().contains("???")) << screen().dump();
  keys("Q");
  expect_exit(0);
  EXPECT_NE(con().output().find("satcon: 1 timestamps of 2^63 ms or more, which is no real time"), std::string::npos)
      << con().output();
}

TEST_F(MainScreen, BytesWithoutACharacterShowAsGlyphs) {
  start();
  feed(kiss(i_frame(std::string("a\xC0" "b\x01" "c\xDB", 6))));
  wait_text("a\u2514b\u263Ac\u2588");  // CP437 C0h, 01h, DBh
  keys("q");
  expect_exit(0);
}

TEST(Quit, KeysThatEndTheProgram) {
  struct Case {
    std::string_view key;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{"Q", {}}, Case{"q", {"D"}}, Case{key::kPageDown, {}}, Case{key::kPageDown, {"D"}}}) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.key)) + (c.args.empty() ? "" : " with D"));
    ConsoleRun run;
    ASSERT_TRUE(run.start(c.args)) << run.screen().dump();
    ASSERT_TRUE(run.console().send(c.key));
    EXPECT_EQ(run.console().wait_exit(), 0) << run.screen().dump();
    EXPECT_TRUE(run.console().terminal_restored());
    EXPECT_TRUE(run.screen().alt_screen_entered());
    EXPECT_FALSE(run.screen().alt_screen());
  }
}

TEST(Startup, BadSettingsEndWithTheirMessage) {
  struct Case {
    const char* settings;
    const char* message;
  };
  for (const Case& c : {Case{"COM1:4800", "Missing parameter: Error 0"},
                        Case{"com9:4800,n,8,1", "Port number out of range: Error 0"},
                        Case{"c", "No colon after COMn: Error 0"}}) {
    SCOPED_TRACE(c.settings);
    ConsoleRun run;
    ASSERT_TRUE(run.start({c.settings, "D"}, false));
    EXPECT_EQ(run.console().wait_exit(), 1);
    EXPECT_NE(run.console().output().find(c.message), std::string::npos) << run.console().output();
    EXPECT_TRUE(run.screen().contains(c.message)) << run.screen().dump();
    EXPECT_FALSE(run.screen().alt_screen());
    EXPECT_TRUE(run.console().terminal_restored());
  }
}

TEST_F(MainScreen, CtrlCDoesNotStopIt) {
  start();
  keys(key::kCtrlC);
  feed(kiss(i_frame("after ctrl-c")));
  wait_text("after ctrl-c");
  keys(key::kCtrlC);
  keys("Q");
  expect_exit(0);
}

TEST(Signals, TerminalRestoredWhenEndedBySignal) {
  struct Case {
    int sig;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{SIGTERM, {"D"}}, Case{SIGTERM, {}}, Case{SIGHUP, {"D"}}}) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.args.empty() ? "" : " with D"));
    ConsoleRun run;
    ASSERT_TRUE(run.start(c.args)) << run.screen().dump();
    ASSERT_TRUE(run.console().signal(c.sig));
    auto status = run.console().wait_exit();
    ASSERT_TRUE(status.has_value()) << run.screen().dump();
    EXPECT_NE(*status, 0) << "ended by a signal, not by Q";
    EXPECT_TRUE(run.console().terminal_restored());
    EXPECT_FALSE(run.screen().alt_screen()) << run.screen().dump();
  }
}

TEST_F(MainScreen, ShellGetsATerminalInLineModeAndTheConsoleComesBack) {
  start({"D"});
  keys("u");
  // The shell's prompt comes after the hand-over, so the wait sees the final modes.
  ASSERT_TRUE(con().wait_until([&] { return !screen().alt_screen() && con().terminal_restored(); }))
      << "the shell needs the normal screen, canonical mode and echo\n" << screen().dump();
  keys("echo from the$(echo ' ')shell\r");
  wait_text("from the shell");
  keys("exit\r");
  wait_at(25, 10, kMenuText);
  EXPECT_TRUE(screen().alt_screen());
  feed(kiss(i_frame("after the shell")));
  wait_text("after the shell");
  keys("Q");
  expect_exit(0);
}

// --- capture -------------------------------------------------------------------------------------

using Capture = ConsoleTest;

const std::regex kUtcLine(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d\d:\d\d:\d\d \d{4}\n)");

TEST_F(Capture, FilesHoldTheBytesTakenAndTheFrameTexts) {
  start();
  capture_on("raw.kss", "text.txt");
  EXPECT_TRUE(is_yellow(screen().fg(25, 75)));
  EXPECT_EQ(screen().text(25, 10, static_cast<int>(kMenuText.size())), kMenuText);

  Ax25Frame digi_ui;
  digi_ui.src = "N0CALL";
  digi_ui.dest = "CQ";
  digi_ui.digis = {{"RELAY", 1}, {"WIDE2", 2}};
  digi_ui.info = "CQ CQ\r";
  Ax25Frame frmr = digi_ui;
  frmr.digis.clear();
  frmr.control = 0x87;
  frmr.pid.reset();
  frmr.info.clear();
  Ax25Frame sabm = frmr;
  sabm.control = 0x2F;

  const std::string wire = kiss(i_frame(std::string("x\xC0y\xDBz", 5))) + kiss(rr_frame()) + kiss(ax25_frame(digi_ui)) +
                           kiss(ax25_frame(frmr)) + kiss(ax25_frame(sabm));
  feed(wire);
  // The FRMR text has no line end: the SABM text that follows overwrites it on row 24.
  std::optional<int> ui_row;
  ASSERT_TRUE(con().wait_until([&] {
    ui_row = screen().find_row("N0CALL-0>CQ-0 ");
    return screen().text(23, 1, 20) == "N0CALL-0>CQ-0  SABM " && !screen().contains("FRMR") && ui_row &&
           std::regex_match(screen().text(*ui_row, 15, 24) + "\n", kUtcLine);
  })) << screen().dump();
  const std::string ui_line = screen().text(*ui_row, 1, 14 + 24);

  capture_off(key::kF10);
  EXPECT_EQ(read_file(file("raw.kss")), wire);

  auto text = read_file(file("text.txt"));
  ASSERT_TRUE(text.has_value());
  const std::string before = "N0CALL-3>W1AW-0 NR=2 P/F=1 NS=2 PID=F0\nx\xC0y\xDBz\n"
                             "N0CALL-3>W1AW-0 RR NR=2 P/F=0\n"
                             "N0CALL-0>CQ-0 ";
  const std::string after = "CQ CQ\n"
                            "N0CALL-0>CQ-0  FRMR"
                            "N0CALL-0>CQ-0  SABM\n";
  ASSERT_EQ(text->size(), before.size() + 25 + after.size()) << *text;
  EXPECT_EQ(text->substr(0, before.size()), before);
  const std::string utc = text->substr(before.size(), 25);
  EXPECT_TRUE(std::regex_match(utc, kUtcLine)) << utc;
  EXPECT_EQ(ui_line, "N0CALL-0>CQ-0 " + utc.substr(0, 24)) << "the screen shows what the file holds";
  EXPECT_EQ(text->substr(before.size() + 25), after);

  // Bytes that arrive with capture off are not recorded; a second capture appends.
  feed(kiss(i_frame("not recorded")));
  wait_text("not recorded");
  capture_on("raw.kss", "text.txt");
  feed(kiss(rr_frame()));
  wait_at(23, 1, "N0CALL-3>W1AW-0 RR");
  capture_off();
  EXPECT_EQ(read_file(file("raw.kss")), wire + kiss(rr_frame()));
  EXPECT_EQ(read_file(file("text.txt")), *text + "N0CALL-3>W1AW-0 RR NR=2 P/F=0\n");

  keys("Q");
  expect_exit(0);
}

// --- satellites ----------------------------------------------------------------------------------

using Satellite = ConsoleTest;

TEST_F(Satellite, AFrameNamingDoveShowsItOnTheMenuLine) {
  ASSERT_TRUE(write_file(file("DOVE"), dove_calibration()));
  start();
  feed(kiss(ui_frame("DOVE", 1, "CQ", 0, "hello from orbit")));
  wait_screen({{22, 1, "DOVE-1>CQ-0 "}, {23, 1, "hello from orbit"}, {25, 1, "DOVE   "}, {25, 10, std::string(kMenuText)}});
  keys("Q");
  expect_exit(0);
}

TEST_F(Satellite, MissingCalibrationFileEndsTheProgramReadably) {
  start();
  capture_on("raw.kss", "text.txt");
  const std::string first = kiss(i_frame("before"));
  const std::string weber = kiss(ui_frame("N0CALL", 0, "CQ", 0, "WEBER is up"));
  feed(first);
  wait_text("before");
  feed(weber);
  expect_exit(1);
  EXPECT_TRUE(screen().contains("OOPS, you forgot to leave those files around!")) << screen().dump();
  // Everything taken before the end is in the files.
  EXPECT_EQ(read_file(file("raw.kss")), first + weber);
  EXPECT_EQ(read_file(file("text.txt")), "N0CALL-3>W1AW-0 NR=2 P/F=1 NS=2 PID=F0\nbefore\n");
}

}  // namespace
}  // namespace satcon::e2e
