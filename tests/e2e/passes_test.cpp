// The real console with --tle: P's view on the whole screen, drawn again each second, the line
// captured meanwhile, the keys that leave it and those that must not open it, and the options
// refused at start.
#include <regex>

#include "e2e/fixture.h"

namespace satcon::e2e {
namespace {

class Passes : public ConsoleTest {
 protected:
  void SetUp() override { ASSERT_TRUE(write_file(file("DOVE"), dove_calibration())); }
  std::string tle() const { return std::string(source_dir()) + "/tests/orbit/data/satellites.tle"; }
};

TEST_F(Passes, TheViewFollowsTheClockWhileTheLineIsCapturedAndTheMonitorComesBack) {
  start({"D", "--tle", tle(), "--lat", "52.01", "--lon", "4.35", "--alt", "30"});
  capture_on("pass.kss", "pass.txt");
  keys("p");
  wait_screen({{1, 1, "PASSES over 52.010N 4.350E 30 m, above 0 deg"},
               {3, 1, "SAT      AOS (UTC)"},
               {4, 1, "PACSAT"},
               {6, 1, "DOVE"},
               {8, 1, "WEBER"},
               {10, 1, "LUSAT"},
               {13, 1, "IN VIEW"},
               {25, 1, "Any key returns"}});
  // The clock in the corner moves on by itself, once a second.
  const std::string first = screen().text(1, 62, 14);
  ASSERT_TRUE(std::regex_match(first, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d)"))) << first;
  ASSERT_TRUE(con().wait_until([&] { return screen().text(1, 62, 14) != first; })) << screen().dump();
  // A frame meanwhile goes to the capture, not to the screen.
  feed(kiss(ui_frame("N0CALL", 0, "CQ", 0, "heard under P")));
  ASSERT_TRUE(con().wait_until([&] {
    return read_file(file("pass.txt")).value_or("").find("heard under P") != std::string::npos ||
           screen().contains("heard under P");
  }));
  EXPECT_FALSE(screen().contains("heard under P")) << screen().dump();

  // Page Down leaves with both codes (51h would be Q to the command loop).
  keys(key::kPageDown);
  wait_screen({{25, 1, "    "}, {25, 10, std::string(kMenuText)}});
  // Down's second code is a P and Home's a G: neither opens anything.
  keys("\x1b[B");
  keys("\x1b[H");
  feed(kiss(ui_frame("N0CALL", 0, "CQ", 0, "still the monitor")));
  wait_text("still the monitor");
  EXPECT_FALSE(screen().contains("PASSES over")) << screen().dump();
  EXPECT_FALSE(screen().contains("Chart of")) << screen().dump();
  capture_off();
  EXPECT_NE(read_file(file("pass.txt")).value_or("").find("heard under P"), std::string::npos);
  keys("Q");
  expect_exit(0);
}

TEST_F(Passes, OptionsThatCannotWorkEndWithOneLineBeforeTheScreen) {
  ASSERT_TRUE(write_file(file("none.tle"), "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927\n"
                                            "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537\n"));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"no position", {"--tle", tle()},
       "satcon: --tle needs the station's position: --lat DEGREES and --lon DEGREES (and --alt METRES)"},
      {"a position without --tle or --sids", {"--lat", "52", "--lon", "4"},
       "satcon: --lat is only used with --tle FILE or --sids URL"},
      {"a bad downlink", {"--tle", tle(), "--lat", "52", "--lon", "4", "--downlink", "DOVE=x"},
       "satcon: --downlink \"DOVE=x\" is not SATELLITE=MHZ (PACSAT, DOVE, WEBER or LUSAT, e.g. DOVE=145.825)"},
      {"a missing file", {"--tle", file("missing.tle"), "--lat", "52", "--lon", "4"},
       "satcon: cannot read the element sets " + file("missing.tle") + ": No such file or directory"},
      {"none of the four", {"--tle", file("none.tle"), "--lat", "52", "--lon", "4"},
       "satcon: " + file("none.tle") +
           " holds no usable element set of PACSAT, DOVE, WEBER or LUSAT (NORAD 20439-20442, or their names)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ConsoleRun r;
    ASSERT_TRUE(r.start(k.args, false));
    const auto status = r.console().wait_exit();
    ASSERT_TRUE(status.has_value()) << r.screen().dump();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(r.console().output(), k.says + "\r\n");
    EXPECT_FALSE(r.screen().alt_screen_entered());
    EXPECT_TRUE(r.console().terminal_restored());
  }
}

}  // namespace
}  // namespace satcon::e2e
