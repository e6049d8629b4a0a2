// Passes: a walk along the orbit in steps, long while the satellite is far below the horizon,
// then bisection to each rise and set and a golden-section search for the highest point.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "orbit/orbit.h"

namespace satcon::orbit {

namespace {

// Below the horizon a low orbit's elevation changes by less than about 0.07 degrees a second;
// 0.2 leaves room, so a step of 5 s a degree of depth cannot jump over a rise.
constexpr double kSecondsPerDegreeBelow = 5.0;
constexpr double kNearStep = 10.0;   // near and above the horizon
constexpr double kFarStep = 300.0;
constexpr double kSearchLimit = 12 * 3600.0;  // how far to look back or on for a pass's ends
constexpr double kTimeTolerance = 0.01;       // seconds

struct Sky {
  const Orbit& orbit;
  const Station& station;
  int error = kSgp4Ok;

  // The elevation at t; false once SGP4 fails (its code kept).
  bool elevation(double t, double& el, Look* look = nullptr) {
    Look l;
    if (!look_at(orbit, station, t, l, &error)) return false;
    el = l.elevation;
    if (look) *look = l;
    return true;
  }

  // The time in (below, above) where the elevation crosses `limit`; one end is under it.
  bool crossing(double below, double above, double limit, double& t) {
    while (std::fabs(above - below) > kTimeTolerance) {
      const double mid = 0.5 * (below + above);
      double el;
      if (!elevation(mid, el)) return false;
      (el >= limit ? above : below) = mid;
    }
    t = above;
    return true;
  }

