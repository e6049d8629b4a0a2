// The live telemetry view (T) and the capture replay (F) driven in-process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "fakes.h"
#include "temp_dir.h"

namespace satcon::test {
namespace {

std::string temp_cell(const char* value) {
  // "%-14.14s %7.3f %c" of Temp, the value and C.
  return std::string("Temp") + std::string(10, ' ') + " " + value + " C";
}

std::string epoch_text(std::string_view header, std::string_view info) {
  return std::string(header) + std::string(kEpochLine) + std::string(info) + "\n";
}

TEST(TelemetryView, FirstTelemetryFrameLoadsCalibrationBeforeTheGridAndNameAfterIt) {
  ConsoleRig r;
  r.cal.files[kDove] = plain_calibration();
  r.io.key('T')
      .then([&] {
        EXPECT_EQ(r.screen.row_text(1), std::string(80, ' '));
        EXPECT_EQ(r.screen.row_text(25), std::string(66, ' ') + "Key=Quit" + std::string(6, ' '));
      })
      // Channel 71's cell ends in column 80 of row 25, so the whole screen scrolls up one row:
      // the grid's row 2 is now row 1, and only a name written after the grid is still there.
      .bytes(kiss(tlm("DOVE", {0, 100, 71, 5})))
      .then([&] {
        EXPECT_EQ(r.screen.text_at(1, 1, 24), temp_cell(" 10.000"));
        EXPECT_EQ(r.screen.text_at(1, 70, 7), "DOVE   ");
        EXPECT_EQ(r.cal.loads, 1);
      })
      // A cursor key leaves, and its second code (51h, which is Q) goes with it.
      .key(0)
      .key(scan::kPgDn);
  EXPECT_EQ(r.run().reason, ExitReason::signal);
  EXPECT_EQ(r.screen.text_at(25, 1, 4), "DOVE");
  EXPECT_EQ(r.screen.text_at(25, 10, 3), "D =");
}

TEST(TelemetryView, TestsTelemetryThenStatusThenUptimeAndKeepsTheTextCapture) {
  ConsoleRig r;
  TempDir dir;
  r.cal.files[kDove] = plain_calibration();
  r.cal.files[kWeber] = plain_calibration();
  // The fields of dove_status at 9, 18, 21 and 27 of the information, then " uptime 99".
  const std::string status_info = "         5C       0A 01    80  uptime 99";
  TextScreen before;
  r.io.key('D').line(dir.file("raw")).line(dir.file("txt")).key('T')
      .bytes(kiss(ui("N1XYZ", 0, "BEACON", "uptime is 1d 02:03:04")))
      .then([&] {
        EXPECT_EQ(r.screen.text_at(1, 1, 22), "uptime is 1d 02:03:04 ");
      })
      .bytes(kiss(ui("N1XYZ", 0, "STATUS", "nothing")))
      .then([&] {
        // A status frame before any satellite blanks columns 1-36 of row 25 and writes nothing.
        EXPECT_EQ(r.screen.row_text(25), std::string(66, ' ') + "Key=Quit" + std::string(6, ' '));
        before = r.screen;
      })
      .bytes(kiss(ui("N1XYZ", 0, "CQ", "hello WEBER")))
      .then([&] {
        // None of the three: only the name field changed.
        for (int row = 2; row <= 25; ++row) EXPECT_EQ(r.screen.row_text(row), before.row_text(row)) << row;
        EXPECT_EQ(r.screen.text_at(1, 1, 69), before.text_at(1, 1, 69));
        EXPECT_EQ(r.screen.text_at(1, 70, 7), "WEBER  ");
      })
      .bytes(kiss(tlm("DOVE", {0, 100})))
      .bytes(kiss(dove_status(" uptime 99")))
      .then([&] {
        EXPECT_EQ(r.screen.text_at(2, 1, 24), temp_cell(" 10.000"));
        // Status comes before uptime here: the status line, and the uptime line untouched.
        EXPECT_EQ(r.screen.text_at(25, 1, kDoveStatusLine.size()), kDoveStatusLine);
        EXPECT_EQ(r.screen.text_at(1, 1, 10), "uptime is ");
        EXPECT_EQ(r.screen.text_at(1, 70, 7), "DOVE   ");
      });
  r.run();
  r.state.captures.close();
  // Every frame text as built, the status frame's included though its decoder reused the buffer.
  EXPECT_EQ(dir.read("txt"), epoch_text("N1XYZ-0>BEACON-0 ", "uptime is 1d 02:03:04") +
                                 epoch_text("N1XYZ-0>STATUS-0 ", "nothing") +
                                 epoch_text("N1XYZ-0>CQ-0 ", "hello WEBER") + epoch_text("DOVE-1>TLM-0 ", "TLM ") +
                                 epoch_text("DOVE-1>STATUS-0 ", status_info));
  EXPECT_EQ(r.cal.loads, 2);
}

TEST(Replay, PromptsLeaveTheSecondCodeOfAKeyForTheCommandLoop) {
  TempDir dir;
  dir.write("empty", "");
  // FEND, command, 13 bytes, FEND: too short to be a frame.
  dir.write("short", as_string(concat({{0xC0, 0x00}, Bytes(13, 'a'), {0xC0}})));
  struct Case {
    const char* typed;
    int row, col;
    const char* shown;
  } cases[] = {
      {"empty", 25, 55, "File end, strike a key  "},
      {"short", 25, 55, "File end, strike a key  "},
      {"  empty and the rest", 25, 55, "File end, strike a key  "},  // the first word is the name
      {"nosuch", 2, 1, "File Not found. Strike a key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typed);
    ConsoleRig r;
    const std::string line = k.typed[0] == ' ' ? "  " + dir.file(k.typed + 2) : dir.file(k.typed);
    r.io.key('F')
        .then([&] { EXPECT_EQ(r.screen.text_at(1, 1, 29), "Input raw data file to read: "); })
        .line(line)
        .pause()
        .then([&] { EXPECT_EQ(r.screen.text_at(k.row, k.col, static_cast<int>(std::strlen(k.shown))), k.shown); })
        .key(0)
        .key(scan::kPgDn);
    EXPECT_EQ(r.run().reason, ExitReason::quit);
    EXPECT_FALSE(r.state.replay.is_open());
  }
}

TEST(Replay, DecodesEveryKindInItsOwnOrderWithCaptureStopped) {
  ConsoleRig r;
  TempDir dir;
  r.cal.files[kDove] = plain_calibration();
  r.cal.files[kWeber] = plain_calibration();
  dir.write("cap", as_string(concat({
                       kiss(ui("N1XYZ", 0, "BEACON", "uptime is 1d 02:03:04")),
                       kiss(ui("N1XYZ", 0, "CQ", "hello WEBER")),  // selects nothing here
                       kiss(dove_status(" uptime 99")),  // uptime comes before status here
                       kiss(tlm("DOVE", {0, 100})),
                       kiss(dove_status()),
                   })));
  r.io.key('D').line(dir.file("raw")).line(dir.file("txt")).key('F')
      .then([&] { EXPECT_FALSE(r.state.captures.capture_on); })
      .line(dir.file("cap"))
      .then([&] {
        EXPECT_EQ(r.screen.text_at(1, 1, 9), "uptime 99");
        EXPECT_EQ(r.screen.text_at(2, 1, 24), temp_cell(" 10.000"));
        EXPECT_EQ(r.screen.text_at(1, 70, 7), "DOVE   ");
        EXPECT_EQ(r.screen.text_at(25, 1, kDoveStatusLine.size()), kDoveStatusLine);
        EXPECT_EQ(r.screen.text_at(25, 55, 24), "Q=Quit,space to continue");
        EXPECT_EQ(r.cal.loads, 1);
      })
      .key(' ')
      .pause()
      .then([&] { EXPECT_EQ(r.screen.text_at(25, 55, 24), "File end, strike a key  "); })
      .key(' ');
  r.run();
  EXPECT_FALSE(r.state.captures.capture_on);
  EXPECT_EQ(dir.read("txt"), "");
  EXPECT_EQ(r.io.keys_left(), 0u);
}

TEST(Replay, StatusPauseAnswers) {
  TempDir dir;
  dir.write("cap", as_string(concat({
                       kiss(dove_status()),
                       kiss(tlm("DOVE", {3, 33})),
                       kiss(dove_status()),
                       kiss(tlm("DOVE", {6, 66})),
                   })));
  struct Case {
    const char* name;
    std::vector<int> keys;
    bool second, fourth;  // which telemetry frames were decoded
  } cases[] = {
      {"q ends at the first pause", {'q'}, false, false},
      {"space goes on, Q ends", {' ', 'Q'}, true, false},
      {"a 0 goes on, its second code answers the next pause", {0, 'Q'}, true, false},
      {"to the end", {' ', ' '}, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConsoleRig r;
    r.cal.files[kDove] = plain_calibration();
    r.io.key('F').line(dir.file("cap"));
    for (int key : k.keys) r.io.key(key);
    EXPECT_EQ(r.run().reason, ExitReason::signal);
    EXPECT_EQ(r.io.keys_left(), 0u);
    EXPECT_EQ(r.state.channel_table->records[3].last_raw, k.second ? 33 : 0);
    EXPECT_EQ(r.state.channel_table->records[6].last_raw, k.fourth ? 66 : 0);
  }
}

TEST(Replay, KeysTypedDuringTheReplayAreThrownAwayAtTheEnd) {
  ConsoleRig r;
  TempDir dir;
  dir.write("cap", as_string(kiss(ui("N1XYZ", 0, "CQ", "x"))));
  // 'x' and 'y' arrive during the replay; the final prompt takes the fresh Q, so the command
  // loop never sees it.
  r.io.key('F').line(dir.file("cap")).keys("xy").pause().key('Q');
  EXPECT_EQ(r.run().reason, ExitReason::signal);
  EXPECT_EQ(r.io.keys_left(), 0u);
  EXPECT_FALSE(r.state.captures.capture_on);
}

TEST(Replay, ExitSignalStopsTheReplayAtTheNextFrame) {
  ConsoleRig r;
  TempDir dir;
  r.cal.files[kDove] = plain_calibration();
  dir.write("cap", as_string(concat({kiss(dove_status()), kiss(tlm("DOVE", {3, 33}))})));
  r.io.key('F').line(dir.file("cap")).then([&] { r.io.signal = SIGHUP; }).key(' ');
  const LoopExit e = r.run();
  EXPECT_EQ(e.reason, ExitReason::signal);
  EXPECT_EQ(e.signal, SIGHUP);
  EXPECT_EQ(r.state.channel_table->records[3].last_raw, 0);
}

}  // namespace
}  // namespace satcon::test
