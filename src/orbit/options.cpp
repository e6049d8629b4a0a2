// The prediction options of both programs, checked as typed.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include "orbit/orbit.h"

namespace satcon::orbit {

namespace {

// A whole text as a finite number within [low, high].
bool number_in(const char* text, double low, double high, double& out) {
  if (!text || !*text || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(v) || v < low || v > high) return false;
  out = v;
  return true;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool check_prediction_options(const char* program, const char* tle, const char* lat,
                              const char* lon, const char* alt, const char* min_elevation,
                              const std::vector<std::string>& downlinks, bool position_for_others,
                              PredictionOptions& out, std::string& error) {
  const std::string p = std::string(program) + ": ";
  out = PredictionOptions{};
  for (int i = 0; i < kSatelliteCount; ++i) out.downlink_mhz[i] = kSatellites[i].downlink_mhz;
  if (!tle) {
    const char* alone = alt ? "--alt" : min_elevation ? "--min-elevation" : !downlinks.empty() ? "--downlink"
                        : !position_for_others && lat ? "--lat" : !position_for_others && lon ? "--lon"
                                                                                            : nullptr;
    if (!alone) return true;
    error = p + alone + " is only used with --tle FILE" +
            (alone[2] == 'l' ? std::string(" or --sids URL") : std::string());
    return false;
  }
  out.tle = tle;
  if (!lat || !lon) {
    error = p + "--tle needs the station's position: --lat DEGREES and --lon DEGREES (and --alt METRES)";
    return false;
  }
  if (!number_in(lat, -90, 90, out.station.latitude)) {
    error = p + "--lat \"" + lat + "\" is not a latitude in degrees from -90 to 90 (north positive)";
    return false;
  }
  if (!number_in(lon, -180, 180, out.station.longitude)) {
    error = p + "--lon \"" + lon + "\" is not a longitude in degrees from -180 to 180 (east positive)";
    return false;
  }
  if (alt && !number_in(alt, -500, 10000, out.station.altitude)) {
    error = p + "--alt \"" + alt + "\" is not a height in metres from -500 to 10000";
    return false;
  }
  if (min_elevation && !number_in(min_elevation, 0, 89, out.min_elevation)) {
    error = p + "--min-elevation \"" + min_elevation + "\" is not an elevation in degrees from 0 to 89";
    return false;
  }
  for (const std::string& d : downlinks) {
    const std::size_t eq = d.find('=');
    int which = -1;
    if (eq != std::string::npos) {
      std::string name = d.substr(0, eq);
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (int i = 0; i < kSatelliteCount; ++i)
        if (name == kSatellites[i].name) which = i;
    }
    double mhz = 0;
    if (which < 0 || !number_in(d.c_str() + eq + 1, 1, 300000, mhz)) {
      error = p + "--downlink \"" + d + "\" is not SATELLITE=MHZ (PACSAT, DOVE, WEBER or LUSAT, e.g. DOVE=145.825)";
      return false;
    }
    out.downlink_mhz[which] = mhz;
  }
  return true;
}

bool parse_utc_time(std::string_view s, double& unix_seconds) {
  int y, mo, d, h, mi, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 17 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi))
    return false;
  std::size_t at = 16;
  if (s[at] == ':') {
    if (!digits(s, at + 1, 2, sec)) return false;
    at += 3;
  }
  if (at + 1 != s.size() || (s[at] != 'Z' && s[at] != 'z')) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 59) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  unix_seconds = static_cast<double>(days_from_civil(y, mo, d)) * 86400.0 + h * 3600.0 + mi * 60.0 + sec;
  return true;
}

}  // namespace satcon::orbit
