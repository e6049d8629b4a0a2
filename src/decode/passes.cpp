// satcon-decode --passes: the passes of the four satellites from element sets, as text, JSON
// Lines or CSV, and into the archive.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "archive/archive.h"
#include "decode/output.h"
#include "files/regular_file.h"

namespace satcon {

namespace {

// A file of element sets for four satellites is a few kilobytes; a whole catalogue a few MB.
constexpr std::size_t kMaxTleBytes = 16u << 20;

// One output line. The satellite is an index into kSatellites and downlink_mhz; the Doppler shifts
// are worked out while the orbit is at hand, so write_row needs no orbit.
struct Row {
  int satellite;
  orbit::Pass pass;
  double aos_doppler_hz, los_doppler_hz;
};

// "2026-12-21T08:03:18Z": the ISO form at whole seconds.
std::string iso(int64_t seconds) {
  // Room for the form with milliseconds, 24 characters and a NUL; the first 19 are kept, which
  // drops the fraction.
  char t[25];
  if (!format_iso_time(seconds * 1000, t)) return "?";
  return std::string(t, 19) + "Z";
}

std::string hms(int64_t seconds) { return iso(seconds).substr(11, 8); }

// The shift at a time of the pass: the rise and the set show the largest.
double doppler_at(const orbit::Orbit& orbit, const orbit::Station& station, int64_t t, double mhz) {
  orbit::Look look;
  // A position that cannot be computed gives a shift of 0, so the pass is still listed.
  if (!orbit::look_at(orbit, station, static_cast<double>(t), look)) return 0;
  return orbit::doppler_shift(mhz * 1e6, look.range_rate);
}

// Formats one pass into a fixed line and appends it to out. The field order of the CSV and text
// forms must match the header lines in print_passes, so change them together.
void write_row(OutputBuffer& out, OutputFormat format, const Row& r, double downlink_mhz) {
  const SatelliteInfo& sat = kSatellites[r.satellite];
  const orbit::Pass& p = r.pass;
  char line[512];
  int n = 0;
  switch (format) {
    case OutputFormat::json:
      n = std::snprintf(line, sizeof line,
                        "{\"satellite\":\"%s\",\"norad\":%d,\"aos\":\"%s\",\"aos_azimuth\":%.1f,"
                        "\"max\":\"%s\",\"max_elevation\":%.1f,\"max_azimuth\":%.1f,\"los\":\"%s\","
                        "\"los_azimuth\":%.1f,\"duration_s\":%" PRId64 ",\"downlink_mhz\":%.4f,"
                        "\"aos_doppler_hz\":%.0f,\"los_doppler_hz\":%.0f}\n",
                        sat.name, sat.catalog_number, iso(p.aos).c_str(), p.aos_azimuth,
                        iso(p.max_time).c_str(), p.max_elevation, p.max_azimuth, iso(p.los).c_str(),
                        p.los_azimuth, p.los - p.aos, downlink_mhz, r.aos_doppler_hz, r.los_doppler_hz);
      break;
    case OutputFormat::csv:
      n = std::snprintf(line, sizeof line, "%s,%d,%s,%.1f,%s,%.1f,%.1f,%s,%.1f,%" PRId64 ",%.4f,%.0f,%.0f\n",
                        sat.name, sat.catalog_number, iso(p.aos).c_str(), p.aos_azimuth,
                        iso(p.max_time).c_str(), p.max_elevation, p.max_azimuth, iso(p.los).c_str(),
                        p.los_azimuth, p.los - p.aos, downlink_mhz, r.aos_doppler_hz, r.los_doppler_hz);
      break;
    default: {
      // The text form shows the duration as minutes and seconds, so 754 s prints as 12:34, and the
      // shifts in kHz; JSON and CSV keep plain seconds and Hz.
      const int64_t d = p.los - p.aos;
      n = std::snprintf(line, sizeof line,
                        "%-7s %s %s %3.0f  %s %4.1f %3.0f  %s %3.0f  %2" PRId64 ":%02" PRId64
                        "  %+5.1f %+5.1f\n",
                        sat.name, iso(p.aos).substr(0, 10).c_str(), hms(p.aos).c_str(), p.aos_azimuth,
                        hms(p.max_time).c_str(), p.max_elevation, p.max_azimuth, hms(p.los).c_str(),
                        p.los_azimuth, d / 60, d % 60, r.aos_doppler_hz / 1000, r.los_doppler_hz / 1000);
    }
  }
  // snprintf returns the length the full text would have had, which can exceed the buffer, so the
  // count is capped at the 511 characters really stored. A negative result, a formatting error,
  // appends nothing.
  if (n > 0) out.append(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

}  // namespace

// Reads the element sets and picks the orbits to use at time `at`, in seconds since 1970. A bad
// set only costs a message; the result is false when the file cannot be read or no satellite is
// left with an orbit.
bool load_orbits(const orbit::PredictionOptions& po, double at, DecodeEnv& env, orbit::SatelliteOrbits& orbits) {
  std::string text, why;
  if (!read_regular_file(po.tle.c_str(), kMaxTleBytes, text, why)) {
    std::fprintf(env.err, "satcon-decode: cannot read the element sets %s: %s\n", po.tle.c_str(), why.c_str());
    return false;
  }
  const orbit::TleText sets = orbit::read_tles(text);
  for (const orbit::TleError& e : sets.errors)
    std::fprintf(env.err, "satcon-decode: %s: %s; the set is not used\n", po.tle.c_str(), e.message().c_str());
  // Old sets are judged against the time predicted, not the time it is now.
  orbits = orbit::choose_orbits(sets, at);
  for (const std::string& w : orbits.warnings) std::fprintf(env.err, "satcon-decode: warning: %s\n", w.c_str());
  // One usable orbit is enough to go on; print_passes skips the satellites without one.
  if (std::none_of(orbits.orbits.begin(), orbits.orbits.end(), [](const auto& o) { return o.has_value(); })) {
    std::fprintf(env.err,
                 "satcon-decode: %s holds no usable element set of PACSAT, DOVE, WEBER or LUSAT (NORAD "
                 "20439-20442, or their names)\n",
                 po.tle.c_str());
    return false;
  }
  return true;
}

// Predicts the passes satellite by satellite, archives them if asked, then prints them all in one
// list by time. Returns 1 when no orbit can be loaded, the archive refuses the passes or the
// output fails.
int print_passes(const DecodeOptions& options, DecodeEnv& env) {
  const orbit::PredictionOptions& po = options.prediction;
  const double now = static_cast<double>(env.clock.now_ms()) / 1000.0;
  // Without --from the window starts at the current whole second: a clock at 1000700 ms gives
  // 1000.
  const double from = options.from ? *options.from : std::floor(now);
  const double to = from + options.hours * 3600.0;
  orbit::SatelliteOrbits orbits;
  if (!load_orbits(po, from, env, orbits)) return 1;

  std::vector<Row> rows;
  int status = 0;
  for (int i = 0; i < kSatelliteCount; ++i) {
    if (!orbits.orbits[i]) continue;
    const orbit::Orbit& o = *orbits.orbits[i];
    int error = 0;
    const std::vector<orbit::Pass> passes = orbit::find_passes(o, po.station, from, to, po.min_elevation, &error);
    // An error does not discard what was found: passes before it are still listed and archived,
    // and the warning names the end of the last one, or the start of the window if there is none.
    if (error != orbit::kSgp4Ok)
      std::fprintf(env.err, "satcon-decode: warning: %s: no passes after %s: %s\n", satellite_name(i),
                   passes.empty() ? iso(static_cast<int64_t>(from)).c_str() : iso(passes.back().los).c_str(),
                   orbit::sgp4_error_text(error));
    for (const orbit::Pass& p : passes) {
      const double mhz = po.downlink_mhz[i];
      rows.push_back({i, p, doppler_at(o, po.station, p.aos, mhz), doppler_at(o, po.station, p.los, mhz)});
    }
    // Each satellite is saved by its own call, made even when it has no passes in the window. The
    // archive takes milliseconds, so the times in seconds are multiplied by 1000.
    if (!options.archive.empty()) {
      std::vector<ArchivedPass> kept;
      for (const orbit::Pass& p : passes) {
        ArchivedPass a;
        a.satellite = satellite_name(i);
        a.norad = kSatellites[i].catalog_number;
        a.aos_ms = p.aos * 1000;
        a.max_ms = p.max_time * 1000;
        a.los_ms = p.los * 1000;
        a.aos_azimuth = p.aos_azimuth;
        a.max_azimuth = p.max_azimuth;
        a.los_azimuth = p.los_azimuth;
        a.max_elevation = p.max_elevation;
        kept.push_back(std::move(a));
      }
      std::string error_text;
      if (!save_passes(options.archive, satellite_name(i), static_cast<int64_t>(from * 1000),
                       static_cast<int64_t>(to * 1000), kept, 5000, error_text)) {
        std::fprintf(env.err, "satcon-decode: cannot keep the passes in the archive %s: %s\n",
                     options.archive.c_str(), error_text.c_str());
        // The failure is remembered for the exit status, but the remaining satellites are still
        // handled and the passes still printed.
        status = 1;
      }
    }
  }
  // The rows were gathered satellite by satellite; this merges them by rise time, and passes
  // rising in the same second stay in satellite order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.pass.aos < b.pass.aos; });

  // The buffer holds a reference to the sink, so the sink is declared first and outlives it.
  FdSink sink(env.out_fd);
  OutputBuffer out(sink);
  if (options.format == OutputFormat::csv)
    out.append("satellite,norad,aos,aos_azimuth,max,max_elevation,max_azimuth,los,los_azimuth,duration_s,"
               "downlink_mhz,aos_doppler_hz,los_doppler_hz\n");
  else if (options.format == OutputFormat::text)
    out.append("SAT     AOS (UTC)           AZ  MAX (UTC)  EL   AZ  LOS (UTC)  AZ  MIN:SS  DOPPLER kHz\n");
  for (const Row& r : rows) write_row(out, options.format, r, po.downlink_mhz[r.satellite]);
  // Flush before testing failed(): a listing smaller than the buffer reaches the descriptor only
  // here, so an earlier test would miss its write error.
  out.flush();
  // A closed pipe, as when the reader stops early, is no error here. It falls through to status,
  // so an archive failure still returns 1.
  if (out.failed() && out.error() != EPIPE) {
    std::fprintf(env.err, "satcon-decode: cannot write the output: %s\n", std::strerror(out.error()));
    return 1;
  }
  return status;
}

}  // namespace satcon
