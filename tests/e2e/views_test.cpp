// The live telemetry view (T) and the capture replay (F) of the real console.
#include "e2e/fixture.h"

namespace satcon::e2e {
namespace {

class Views : public ConsoleTest {
 protected:
  void SetUp() override { ASSERT_TRUE(write_file(file("DOVE"), dove_calibration())); }

  // The decoded DOVE frames of the fixture, as both views show them, with the view's own text
  // on row 25.
  void wait_dove_screen(const At& row25) {
    wait_screen({{1, 1, "uptime is 12/03:45:10"},
                 {1, 70, "DOVE   "},
                 {2, 27, std::string(kBusVoltsCell)},
                 {2, 53, std::string(kTempCell)},
                 {14, 53, std::string(kArrayXCell)},
                 {24, 10, std::string(kDoveTotals)},
                 {25, 1, std::string(kDoveStatus)},
                 row25});
  }

  std::vector<std::string> rows(int from, int to) {
    std::vector<std::string> out;
    for (int r = from; r <= to; ++r) out.push_back(screen().row(r));
    return out;
  }

  const std::string pass = kiss(dove_uptime_frame()) + kiss(dove_tlm_frame()) + kiss(dove_status_frame());
};

TEST_F(Views, LiveViewDecodesFramesFromThePort) {
  start({"D"});
  keys("t");
  wait_at(25, 67, "Key=Quit");
  EXPECT_EQ(screen().text(1, 70, 7), "       ") << "no satellite yet";

  feed(pass);
  wait_dove_screen({25, 67, "Key=Quit"});
  EXPECT_FALSE(screen().contains("DOVE-1>")) << "frames are not shown as text here\n" << screen().dump();

  // Page Down leaves the view; its second code (51h, Q) must not reach the command loop.
  keys(key::kPageDown);
  wait_screen({{25, 1, "DOVE"}, {25, 10, std::string(kMenuText)}});
  feed(kiss(ui_frame("N0CALL", 0, "CQ", 0, "still here")));
  wait_text("still here");
  keys("Q");
  expect_exit(0);
}

TEST_F(Views, CalibrationEditedWhileRunningIsReadAtTheNextChangeToItsSatellite) {
  ASSERT_TRUE(write_file(file("WEBER"), cal_line(0, "Weber", 0, 1, 0, "-")));
  // Bus Volts from 0.1 V a step to 0.2 V: the same size, written over the same file.
  std::string edited = dove_calibration();
  const std::string old_line = cal_line(1, "Bus Volts", 0, 0.1, 0, "V");
  const std::size_t at = edited.find(old_line);
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, old_line.size(), cal_line(1, "Bus Volts", 0, 0.2, 0, "V"));
  auto bus_volts = [](char raw) { return ui_frame("DOVE", 1, "TLM", 0, std::string("TLM:") + '\x01' + raw); };

  start({"D"});
  keys("t");
  wait_at(25, 67, "Key=Quit");
  feed(kiss(bus_volts(120)));
  wait_at(2, 27, "Bus Volts       12.000 V");
  ASSERT_TRUE(write_file(file("DOVE"), edited));
  // DOVE stays the current satellite: its file is not read again yet.
  feed(kiss(bus_volts(110)));
  wait_at(2, 27, "Bus Volts       11.000 V");
  feed(kiss(ui_frame("WEBER", 1, "BCAST", 0, "hello")));
  wait_at(1, 70, "WEBER");
  // DOVE becomes current again, and its edited file is read.
  feed(kiss(bus_volts(120)));
  wait_screen({{1, 70, "DOVE   "}, {2, 27, "Bus Volts       24.000 V"}});
  keys("Q");
  keys("Q");
  expect_exit(0);
}

TEST_F(Views, ReplayOfACaptureShowsWhatTheLiveViewShowed) {
  start();
  capture_on("pass.kss", "pass.txt");
  keys("T");
  wait_at(25, 67, "Key=Quit");
  feed(pass);
  wait_dove_screen({25, 67, "Key=Quit"});
  const auto live = rows(1, 24);
  keys(" ");
  wait_screen({{25, 10, std::string(kMenuText)}, {25, 75, "DUMP"}});

  keys("f");  // stops the capture first, closing the files
  wait_text("Input raw data file to read: ");
  EXPECT_EQ(read_file(file("pass.kss")), pass);
  keys("pass.kss rest of the line" + std::string(key::kEnter));
  wait_dove_screen({25, 55, "Q=Quit,space to continue"});  // the pause after the status frame
  EXPECT_TRUE(con().wait_until([&] { return rows(1, 24) == live; })) << screen().dump();

  keys(" ");
  wait_at(25, 55, "File end, strike a key  ");
  keys("x");
  wait_screen({{25, 10, std::string(kMenuText) + "        "}});  // no marker: F stopped the capture
  keys("Q");
  expect_exit(0);
}

TEST_F(Views, ReplayOfAFileWithNoFrames) {
  struct Case {
    const char* name;
    const char* shows;
  };
  ASSERT_TRUE(write_file(file("empty.kss"), ""));
  ASSERT_TRUE(write_file(file("short.kss"), kiss("too short")));
  start();
  for (const Case& c : {Case{"nosuch.kss", "File Not found. Strike a key"}, Case{"empty.kss", "File end, strike a key  "},
                        Case{"short.kss", "File end, strike a key  "}}) {
    SCOPED_TRACE(c.name);
    keys("F");
    wait_text("Input raw data file to read: ");
    keys(std::string(c.name) + std::string(key::kEnter));
    wait_text(c.shows);
    keys(" ");
    wait_at(25, 10, kMenuText);
  }
  keys("Q");
  expect_exit(0);
}

}  // namespace
}  // namespace satcon::e2e