  // The highest point in [a, b], where the elevation has one maximum.
  bool highest(double a, double b, double& t, Look& look) {
    const double r = (std::sqrt(5.0) - 1.0) / 2.0;
    double c = b - r * (b - a), d = a + r * (b - a);
    double fc, fd;
    if (!elevation(c, fc) || !elevation(d, fd)) return false;
    while (b - a > kTimeTolerance) {
      if (fc > fd) {
        b = d;
        d = c;
        fd = fc;
        c = b - r * (b - a);
        if (!elevation(c, fc)) return false;
      } else {
        a = c;
        c = d;
        fc = fd;
        d = a + r * (b - a);
        if (!elevation(d, fd)) return false;
      }
    }
    t = 0.5 * (a + b);
    double el;
    return elevation(t, el, &look);
  }
};

double step_from(double el, double min_elevation) {
  const double horizon = std::min(0.0, min_elevation);
  if (el >= horizon - 1.0) return kNearStep;
  return std::clamp((horizon - el) * kSecondsPerDegreeBelow, kNearStep, kFarStep);
}

int64_t whole_second(double t) { return static_cast<int64_t>(std::llround(t)); }

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::vector<Pass> find_passes(const Orbit& orbit, const Station& station, double from, double to,
                              double min_elevation, int* error) {
  std::vector<Pass> passes;
  Sky sky{orbit, station};
  const auto done = [&] {
    if (error) *error = sky.error;
    return passes;
  };

  double t = from, el;
  if (!sky.elevation(t, el)) return done();
  // A pass under way at `from`: start from before its rise.
  if (el >= min_elevation) {
    const double limit = from - kSearchLimit;
    while (el >= min_elevation && t > limit) {
      t -= kNearStep;
      if (!sky.elevation(t, el)) return done();
    }
  }

  bool in_pass = el >= min_elevation;  // still up after the search back: up from its limit
  Pass pass;
  double aos = t, best_t = t, best_el = el;
  const double end_limit = to + kSearchLimit;
  for (;;) {
    if (!in_pass && t >= to) break;
    const double next = t + step_from(el, min_elevation);
    double next_el;
    if (!sky.elevation(next, next_el)) return done();
    if (!in_pass && next_el >= min_elevation) {
      if (!sky.crossing(t, next, min_elevation, aos)) return done();
      if (aos >= to) break;
      in_pass = true;
      best_t = next;
      best_el = next_el;
    } else if (in_pass) {
      if (next_el > best_el) {
        best_t = next;
        best_el = next_el;
      }
      if (next_el < min_elevation || next >= end_limit) {
        double los = next;
        if (next_el < min_elevation) {
          // The crossing searched from the other side: elevation above the limit at t.
          double lo = t, hi = next;
          while (hi - lo > kTimeTolerance) {
            const double mid = 0.5 * (lo + hi);
            double mel;
            if (!sky.elevation(mid, mel)) return done();
            (mel >= min_elevation ? lo : hi) = mid;
          }
          los = lo;
        }
        double max_t;
        Look top, rise, set;
        if (!sky.highest(std::max(aos, best_t - kNearStep), std::min(los, best_t + kNearStep), max_t,
                         top))
          return done();
        double unused;
        if (!sky.elevation(aos, unused, &rise) || !sky.elevation(los, unused, &set)) return done();
        pass.aos = whole_second(aos);
        pass.los = whole_second(los);
        pass.max_time = whole_second(max_t);
        pass.aos_azimuth = rise.azimuth;
        pass.los_azimuth = set.azimuth;
        pass.max_azimuth = top.azimuth;
        pass.max_elevation = top.elevation;
        if (los > from) passes.push_back(pass);
        in_pass = false;
        if (next >= end_limit) break;
      }
    }
    t = next;
    el = next_el;
  }
  return done();
}

int satellite_of(const ElementSet& set) {
  for (int i = 0; i < kSatelliteCount; ++i)
    if (set.catalog_number == kSatellites[i].catalog_number) return i;
  // "DOVE", "AO-16 (PACSAT)": the name, or the part in parentheses, is one of the aliases;
  // "DOVE 2" is another satellite.
  const std::string name = upper(set.name);
  std::vector<std::string> parts{trimmed(name.substr(0, name.find('(')))};
  const std::size_t open = name.find('(');
  if (open != std::string::npos) {
    const std::size_t close = name.find(')', open);
    parts.push_back(trimmed(name.substr(open + 1, close == std::string::npos ? close : close - open - 1)));
  }
  for (int i = 0; i < kSatelliteCount; ++i)
    for (const std::string& part : parts) {
      if (part == kSatellites[i].name) return i;
      for (const char* alias : kSatellites[i].aliases)
        if (part == alias) return i;
    }
  return -1;
}

SatelliteOrbits choose_orbits(const TleText& text, double now) {
  SatelliteOrbits out;
  std::array<const ElementSet*, kSatelliteCount> newest{};
  for (const ElementSet& set : text.sets) {
    const int i = satellite_of(set);
    if (i < 0) continue;
    if (!newest[i] || set.epoch_unix() > newest[i]->epoch_unix()) newest[i] = &set;
  }
  for (int i = 0; i < kSatelliteCount; ++i) {
    if (!newest[i]) continue;
    out.orbits[i].emplace(*newest[i]);
    const double days = (newest[i]->epoch_unix() - now) / 86400.0;
    if (std::fabs(days) > 30) {
      const std::time_t epoch = static_cast<std::time_t>(newest[i]->epoch_unix());
      std::tm tm{};
      gmtime_r(&epoch, &tm);
      char text_epoch[32];
      std::strftime(text_epoch, sizeof text_epoch, "%Y-%m-%d", &tm);
      char line[256];
      std::snprintf(line, sizeof line,
                    "the newest element set of %s (%s) has its epoch %s, %.0f days %s; its "
                    "predictions may be far off",
                    kSatellites[i].name, newest[i]->label().c_str(), text_epoch, std::fabs(days),
                    days < 0 ? "ago" : "ahead");
      out.warnings.emplace_back(line);
    }
  }
  return out;
}

std::vector<Pass> next_passes(const SatelliteOrbits& orbits, int satellite, const Station& station,
                              double from, int count, double hours, double min_elevation, int* error) {
  if (error) *error = kSgp4Ok;
  if (satellite < 0 || satellite >= kSatelliteCount || !orbits.orbits[satellite] || count <= 0)
    return {};
  std::vector<Pass> passes =
      find_passes(*orbits.orbits[satellite], station, from, from + hours * 3600.0, min_elevation, error);
  if (passes.size() > static_cast<std::size_t>(count)) passes.resize(static_cast<std::size_t>(count));
  return passes;
}

}  // namespace satcon::orbit
