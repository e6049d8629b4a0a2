// The paper's verification sets (SGP4-VER.TLE) against its published results (tcppver.out),
// run on the same schedule of times as the paper's test driver: near-Earth and deep-space
// orbits, and the sets that end in SGP4's error codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orbit/orbit.h"

using namespace satcon::orbit;

namespace {

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

struct Row {
  double t;
  double v[6];
};

// Our rows for one set, as the driver makes them; the error codes that ended it, in order.
std::vector<Row> run_set(const Orbit& orbit, double start, double stop, double step,
                         std::vector<int>& errors, bool& epoch_failed) {
  std::vector<Row> rows;
  State s;
  epoch_failed = false;
  const int e0 = orbit.propagate(0.0, s);
  if (e0 != kSgp4Ok && e0 != kSgp4Decayed) {
    errors.push_back(e0);
    epoch_failed = true;
    return rows;
  }
  rows.push_back({0.0, {s.position.x, s.position.y, s.position.z, s.velocity.x, s.velocity.y, s.velocity.z}});
  const auto one = [&](double t) {
    const int e = orbit.propagate(t, s);
    if (e != kSgp4Ok) {
      errors.push_back(e);
      return false;
    }
    rows.push_back({t, {s.position.x, s.position.y, s.position.z, s.velocity.x, s.velocity.y, s.velocity.z}});
    return true;
  };
  double t = start;
  while (t <= stop) {
    if (!(t == start && start == 0.0) && !one(t)) return rows;
    t += step;
  }
  if (t - stop < step - 1e-6) one(stop);  // the last time, when the steps did not land on it
  return rows;
}

TEST(Sgp4Verification, MatchesThePublishedResults) {
  const std::string dir = SATCON_ORBIT_DATA;
  const auto tle = read_lines(dir + "/SGP4-VER.TLE");
  const auto expected = read_lines(dir + "/tcppver.out");
  ASSERT_FALSE(tle.empty());
  ASSERT_EQ(expected.size(), 700u);

  std::vector<int> errors;
  std::size_t row = 0, compared = 0, sets = 0, deep = 0;
  double worst_r = 0, worst_v = 0;
  for (std::size_t i = 0; i + 1 < tle.size(); ++i) {
    if (tle[i].empty() || tle[i][0] != '1') continue;
    const std::string line1 = tle[i].substr(0, 69), line2 = tle[i + 1].substr(0, 69);
    double start = 0, stop = 0, step = 0;
    ASSERT_EQ(std::sscanf(tle[i + 1].c_str() + 69, "%lf %lf %lf", &start, &stop, &step), 3) << line2;
    ElementSet set;
    TleError error;
    // Some of these sets carry wrong checksums on purpose; the model is what is checked.
    ASSERT_TRUE(parse_element_set("", line1, line2, set, error, false)) << error.message();
    const Orbit orbit(set);
    ++sets;
    // Deep space from a period of about 225 minutes on: enough to see the set covers SDP4.
    deep += 1440.0 / set.mean_motion >= 225.0;

    ASSERT_LT(row, expected.size());
    EXPECT_EQ(expected[row], std::to_string(set.catalog_number) + " xx");
    ++row;
    bool epoch_failed = false;
    const auto rows = run_set(orbit, start, stop, step, errors, epoch_failed);
    if (epoch_failed) {
      ++row;  // the driver repeats the line before for a set it cannot start
      continue;
    }
    for (const Row& r : rows) {
      ASSERT_LT(row, expected.size());
      std::istringstream fields(expected[row]);
      double t, v[6];
      fields >> t >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5];
      ASSERT_TRUE(fields) << expected[row];
      EXPECT_NEAR(r.t, t, 1e-6) << set.catalog_number;
      for (int k = 0; k < 3; ++k) {
        worst_r = std::max(worst_r, std::fabs(r.v[k] - v[k]));
        worst_v = std::max(worst_v, std::fabs(r.v[k + 3] - v[k + 3]));
        // The file prints 8 decimals of km and 9 of km/s.
        EXPECT_NEAR(r.v[k], v[k], 2e-7) << set.catalog_number << " at " << t << " min";
        EXPECT_NEAR(r.v[k + 3], v[k + 3], 2e-7) << set.catalog_number << " at " << t << " min";
      }
      ++row;
      ++compared;
    }
  }
  EXPECT_EQ(row, expected.size());
  EXPECT_EQ(sets, 33u);
  EXPECT_GT(deep, 10u);
  EXPECT_GE(compared, 650u);
  // Two eccentricity failures, decays, a semi-latus rectum and a perturbed eccentricity.
  EXPECT_EQ(errors, (std::vector<int>{1, 1, 6, 6, 4, 3, 6}));
  std::printf("worst differences: position %.3g km, velocity %.3g km/s over %zu states\n", worst_r,
              worst_v, compared);
}

}  // namespace
