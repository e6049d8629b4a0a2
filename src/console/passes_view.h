// P: the coming passes of the four satellites over the station and, during a pass, where to
// point and how far the downlink is shifted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chart/chart.h"
#include "console/console.h"
#include "orbit/orbit.h"

namespace satcon {

// What --tle and the station's options give the console.
struct ConsolePasses {
  orbit::PredictionOptions options;
  orbit::SatelliteOrbits orbits;
  std::vector<std::string> notes;  // the sets refused and the old ones, as told at start
};

// The element sets of options.tle made ready, as satcon starts: false with one line in `error`
// when the file cannot be read or holds no usable set of the four satellites. Refused and old
// sets are notes, one line each.
bool load_console_passes(const orbit::PredictionOptions& options, double now, ConsolePasses& out,
                         std::string& error);

// The predicted passes (AOS to LOS, ms) of `satellite` in the day before `newest_ms` and the
// hour after, for the chart's last-pass window; none without an orbit for it.
std::vector<TimeRange> chart_passes(const ConsolePasses* passes, int satellite, int64_t newest_ms);

// How far ahead the view looks, and how many passes of each satellite it lists.
inline constexpr double kPassesViewHours = 48;
inline constexpr int kPassesPerSatellite = 2;

}  // namespace satcon
