// From TEME to the station's sky: TEME to Earth-fixed by a plain GMST rotation (no polar
// motion, UTC for UT1: both far below a pass's second), the station on the WGS-84 ellipsoid,
// and its topocentric east-north-up frame.
#include <cmath>
#include <numbers>

#include "orbit/orbit.h"

namespace satcon::orbit {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kEarthRotation = 7.29211514670698e-5;  // rad/s
constexpr double kWgs84A = 6378.137;                     // km
constexpr double kWgs84F = 1.0 / 298.257223563;
constexpr double kLightSpeed = 299792.458;               // km/s

}  // namespace

State teme_to_ecef(const State& teme, double unix_seconds) {
  const double theta = gmst(julian_date(unix_seconds));
  const double c = std::cos(theta), s = std::sin(theta);
  State e;
  e.position = {c * teme.position.x + s * teme.position.y, -s * teme.position.x + c * teme.position.y,
                teme.position.z};
  // The frame turns under the satellite: take away the Earth's rotation times the position.
  const Vec3 v = {c * teme.velocity.x + s * teme.velocity.y,
                  -s * teme.velocity.x + c * teme.velocity.y, teme.velocity.z};
  e.velocity = {v.x + kEarthRotation * e.position.y, v.y - kEarthRotation * e.position.x, v.z};
  return e;
}

Look look_from(const Station& station, const State& ecef) {
  const double lat = station.latitude * kDeg, lon = station.longitude * kDeg;
  const double slat = std::sin(lat), clat = std::cos(lat);
  const double slon = std::sin(lon), clon = std::cos(lon);
  const double e2 = kWgs84F * (2.0 - kWgs84F);
  const double n = kWgs84A / std::sqrt(1.0 - e2 * slat * slat);
  const double h = station.altitude / 1000.0;
  const Vec3 site = {(n + h) * clat * clon, (n + h) * clat * slon, (n * (1.0 - e2) + h) * slat};

  const Vec3 rho = {ecef.position.x - site.x, ecef.position.y - site.y, ecef.position.z - site.z};
  const double east = -slon * rho.x + clon * rho.y;
  const double north = -slat * clon * rho.x - slat * slon * rho.y + clat * rho.z;
  const double up = clat * clon * rho.x + clat * slon * rho.y + slat * rho.z;

  Look look;
  look.range = std::sqrt(rho.x * rho.x + rho.y * rho.y + rho.z * rho.z);
  look.elevation = std::atan2(up, std::hypot(east, north)) / kDeg;
  look.azimuth = std::atan2(east, north) / kDeg;
  if (look.azimuth < 0) look.azimuth += 360.0;
  look.range_rate = (rho.x * ecef.velocity.x + rho.y * ecef.velocity.y + rho.z * ecef.velocity.z) /
                    look.range;
  return look;
}

bool look_at(const Orbit& orbit, const Station& station, double unix_seconds, Look& look,
             int* error) {
  State teme;
  const int code = orbit.state_at(unix_seconds, teme);
  if (error) *error = code;
  if (code != kSgp4Ok) return false;
  look = look_from(station, teme_to_ecef(teme, unix_seconds));
  return true;
}

double doppler_shift(double frequency_hz, double range_rate) {
  return -frequency_hz * range_rate / kLightSpeed;
}

}  // namespace satcon::orbit
