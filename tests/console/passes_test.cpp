// The passes view (P) driven in-process on a fixed clock: the passes listed, the sky followed
// each second during a pass while the line goes on, the keys that open it and leave it, and the
// element sets as the console reads them at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "console/passes_view.h"
#include "fakes.h"
#include "support/files.h"

namespace satcon::test {
namespace {

const std::string kTle = std::string(SATCON_SOURCE_DIR) + "/tests/orbit/data/satellites.tle";
constexpr double kFrom = 1797811200;  // 2026-12-21 00:00 UTC

ConsolePasses station_passes() {
  orbit::PredictionOptions o;
  std::string error;
  EXPECT_TRUE(orbit::check_prediction_options("satcon", kTle.c_str(), "52.01", "4.35", "30", nullptr, {}, false, o,
                                              error))
      << error;
  ConsolePasses p;
  EXPECT_TRUE(load_console_passes(o, kFrom, p, error)) << error;
  return p;
}

std::string utc(int64_t seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, format, &tm);
  return out;
}

std::string look_row(const ConsolePasses& p, int sat, double t) {
  orbit::Look l;
  EXPECT_TRUE(orbit::look_at(*p.orbits.orbits[sat], p.options.station, t, l));
  char row[128];
  std::snprintf(row, sizeof row, "%-7s  %5.1f  %5.1f  %9.1f  %+9.3f  %+7.3f kHz at %.3f MHz",
                satellite_name(sat), l.azimuth, l.elevation, l.range, l.range_rate,
                orbit::doppler_shift(p.options.downlink_mhz[sat] * 1e6, l.range_rate) / 1000, p.options.downlink_mhz[sat]);
  return row;
}

// The row of the live look angles (13 the heading, 14-17 one a satellite in view) of a satellite.
std::string in_view_row(const TextScreen& screen, const std::string& name) {
  for (int row = 14; row <= 17; ++row) {
    std::string text = screen.row_text(row);
    if (text.rfind(name + " ", 0) != 0) continue;
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  }
  return "(not in view)";
}

TEST(PassesView, ListsTheNextPassesAndFollowsThePassEachSecondWhileTheLineGoesOn) {
  const ConsolePasses passes = station_passes();
  // The middle of DOVE's first pass of the day.
  const auto dove = orbit::find_passes(*passes.orbits.orbits[kDove], passes.options.station, kFrom, kFrom + 86400);
  ASSERT_GE(dove.size(), 3u);
  const orbit::Pass now_pass = dove[0];
  const int64_t t0 = now_pass.max_time;

  ConsoleRig r;
  r.c.passes = &passes;
  r.state.idle_release = true;  // waits let the fixed clock move to the view's next second
  r.cal.files[kDove] = plain_calibration();
  r.clock.set(static_cast<std::time_t>(t0));
  uint64_t seen_before = 0;
  r.io.key('P')
      .then([&] {
        EXPECT_EQ(r.screen.row_text(1).substr(0, 44), "PASSES over 52.010N 4.350E 30 m, above 0 deg");
        EXPECT_EQ(r.screen.text_at(1, 62, 18), utc(t0, "%m-%d %H:%M:%S") + " UTC");
        // DOVE's rows: the pass under way, marked, then the next one.
        const std::string first = r.screen.row_text(6);
        EXPECT_EQ(first.substr(0, 23), "DOVE     " + utc(now_pass.aos, "%m-%d %H:%M:%S")) << first;
        EXPECT_NE(first.find(utc(now_pass.max_time, "%H:%M:%S")), std::string::npos) << first;
        EXPECT_NE(first.find(utc(now_pass.los, "%H:%M:%S")), std::string::npos) << first;
        EXPECT_NE(first.find(" NOW"), std::string::npos) << first;
        EXPECT_EQ(r.screen.row_text(7).substr(9, 14), utc(dove[1].aos, "%m-%d %H:%M:%S"));
        for (int sat : {kPacsat, kWeber, kLusat})
          EXPECT_EQ(r.screen.text_at(4 + 2 * sat, 1, 7), std::string(satellite_name(sat)).append(7 - std::strlen(satellite_name(sat)), ' '));
        EXPECT_EQ(in_view_row(r.screen, "DOVE"), look_row(passes, kDove, static_cast<double>(t0)));
        EXPECT_EQ(r.screen.text_at(25, 1, 15), "Any key returns");
      })
      .pause()
      .then([&] {
        // A second later, from the timer: the clock line and the sky moved on.
        EXPECT_EQ(r.screen.text_at(1, 62, 18), utc(t0 + 1, "%m-%d %H:%M:%S") + " UTC");
        EXPECT_EQ(in_view_row(r.screen, "DOVE"), look_row(passes, kDove, static_cast<double>(t0 + 1)));
        seen_before = r.recorder.points_seen(kDove, 0);
      })
      // A frame meanwhile is taken and recorded, shown nowhere.
      .bytes(kiss(tlm("DOVE", {0, 100})))
      .then([&] {
        EXPECT_EQ(r.recorder.points_seen(kDove, 0), seen_before + 1);
        EXPECT_EQ(r.screen.text_at(1, 1, 6), "PASSES");
      })
      // PgDn leaves with both codes: its 51h is a Q to the command loop.
      .key(0)
      .key(scan::kPgDn)
      .pause()
      .then([&] {
        EXPECT_EQ(r.screen.text_at(25, 10, 3), "D =");
        EXPECT_EQ(r.screen.row_text(1), std::string(80, ' '));
      });
  EXPECT_EQ(r.run().reason, ExitReason::signal);
  EXPECT_EQ(r.io.keys_left(), 0u);
}

TEST(PassesView, BetweenPassesItTellsTheNextAndListsItAgainWhenAPassEnds) {
  const ConsolePasses passes = station_passes();
  ConsoleRig r;
  r.c.passes = &passes;
  r.state.idle_release = true;
  // Nothing in view at midnight; the first pass of the day is LUSAT's or another's.
  std::vector<std::pair<int64_t, int>> first;
  for (int sat = 0; sat < 4; ++sat)
    first.push_back({orbit::find_passes(*passes.orbits.orbits[sat], passes.options.station, kFrom, kFrom + 86400)[0].aos, sat});
  std::sort(first.begin(), first.end());
  r.clock.set(static_cast<std::time_t>(kFrom));
  r.io.key('p').then([&] {
    const int64_t wait = first[0].first - static_cast<int64_t>(kFrom);
    char want[64];
    std::snprintf(want, sizeof want, "none; next %s, AOS in %d:%02d:%02d", satellite_name(first[0].second),
                  static_cast<int>(wait / 3600), static_cast<int>(wait / 60 % 60), static_cast<int>(wait % 60));
    EXPECT_EQ(r.screen.text_at(14, 1, static_cast<int>(std::strlen(want))), want);
    EXPECT_EQ(r.screen.text_at(13, 1, 7), "IN VIEW");
  });
  // Once that pass is over, the list moves on at the next second: its second pass comes first.
  const int sat = first[0].second;
  const auto its = orbit::find_passes(*passes.orbits.orbits[sat], passes.options.station, kFrom, kFrom + 86400);
  r.io.then([&] { r.clock.set(static_cast<std::time_t>(its[0].los + 5)); }).pause().then([&] {
    EXPECT_EQ(r.screen.text_at(4 + 2 * sat, 10, 14), utc(its[1].aos, "%m-%d %H:%M:%S"));
    EXPECT_EQ(r.screen.text_at(5 + 2 * sat, 10, 14), utc(its[2].aos, "%m-%d %H:%M:%S"));
  });
  r.io.key('x').pause().then([&] { EXPECT_EQ(r.screen.text_at(25, 10, 3), "D ="); });
  EXPECT_EQ(r.run().reason, ExitReason::signal);
}

TEST(PassesView, AnOrbitThatFailsOnTheWaySaysWhy) {
  // DOVE's set replaced by one that comes down within a day of its epoch (20 December).
  support::TempDir dir;
  std::ifstream in(kTle);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = text.find("1 20440");
  text.replace(at, 2 * 70, "1 20440U 26001A   26354.00000000  .05000000  00000-0  50000-1 0  9990\n"
                           "2 20440  51.6000 100.0000 0005000  90.0000 270.0000 16.20000000000018\n");
  const std::string path = dir.file("sets.tle");
  std::ofstream(path) << text;
  orbit::PredictionOptions o;
  std::string error;
  ASSERT_TRUE(orbit::check_prediction_options("satcon", path.c_str(), "52.01", "4.35", nullptr, nullptr, {}, false, o,
                                              error));
  ConsolePasses passes;
  ASSERT_TRUE(load_console_passes(o, kFrom, passes, error)) << error;
  ASSERT_TRUE(passes.notes.empty()) << passes.notes[0];
  ConsoleRig r;
  r.c.passes = &passes;
  r.clock.set(static_cast<std::time_t>(kFrom));
  r.io.key('P').then([&] {
    const std::string want = "DOVE     no pass: the mean eccentricity is out of range (0 to below 1)";
    EXPECT_EQ(r.screen.row_text(6).substr(0, want.size()), want);
    EXPECT_EQ(r.screen.text_at(8, 1, 5), "WEBER");
    EXPECT_EQ(r.screen.text_at(8, 10, 5), "12-21");  // the others as before
  });
  r.io.key('x');
  EXPECT_EQ(r.run().reason, ExitReason::signal);
}

TEST(PassesView, OpensOnlyForATypedLetterAsTheChartDoes) {
  const ConsolePasses passes = station_passes();
  ConsoleRig r;
  r.c.passes = &passes;
  r.cal.files[kDove] = plain_calibration();
  r.clock.set(static_cast<std::time_t>(kFrom));
  // Down (0, 50h) and Home (0, 47h): their second codes are P and G, and open nothing.
  r.io.key(0).key(scan::kDown).pause().then([&] {
    EXPECT_EQ(r.screen.text_at(25, 10, 3), "D =");
    EXPECT_NE(r.screen.text_at(1, 1, 6), "PASSES");
  });
  r.io.bytes(kiss(tlm("DOVE", {0, 100}))).key(0).key(scan::kHome).pause().then([&] {
    EXPECT_EQ(r.screen.text_at(25, 10, 3), "D =");
    EXPECT_EQ(r.screen.row_text(1).find("Chart of"), std::string::npos);
  });
  // The commands of the original keys still run from a second code: 74h is t, the live view.
  r.io.key(0).key(0x74).then([&] { EXPECT_EQ(r.screen.text_at(25, 67, 8), "Key=Quit"); }).key('x');
  r.io.key('P').then([&] { EXPECT_EQ(r.screen.text_at(1, 1, 6), "PASSES"); }).key('x');
  EXPECT_EQ(r.run().reason, ExitReason::signal);
  EXPECT_EQ(r.io.keys_left(), 0u);
}

TEST(PassesView, WithoutElementSetsItSaysHowToGiveThem) {
  ConsoleRig r;
  r.io.key('P')
      .then([&] {
        EXPECT_EQ(r.screen.row_text(1).substr(0, 74),
                  "No element sets: start satcon with --tle FILE --lat DEGREES --lon DEGREES.");
        EXPECT_EQ(r.screen.text_at(2, 1, 12), "Strike a key");
      })
      .key(0)
      .key(scan::kPgDn)
      .pause()
      .then([&] { EXPECT_EQ(r.screen.text_at(25, 10, 3), "D ="); });
  EXPECT_EQ(r.run().reason, ExitReason::signal);
}

TEST(ConsolePassesLoad, RefusesWhatCannotServeAndNotesBadSets) {
  support::TempDir dir;
  orbit::PredictionOptions o;
  std::string error;
  ConsolePasses p;
  o.tle = dir.file("missing.tle");
  EXPECT_FALSE(load_console_passes(o, kFrom, p, error));
  EXPECT_EQ(error, "cannot read the element sets " + o.tle + ": No such file or directory");
  o.tle = dir.file("iss.tle");
  std::ofstream(o.tle) << "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927\n"
                          "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537\n";
  EXPECT_FALSE(load_console_passes(o, kFrom, p, error));
  EXPECT_EQ(error, o.tle + " holds no usable element set of PACSAT, DOVE, WEBER or LUSAT (NORAD 20439-20442, or their names)");

  // A broken set among good ones: noted, and so are the old ones, 50 days on.
  std::ifstream in(kTle);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text[text.find("2 20441") + 10] = 'x';
  o.tle = dir.file("sets.tle");
  o.station = {52.01, 4.35, 30};
  std::ofstream(o.tle) << text;
  ASSERT_TRUE(load_console_passes(o, kFrom + 50 * 86400.0, p, error)) << error;
  ASSERT_EQ(p.notes.size(), 4u);
  EXPECT_EQ(p.notes[0].rfind("element set WEBER (text line 7), line 2, column 69: the checksum is", 0), 0u) << p.notes[0];
  EXPECT_FALSE(p.orbits.orbits[kWeber]);
  EXPECT_TRUE(p.orbits.orbits[kDove]);
  EXPECT_NE(p.notes[1].find("days ago"), std::string::npos) << p.notes[1];

  // For the chart: DOVE's passes of the day before a time.
  const auto ranges = chart_passes(&p, kDove, static_cast<int64_t>(kFrom + 86400) * 1000);
  EXPECT_GE(ranges.size(), 5u);
  for (const TimeRange& t : ranges) EXPECT_LT(t.start_ms, t.end_ms);
  EXPECT_TRUE(chart_passes(&p, kWeber, static_cast<int64_t>(kFrom) * 1000).empty());
  EXPECT_TRUE(chart_passes(nullptr, kDove, 0).empty());
}

}  // namespace
}  // namespace satcon::test
