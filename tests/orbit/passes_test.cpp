// Look angles from hand-made geometry, passes (whole, filtered, ended by a decay) and the
// choice of each satellite's newest set. The passes' times are checked against an independent
// computation by oracle.py; these tests hold the rules around them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "orbit/orbit.h"

using namespace satcon;
using namespace satcon::orbit;

namespace {

const double kFrom = 1797811200;  // 2026-12-21 00:00:00 UTC
const Station kStation{52.01, 4.35, 30};

TleText satellites() {
  std::ifstream in(std::string(SATCON_ORBIT_DATA) + "/satellites.tle");
  std::stringstream text;
  text << in.rdbuf();
  return read_tles(text.str());
}

TEST(Look, HandMadeGeometry) {
  const double r = 6378.137;  // on the equator at longitude 0 the station sits at (r, 0, 0)
  const struct {
    const char* what;
    State ecef;
    double azimuth, elevation, range, range_rate;
  } cases[] = {
      {"overhead, climbing", {{r + 1000, 0, 0}, {1, 0, 0}}, -1, 90, 1000, 1},
      {"due north on the horizon, coming closer", {{r, 0, 1000}, {0, 0, -2}}, 0, 0, 1000, -2},
      {"due east on the horizon, passing across", {{r, 1000, 0}, {0, 0, 3}}, 90, 0, 1000, 0},
      {"due west at 45 degrees", {{r + 500, -500, 0}, {0, 0, 0}}, 270, 45, 500 * std::sqrt(2.0), 0},
  };
  for (const auto& c : cases) {
    const Look l = look_from(Station{0, 0, 0}, c.ecef);
    if (c.azimuth >= 0) {
      EXPECT_NEAR(l.azimuth, c.azimuth, 1e-9) << c.what;
    }
    EXPECT_NEAR(l.elevation, c.elevation, 1e-9) << c.what;
    EXPECT_NEAR(l.range, c.range, 1e-9) << c.what;
    EXPECT_NEAR(l.range_rate, c.range_rate, 1e-9) << c.what;
  }
  // Height counts in metres; the ellipsoid is flattened at the poles.
  EXPECT_NEAR(look_from(Station{0, 0, 1000}, {{r + 1000, 0, 0}, {}}).range, 999, 1e-9);
  EXPECT_NEAR(look_from(Station{90, 0, 0}, {{0, 0, 6356.752 + 100}, {}}).range, 100, 1e-3);
}

TEST(Look, SiderealTimeAndDoppler) {
  // GMST at J2000.0 (2000-01-01 12:00 UT1): 18h 41m 50.54841s.
  EXPECT_NEAR(gmst(2451545.0) * 180 / M_PI, 280.46061837, 1e-8);
  EXPECT_DOUBLE_EQ(julian_date(0), 2440587.5);
  // Coming closer raises the frequency: 437 MHz at 7 km/s is about 10.2 kHz.
  EXPECT_NEAR(doppler_shift(437e6, -7.0), 437e6 * 7.0 / 299792.458, 1e-9);
  EXPECT_LT(doppler_shift(145.825e6, 5.0), 0);
}

TEST(Passes, AreOrderedAboveTheMinimumAndAPassUnderWayIsGivenWhole) {
  const TleText t = satellites();
  ASSERT_EQ(t.sets.size(), 4u);
  const Orbit dove(t.sets[1]);
  int error = -1;
  const auto day = find_passes(dove, kStation, kFrom, kFrom + 86400, 0, &error);
  EXPECT_EQ(error, kSgp4Ok);
  ASSERT_GE(day.size(), 6u);
  for (std::size_t i = 0; i < day.size(); ++i) {
    const Pass& p = day[i];
    EXPECT_LT(p.aos, p.max_time);
    EXPECT_LT(p.max_time, p.los);
    EXPECT_LT(p.los - p.aos, 20 * 60);  // a low orbit's pass lasts minutes
    EXPECT_GT(p.max_elevation, 0);
    if (i > 0) {
      EXPECT_GT(p.aos, day[i - 1].los);
    }
    // At AOS and LOS the satellite is on the horizon, at their azimuths.
    Look rise, top;
    ASSERT_TRUE(look_at(dove, kStation, static_cast<double>(p.aos), rise));
    EXPECT_NEAR(rise.elevation, 0, 0.1);
    EXPECT_NEAR(rise.azimuth, p.aos_azimuth, 0.1);
    ASSERT_TRUE(look_at(dove, kStation, static_cast<double>(p.max_time), top));
    EXPECT_NEAR(top.elevation, p.max_elevation, 0.01);
    EXPECT_LT(rise.range_rate, 0);  // coming closer while it rises
  }

  // From the middle of a pass: that pass, whole, first.
  const Pass& second = day[1];
  const auto from_middle = find_passes(dove, kStation, static_cast<double>(second.max_time), kFrom + 86400);
  ASSERT_FALSE(from_middle.empty());
  EXPECT_EQ(from_middle[0].aos, second.aos);
  EXPECT_EQ(from_middle[0].los, second.los);
  EXPECT_EQ(from_middle.size(), day.size() - 1);

  // Above 20 degrees: the higher passes only, each shorter than at 0 degrees.
  const auto high = find_passes(dove, kStation, kFrom, kFrom + 86400, 20);
  ASSERT_FALSE(high.empty());
  EXPECT_LT(high.size(), day.size());
  for (const Pass& p : high) {
    EXPECT_GE(p.max_elevation, 20);
    bool inside = false;
    for (const Pass& q : day)
      if (q.max_time == p.max_time || std::llabs(q.max_time - p.max_time) <= 1)
        inside = p.aos > q.aos && p.los < q.los;
    EXPECT_TRUE(inside) << p.aos;
  }
}

TEST(Passes, StopAtADecay) {
  // A low orbit with a large drag term comes down within days.
  const TleText t = read_tles(
      "1 99901U 26001A   26354.00000000  .05000000  00000-0  50000-1 0  9998\n"
      "2 99901  51.6000 100.0000 0005000  90.0000 270.0000 16.20000000000016\n");
  ASSERT_TRUE(t.errors.empty()) << t.errors[0].message();
  ASSERT_EQ(t.sets.size(), 1u);
  int error = 0;
  const auto passes = find_passes(Orbit(t.sets[0]), Station{51.6, 0, 0}, kFrom, kFrom + 60 * 86400.0, 0, &error);
  EXPECT_NE(error, kSgp4Ok);
  EXPECT_NE(std::string(sgp4_error_text(error)), "no error");
}

TEST(Satellites, MatchedByNumberOrName) {
  const struct {
    int number;
    const char* name;
    int satellite;
  } cases[] = {
      {20439, "", 0},                   // PACSAT by number, whatever the name
      {20442, "SOMETHING", 3},
      {99999, "DOVE", 1},
      {99999, "do-17", 1},
      {99999, "AO-16 (PACSAT)", 0},
      {99999, "WEBERSAT", 2},
      {99999, "OSCAR 19", 3},
      {99999, "DOVE 2", -1},            // another satellite of that name
      {99999, "FLOCK (DOVE 3)", -1},
      {99999, "", -1},
  };
  for (const auto& c : cases) {
    ElementSet s;
    s.catalog_number = c.number;
    s.name = c.name;
    EXPECT_EQ(satellite_of(s), c.satellite) << c.number << " " << c.name;
  }
  EXPECT_STREQ(satellite_name(1), "DOVE");
  EXPECT_EQ(kSatellites[3].catalog_number, 20442);
}

TEST(Satellites, TheNewestSetOfEachIsUsedAndAnOldOneWarned) {
  TleText t = satellites();
  ElementSet older = t.sets[1];  // DOVE, 40 days before its set in the file
  older.epoch_days -= 40;
  older.name = "DO-17";
  t.sets.push_back(older);
  ElementSet other = t.sets[0];
  other.catalog_number = 12345;
  other.name = "SOMEONE ELSE";
  t.sets.push_back(other);

  SatelliteOrbits chosen = choose_orbits(t, kFrom);
  for (int i = 0; i < kSatelliteCount; ++i) ASSERT_TRUE(chosen.orbits[i]) << i;
  EXPECT_EQ(chosen.orbits[1]->epoch_unix(), t.sets[1].epoch_unix());
  EXPECT_TRUE(chosen.warnings.empty()) << chosen.warnings[0];

  chosen = choose_orbits(t, kFrom + 45 * 86400.0);
  ASSERT_EQ(chosen.warnings.size(), 4u);
  EXPECT_EQ(chosen.warnings[1],
            "the newest element set of DOVE (DOVE) has its epoch 2026-12-20, 46 days ago; its "
            "predictions may be far off");

  // Only DOVE's sets: the others have no orbit and no passes.
  TleText dove_only;
  dove_only.sets = {older};
  chosen = choose_orbits(dove_only, kFrom);
  EXPECT_FALSE(chosen.orbits[0]);
  EXPECT_TRUE(next_passes(chosen, 0, kStation, kFrom, 2).empty());
  const auto two = next_passes(chosen, 1, kStation, kFrom, 2);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(chosen.warnings.size(), 1u);
}

}  // namespace
